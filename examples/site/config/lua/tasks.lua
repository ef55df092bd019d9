-- A JSON API for tasks kept in SQLite, served at /lua/tasks (the page
-- /tasks.html uses it):
--   GET    /lua/tasks      200: every task, [{"id": 1, "title": "...", "done": false}, ...]
--   POST   /lua/tasks      201: the new task, from {"title": "...", "done": false}
--                          ("done" may be left out), with its address in Location
--   GET    /lua/tasks/ID   200: the task
--   PATCH  /lua/tasks/ID   200: the task, its "title" or "done" or both changed
--   PUT    /lua/tasks/ID   the same as PATCH
--   DELETE /lua/tasks/ID   200: {"deleted": ID}
-- A task that does not exist is 404, a body that is not JSON or not such
-- a task 400, another method 405; each with {"error": "..."}.
--
-- Every request opens its own handle on the database "tasks", so no other
-- request can change it under this one, and values go to SQLite bound to
-- ? parameters, never pasted into the SQL text.
local std = modules.std()
local JSON = modules.JSON()
local sql = modules.sqlite()
local id = REQUEST.id
local method = REQUEST.method

local longest_title = 200

local function answer(status, value, fields)
  local head = { ["Content-Type"] = "application/json" }
  for name, text in pairs(fields or {}) do head[name] = text end
  std.head(id, status, head)
  std._t(id, JSON.encode(value))
end

local function refuse(status, message, fields)
  answer(status, { error = message }, fields)
end

-- A row as the API shows it.
local function task(row)
  return { id = row.id, title = row.title, done = row.done == 1 }
end

-- The fields of the request body, or nil and why not. `whole`: a new task,
-- whose title is required.
local function fields_of(whole)
  local body = REQUEST.query.__body__
  if not body then return nil, "the body must be a JSON object" end
  local value, err = JSON.decode(body)
  if value == nil then return nil, "the body is not JSON: " .. err end
  if type(value) ~= "table" or getmetatable(value) or type(next(value) or "") ~= "string" then
    return nil, "the body must be a JSON object"
  end
  local fields = {}
  for name, v in pairs(value) do
    if name == "title" then
      if type(v) ~= "string" then return nil, "title must be a string" end
      v = v:match("^%s*(.-)%s*$")
      if v == "" then return nil, "title must not be empty" end
      if utf8.len(v) > longest_title then
        return nil, "title must be at most " .. longest_title .. " characters"
      end
      fields.title = v
    elseif name == "done" then
      if type(v) ~= "boolean" then return nil, "done must be true or false" end
      fields.done = v
    else
      return nil, "unknown field " .. name
    end
  end
  if whole and not fields.title then return nil, "a task needs a title" end
  return fields
end

local db, err = sql.open("tasks")
if not db then return refuse(500, err) end
local ok
ok, err = db:exec("CREATE TABLE IF NOT EXISTS tasks (" ..
  "id INTEGER PRIMARY KEY, title TEXT NOT NULL, done INTEGER NOT NULL DEFAULT 0)")
if not ok then return refuse(500, err) end

local select_one = "SELECT id, title, done FROM tasks WHERE id = ?"
local rest = REQUEST.path:match("^tasks/?(.*)$") or ""

if rest == "" then
  if method == "GET" then
    local rows, e = db:rows("SELECT id, title, done FROM tasks ORDER BY id")
    if not rows then return refuse(500, e) end
    local list = JSON.array()
    for i, row in ipairs(rows) do list[i] = task(row) end
    answer(200, list)
  elseif method == "POST" then
    local fields, why = fields_of(true)
    if not fields then return refuse(400, why) end
    local done, e = db:exec("INSERT INTO tasks (title, done) VALUES (?, ?)", fields.title, fields.done or false)
    if not done then return refuse(500, e) end
    local number = db:last_insert_id()
    answer(201, task(db:row(select_one, number)), { Location = std.route("tasks/" .. number) })
  else
    refuse(405, "use GET or POST here", { Allow = "GET, POST" })
  end
  db:close()
  return
end

-- Digits only, and few enough for a 64-bit key.
local number = rest:match("^%d+$") and #rest <= 18 and math.tointeger(tonumber(rest))
if not number then return refuse(404, "no such task") end

if method == "GET" then
  local row = db:row(select_one, number)
  if row then answer(200, task(row)) else refuse(404, "no such task") end
elseif method == "PATCH" or method == "PUT" then
  local fields, why = fields_of(false)
  if not fields then return refuse(400, why) end
  -- The change and the read of the result in one transaction: no other
  -- request's change comes between them.
  local done, row = db:transaction(function()
    local changed = db:exec("UPDATE tasks SET title = coalesce(?, title), done = coalesce(?, done) WHERE id = ?",
      fields.title, fields.done, number)
    return changed == 1 and db:row(select_one, number) or nil
  end)
  if not done then return refuse(500, row) end
  if row then answer(200, task(row)) else refuse(404, "no such task") end
elseif method == "DELETE" then
  local changed, e = db:exec("DELETE FROM tasks WHERE id = ?", number)
  if not changed then return refuse(500, e) end
  if changed == 1 then answer(200, { deleted = number }) else refuse(404, "no such task") end
else
  refuse(405, "use GET, PATCH, PUT or DELETE here", { Allow = "DELETE, GET, PATCH, PUT" })
end
db:close()

-- Notes kept in SQLite, served at /lua/notes:
--   GET  /lua/notes          the list, newest first, with a form to add one
--   POST /lua/notes          adds the note in the form field "text"
--   POST /lua/notes/delete   deletes the note whose number is in "id"
-- A POST is answered with a page that sends the browser back to the list.
--
-- The sqlite module has one connection for the whole server, shared by all
-- requests and all scripts, so this page opens its own database on every
-- request (another script may have opened a different one), never closes
-- it (a request in between would lose it), and finds its rows by their
-- values rather than by lastInsertID (another request may have inserted
-- since).
local std = modules.std()
local sql = modules.sqlite()
local html = dofile(__api__.apiroot .. "/lib/html.lua")
local id = REQUEST.id
local query = REQUEST.query
local list_url = std.route("notes")

-- A text as an SQL string literal: the module runs SQL text as written,
-- so a value goes in quoted, with its single quotes doubled.
local function literal(text)
  return "'" .. text:gsub("'", "''") .. "'"
end

local function back_to_list()
  std._html(id)
  std._redirect(id, list_url)
end

local function failed(message)
  html.page(std, id, "Notes", { message })
end

local function open()
  if sql.getdb("notes") ~= 1 then return false end
  return sql.query("CREATE TABLE IF NOT EXISTS notes (" ..
    "id INTEGER PRIMARY KEY, text TEXT NOT NULL, created TEXT NOT NULL)") == 1
end

local function add()
  local text = query.text or ""
  if #text > 1000 then return failed("A note can hold at most 1000 characters.") end
  -- Texts reach SQL only up to a zero byte, so none is kept.
  text = text:gsub("\0", ""):match("^%s*(.-)%s*$")
  if text == "" then return back_to_list() end
  local ok = sql.query("INSERT INTO notes (text, created) VALUES (" ..
    literal(text) .. ", " .. literal(os.date("!%Y-%m-%d %H:%M UTC")) .. ")")
  if ok ~= 1 then return failed("The note could not be saved.") end
  back_to_list()
end

local function delete()
  local number = (query.id or ""):match("^%d+$")
  if number and sql.query("DELETE FROM notes WHERE id = " .. number) ~= 1 then
    return failed("The note could not be deleted.")
  end
  back_to_list()
end

local function list()
  local rows = sql.select("notes", "1=1")
  local count = 0
  while rows[count] do count = count + 1 end
  html.open(std, id, "Notes")
  std._t(id, '<form action="' .. list_url .. '" method="post">')
  std._t(id, '<p><label>New note <input name="text" maxlength="1000" required></label>')
  std._t(id, '<button type="submit">Add</button></p></form>')
  if count == 0 then
    std._t(id, "<p>No notes yet.</p>")
  else
    std._t(id, '<ul class="notes">')
    for i = count - 1, 0, -1 do
      local note = rows[i]
      std._t(id, "<li><span>" .. html.escape(note.text) .. "</span> <small>" ..
        html.escape(note.created) .. '</small> <form style="display:inline" action="' .. list_url ..
        '/delete" method="post"><input type="hidden" name="id" value="' ..
        html.escape(note.id) .. '"><button type="submit">Delete</button></form></li>')
    end
    std._t(id, "</ul>")
  end
  html.close(std, id)
end

local action = REQUEST.path:match("^notes/?(.*)$") or ""
if not open() then
  failed("The notes database cannot be opened.")
elseif action == "" and REQUEST.method == "POST" then
  add()
elseif action == "" then
  list()
elseif action == "delete" and REQUEST.method == "POST" then
  delete()
else
  html.not_found(std, id)
end

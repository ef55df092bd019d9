-- Opens the benchmark database, selects 10 rows and closes it, as a script
-- that keeps nothing between requests does.
local std = modules.std()
local sql = modules.sqlite()
local db = assert(sql.open("bench"))
local rows = db:rows("SELECT id, name, price FROM items WHERE id <= ?", 10)
db:close()
std._text(REQUEST.id)
for _, r in ipairs(rows) do
  std._t(REQUEST.id, "row " .. r.id .. " " .. r.name .. " " .. r.price)
end

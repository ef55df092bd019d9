-- Selects 10 rows from the open database and answers one line per row.
local std = modules.std()
local db = modules.sqlite()
local rows = db.select("items", "id <= 10")
std._text(REQUEST.id)
local i = 0
while rows[i] do
  local r = rows[i]
  std._t(REQUEST.id, "row " .. r.id .. " " .. r.name .. " " .. r.price)
  i = i + 1
end

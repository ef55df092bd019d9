-- Opens the benchmark database and fills it with 100 rows. The connection
-- stays open for the requests that follow, as the sqlite module keeps it.
local std = modules.std()
local db = modules.sqlite()
std._text(REQUEST.id)
if db.getdb("bench") ~= 1 then
  std._t(REQUEST.id, "cannot open the database")
  return
end
db.query("DROP TABLE IF EXISTS items")
db.query("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL)")
local sql = { "BEGIN;" }
for i = 1, 100 do
  sql[#sql + 1] = string.format("INSERT INTO items VALUES (%d, 'item-%d', %d.5);", i, i, i)
end
sql[#sql + 1] = "COMMIT;"
if db.query(table.concat(sql, "\n")) == 1 then
  std._t(REQUEST.id, "ready")
end

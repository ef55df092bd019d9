// The Lua lines that the handle tests of both engines start their scripts
// with: show(v) prints a value so that its type can be told apart (an
// integer from a float, a text from a number, JSON.null; a table's keys
// sorted), say(...) prints several on one line.
#pragma once

namespace db_scripts {

inline const char *const prelude = R"lua(
local sql = modules.sqlite()
local J = modules.JSON()
local function show(v)
  if v == J.null then return "null" end
  if type(v) == "table" then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. show(v[k]) end
    return "{" .. table.concat(parts, " ") .. "}"
  end
  if type(v) == "number" then return math.type(v) .. ":" .. tostring(v) end
  if type(v) == "string" then return (string.format("%q", v):gsub("\\\n", "\\n")) end
  return tostring(v)
end
local function say(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = show((select(i, ...))) end
  print(table.concat(parts, " "))
end
)lua";

} // namespace db_scripts

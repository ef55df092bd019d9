-- JSON echo, served at /lua/json: decodes the JSON text posted as the
-- request body (the host hands a body that is not a form to the script as
-- REQUEST.query.__body__) and answers in JSON with what the decoder made
-- of it: the type of the value, each top-level member with its Lua type
-- and its value as Lua shows it (tostring), and a greeting when the text
-- has a string member "name".
--
-- The decoder is thin, and the answer shows it: strings come back with
-- their escapes exactly as written, numbers are floats, arrays count from
-- 0, and null members are simply absent.
local std = modules.std()
local JSON = modules.JSON()
local client = REQUEST.id

-- A JSON string holding `text` as it stands: quotes, backslashes and
-- control characters are escaped, so a decoded "a\nb" shows as a\nb.
local escapes = { ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }
local function quote(text)
  return '"' .. text:gsub('[%c"\\]', function(c)
    return escapes[c] or string.format("\\u%04x", c:byte())
  end) .. '"'
end

-- JSON has no infinity or NaN: those are written as strings.
local function number(n)
  if n ~= n or n == math.huge or n == -math.huge then
    return quote(tostring(n))
  end
  return string.format("%.14g", n)
end

local function scalar(v)
  if type(v) == "string" then return quote(v) end
  if type(v) == "number" then return number(v) end
  return tostring(v)
end

local function size(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

-- One entry per member, in key order (integer keys of arrays first).
local function members(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) ~= type(b) then return type(a) == "number" end
    return a < b
  end)
  local out = {}
  for _, k in ipairs(keys) do
    local v = t[k]
    local entry = '{"key":' .. scalar(k) .. ',"type":"' .. type(v) .. '"'
    if type(v) == "table" then
      entry = entry .. ',"size":' .. size(v)
    else
      entry = entry .. ',"value":' .. scalar(v) .. ',"lua":' .. quote(tostring(v))
    end
    out[#out + 1] = entry .. "}"
  end
  return "[" .. table.concat(out, ",") .. "]"
end

local function answer(body)
  std._json(client)
  std._t(client, body)
end

local text = REQUEST.query.__body__
if not text then
  answer('{"ok":false,"error":"post a JSON text as the request body"}')
  return
end

local value = JSON.decodeString(text)
if value == nil then
  answer('{"ok":false,"error":"no value: the text is empty, null, or not JSON the decoder accepts"}')
  return
end

if type(value) ~= "table" then
  answer('{"ok":true,"type":"' .. type(value) .. '","value":' .. scalar(value) ..
    ',"lua":' .. quote(tostring(value)) .. "}")
  return
end

local reply = '{"ok":true,"type":"table","size":' .. size(value)
if type(value.name) == "string" then
  reply = reply .. ',"greeting":' .. quote("Hello, " .. value.name .. "!")
end
answer(reply .. ',"members":' .. members(value) .. "}")

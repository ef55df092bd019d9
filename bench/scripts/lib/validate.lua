-- Form validation: rules per field, messages, and cleaned values.
local validate = {}

local messages = {
  required = "is required",
  number = "must be a number",
  integer = "must be a whole number",
  min = "must be at least %s",
  max = "must be at most %s",
  length = "must have %s to %s characters",
  email = "must be an e-mail address",
  pattern = "has the wrong form",
  one_of = "must be one of %s",
  date = "must be a date (YYYY-MM-DD)",
}

-- Removes leading and trailing white space.
local function trim(text)
  return (text:gsub("^%s+", ""):gsub("%s+$", ""))
end

local function fail(kind, ...)
  return nil, string.format(messages[kind], ...)
end

local rules = {}

function rules.required(value)
  if value == nil or value == "" then
    return fail("required")
  end
  return value
end

function rules.number(value)
  local n = tonumber(value)
  if not n then
    return fail("number")
  end
  return n
end

function rules.integer(value)
  local n = math.tointeger(tonumber(value))
  if not n then
    return fail("integer")
  end
  return n
end

function rules.min(value, bound)
  if type(value) == "number" and value < bound then
    return fail("min", bound)
  end
  return value
end

function rules.max(value, bound)
  if type(value) == "number" and value > bound then
    return fail("max", bound)
  end
  return value
end

function rules.length(value, low, high)
  local n = utf8.len(value) or #value
  if n < low or n > high then
    return fail("length", low, high)
  end
  return value
end

function rules.email(value)
  if not value:match("^[%w%._%+%-]+@[%w%-]+%.[%w%.%-]+$") then
    return fail("email")
  end
  return value:lower()
end

function rules.pattern(value, pattern)
  if not value:match(pattern) then
    return fail("pattern")
  end
  return value
end

function rules.one_of(value, ...)
  for i = 1, select("#", ...) do
    if value == select(i, ...) then
      return value
    end
  end
  return fail("one_of", table.concat({ ... }, ", "))
end

function rules.date(value)
  local y, m, d = value:match("^(%d%d%d%d)%-(%d%d)%-(%d%d)$")
  y, m, d = tonumber(y), tonumber(m), tonumber(d)
  if not y or m < 1 or m > 12 or d < 1 or d > 31 then
    return fail("date")
  end
  local t = os.time({ year = y, month = m, day = d, hour = 12 })
  local back = os.date("*t", t)
  if back.day ~= d or back.month ~= m then
    return fail("date")
  end
  return { year = y, month = m, day = d }
end

-- A schema maps each field to a list of rules: a rule is a name or a table
-- {name, arguments...}. Fields without "required" may be absent.
local function normalise(rule)
  if type(rule) == "string" then
    return rule, {}
  end
  return rule[1], { table.unpack(rule, 2) }
end

-- Checks one field's value against its rules; the cleaned value or nil
-- and the first message.
function validate.field(value, field_rules)
  if type(value) == "string" then
    value = trim(value)
  end
  local required = false
  for _, rule in ipairs(field_rules) do
    if normalise(rule) == "required" then
      required = true
    end
  end
  if not required and (value == nil or value == "") then
    return nil
  end
  for _, rule in ipairs(field_rules) do
    local name, args = normalise(rule)
    local check = rules[name]
    if not check then
      error("unknown rule '" .. tostring(name) .. "'", 2)
    end
    local cleaned, message = check(value, table.unpack(args))
    if message then
      return nil, message
    end
    value = cleaned
  end
  return value
end

-- Checks a whole form: the cleaned values and a table of messages by field
-- (nil when every field is valid).
function validate.form(input, schema)
  local values, errors = {}, nil
  local names = {}
  for name in pairs(schema) do
    names[#names + 1] = name
  end
  table.sort(names)
  for _, name in ipairs(names) do
    local value, message = validate.field(input[name], schema[name])
    if message then
      errors = errors or {}
      errors[name] = name .. " " .. message
    else
      values[name] = value
    end
  end
  return values, errors
end

-- The messages as one sorted list.
function validate.summary(errors)
  local out = {}
  for _, message in pairs(errors or {}) do
    out[#out + 1] = message
  end
  table.sort(out)
  return out
end

validate.rules = rules
return validate

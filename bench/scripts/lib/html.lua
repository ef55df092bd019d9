-- HTML helpers: escaping, elements with attributes, small templates.
local html = {}

local escapes = {
  ["&"] = "&amp;",
  ["<"] = "&lt;",
  [">"] = "&gt;",
  ['"'] = "&quot;",
  ["'"] = "&#39;",
}

-- Escapes a text for use in an element's content or a quoted attribute.
function html.escape(text)
  if text == nil then
    return ""
  end
  return (tostring(text):gsub("[&<>\"']", escapes))
end

-- Elements that never have content or a closing tag.
local void = {
  area = true, base = true, br = true, col = true, embed = true,
  hr = true, img = true, input = true, link = true, meta = true,
  source = true, track = true, wbr = true,
}

-- Renders attributes in name order, so that output is stable.
local function attributes(attrs)
  if not attrs then
    return ""
  end
  local names = {}
  for name in pairs(attrs) do
    names[#names + 1] = name
  end
  table.sort(names)
  local out = {}
  for _, name in ipairs(names) do
    local value = attrs[name]
    if value == true then
      out[#out + 1] = " " .. name
    elseif value ~= false and value ~= nil then
      out[#out + 1] = " " .. name .. '="' .. html.escape(value) .. '"'
    end
  end
  return table.concat(out)
end

-- One element: tag, attribute table (optional), then content pieces, each
-- a text (escaped) or a table {raw = "..."} (kept as it is).
function html.element(tag, attrs, ...)
  local open = "<" .. tag .. attributes(attrs) .. ">"
  if void[tag] then
    return open
  end
  local parts = { open }
  for i = 1, select("#", ...) do
    local piece = select(i, ...)
    if type(piece) == "table" and piece.raw then
      parts[#parts + 1] = piece.raw
    elseif piece ~= nil then
      parts[#parts + 1] = html.escape(piece)
    end
  end
  parts[#parts + 1] = "</" .. tag .. ">"
  return table.concat(parts)
end

-- Marks a text as markup already.
function html.raw(text)
  return { raw = text }
end

-- Shorthands for the common elements.
for _, tag in ipairs({ "p", "h1", "h2", "li", "td", "th", "span", "a", "strong", "em" }) do
  html[tag] = function(attrs, ...)
    if type(attrs) ~= "table" or attrs.raw then
      return html.element(tag, nil, attrs, ...)
    end
    return html.element(tag, attrs, ...)
  end
end

-- A list of items, each rendered with `render` (escaped text by default).
function html.list(items, render, ordered)
  local rows = {}
  for i, item in ipairs(items) do
    local text = render and render(item, i) or html.escape(item)
    rows[#rows + 1] = "<li>" .. text .. "</li>"
  end
  local tag = ordered and "ol" or "ul"
  return "<" .. tag .. ">" .. table.concat(rows) .. "</" .. tag .. ">"
end

-- A table of records with the given columns: {{key = "name", title = "Name"}, ...}.
function html.table(records, columns)
  local head = {}
  for _, column in ipairs(columns) do
    head[#head + 1] = "<th>" .. html.escape(column.title or column.key) .. "</th>"
  end
  local body = {}
  for _, record in ipairs(records) do
    local cells = {}
    for _, column in ipairs(columns) do
      local value = record[column.key]
      if column.format then
        value = column.format(value, record)
      end
      cells[#cells + 1] = "<td>" .. html.escape(value) .. "</td>"
    end
    body[#body + 1] = "<tr>" .. table.concat(cells) .. "</tr>"
  end
  return "<table><thead><tr>" .. table.concat(head) .. "</tr></thead><tbody>"
    .. table.concat(body) .. "</tbody></table>"
end

-- Templates: "{{name}}" is replaced by the escaped value, "{{{name}}}" by
-- the value as it is, "{{#list}}...{{/list}}" repeats its inside for every
-- item of a list, with the item's fields in scope.
local function lookup(scope, name)
  for i = #scope, 1, -1 do
    local value = scope[i][name]
    if value ~= nil then
      return value
    end
  end
  if name == "." then
    return scope[#scope]
  end
  return nil
end

local render

local function sections(template, scope)
  return (template:gsub("{{#([%w_]+)}}(.-){{/%1}}", function(name, inner)
    local value = lookup(scope, name)
    if type(value) ~= "table" then
      return value and render(inner, scope) or ""
    end
    local out = {}
    for _, item in ipairs(value) do
      scope[#scope + 1] = type(item) == "table" and item or { ["."] = item }
      out[#out + 1] = render(inner, scope)
      scope[#scope] = nil
    end
    return table.concat(out)
  end))
end

render = function(template, scope)
  local text = sections(template, scope)
  text = text:gsub("{{{([%w_%.]+)}}}", function(name)
    return tostring(lookup(scope, name) or "")
  end)
  text = text:gsub("{{([%w_%.]+)}}", function(name)
    return html.escape(lookup(scope, name))
  end)
  return text
end

function html.template(template, values)
  return render(template, { values or {} })
end

-- A whole page around a body.
function html.page(title, body, styles)
  local head = "<meta charset=\"utf-8\"><title>" .. html.escape(title) .. "</title>"
  if styles then
    head = head .. "<style>" .. styles .. "</style>"
  end
  return "<!DOCTYPE html><html><head>" .. head .. "</head><body>" .. body .. "</body></html>"
end

return html

-- Helpers of the example pages: HTML escaping and the page frame.
-- Loaded with dofile(__api__.apiroot .. "/lib/html.lua").
local html = {}
local std = modules.std()

-- Everything taken from the request goes through escape before it is
-- written into a page.
function html.escape(value)
  return std.escape_html(tostring(value))
end

-- Sends the head (status 200 unless another is given, and any further
-- header fields) and the top of a page.
function html.open(std, id, title, status, fields)
  local head = { ["Content-Type"] = "text/html; charset=utf-8" }
  for name, value in pairs(fields or {}) do head[name] = value end
  std.head(id, status or 200, head)
  std._t(id, "<!DOCTYPE html>")
  std._t(id, '<html lang="en"><head><meta charset="utf-8">')
  std._t(id, "<title>" .. html.escape(title) .. "</title>")
  std._t(id, '<link rel="stylesheet" href="/style.css"></head><body>')
  std._t(id, "<h1>" .. html.escape(title) .. "</h1>")
end

-- Closes a page opened with html.open.
function html.close(std, id)
  std._t(id, '<p><a href="/">Back to the index</a></p>')
  std._t(id, "</body></html>")
end

-- A whole page of paragraphs, each escaped.
function html.page(std, id, title, paragraphs)
  html.open(std, id, title)
  for _, text in ipairs(paragraphs) do
    std._t(id, "<p>" .. html.escape(text) .. "</p>")
  end
  html.close(std, id)
end

-- The page for a path that names nothing, with the status that says so.
function html.not_found(std, id)
  html.open(std, id, "Not found", 404)
  std._t(id, "<p>Nothing lives at " .. html.escape(std.route(REQUEST.path)) .. ".</p>")
  html.close(std, id)
end

-- A table of name/value rows, each escaped, names sorted.
function html.rows(std, id, entries)
  local names = {}
  for name in pairs(entries) do names[#names + 1] = name end
  table.sort(names)
  std._t(id, "<table>")
  for _, name in ipairs(names) do
    std._t(id, "<tr><th>" .. html.escape(name) .. "</th><td>" .. html.escape(entries[name]) .. "</td></tr>")
  end
  std._t(id, "</table>")
end

return html

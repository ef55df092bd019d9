-- Entry script of the example site: routes on REQUEST.path (the part of
-- the address after /lua/).
local std = modules.std()
local root = __api__.apiroot
local html = dofile(root .. "/lib/html.lua")
local pages = dofile(root .. "/lib/pages.lua")

local first, rest = REQUEST.path:match("^([^/]*)/?(.*)$")

-- ws, json, notes and tasks come with their own scripts beside this one.
local function delegate(script)
  local path = root .. "/" .. script
  local file = io.open(path, "r")
  if not file then
    html.page(std, REQUEST.id, "Not installed", { script .. " is not installed on this site." })
    return
  end
  file:close()
  dofile(path)
end

local delegated = { ws = "ws.lua", json = "json.lua", notes = "notes.lua", tasks = "tasks.lua" }

if first == "" then
  pages.hello(std, html)
elseif delegated[first] then
  delegate(delegated[first])
elseif first == "uploads" then
  pages.uploads(std, html, rest)
elseif pages[first] and rest == "" then
  pages[first](std, html)
else
  html.not_found(std, REQUEST.id)
end

-- Loads three helper files of about 150 lines each, as a site splits its
-- code, and answers with a short page built with them.
local lib = __api__.apiroot .. "/lib/"
local html = dofile(lib .. "html.lua")
local router = dofile(lib .. "router.lua")
local validate = dofile(lib .. "validate.lua")
local std = modules.std()

local app = router.new()
app:get("", function()
  local values = validate.form({ name = " Ada ", age = "36" }, {
    name = { "required", { "length", 1, 40 } },
    age = { "integer", { "min", 0 } },
  })
  return html.p(nil, "Hello, " .. values.name .. "!")
end)

std._html(REQUEST.id)
std._t(REQUEST.id, app:dispatch(REQUEST.method, REQUEST.path))

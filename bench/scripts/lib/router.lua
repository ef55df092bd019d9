-- A small router: routes with named parts, methods, and handlers.
local router = {}
router.__index = router

-- Splits a path into its segments, ignoring empty ones.
local function segments(path)
  local out = {}
  for part in path:gmatch("[^/]+") do
    out[#out + 1] = part
  end
  return out
end

-- Decodes %hh escapes and '+' in one segment.
local function decode(text)
  text = text:gsub("+", " ")
  return (text:gsub("%%(%x%x)", function(hex)
    return string.char(tonumber(hex, 16))
  end))
end

-- Compiles a pattern such as "users/:id/posts/*rest" into matchers.
local function compile(pattern)
  local parts = {}
  for _, segment in ipairs(segments(pattern)) do
    local kind, name = segment:sub(1, 1), segment:sub(2)
    if kind == ":" then
      parts[#parts + 1] = { kind = "param", name = name }
    elseif kind == "*" then
      parts[#parts + 1] = { kind = "rest", name = name ~= "" and name or "rest" }
    else
      parts[#parts + 1] = { kind = "text", text = segment }
    end
  end
  return parts
end

-- Matches a compiled route against path segments; returns the parameters.
local function match(parts, path)
  local params = {}
  for i, part in ipairs(parts) do
    local segment = path[i]
    if part.kind == "rest" then
      local rest = {}
      for j = i, #path do
        rest[#rest + 1] = decode(path[j])
      end
      params[part.name] = table.concat(rest, "/")
      return params
    end
    if segment == nil then
      return nil
    end
    if part.kind == "param" then
      params[part.name] = decode(segment)
    elseif part.text ~= segment then
      return nil
    end
  end
  if #path ~= #parts then
    return nil
  end
  return params
end

-- A new router. Routes are tried in the order they were added.
function router.new()
  return setmetatable({ routes = {}, filters = {}, fallback = nil }, router)
end

-- Adds a route for one method ("GET", "POST", ...) or "*" for any.
function router:add(method, pattern, handler)
  self.routes[#self.routes + 1] = {
    method = method:upper(),
    pattern = pattern,
    parts = compile(pattern),
    handler = handler,
  }
  return self
end

for _, method in ipairs({ "get", "post", "put", "delete", "patch" }) do
  router[method] = function(self, pattern, handler)
    return self:add(method, pattern, handler)
  end
end

-- A filter runs before every handler; one that returns false stops there.
function router:before(filter)
  self.filters[#self.filters + 1] = filter
  return self
end

-- What runs when no route matches.
function router:otherwise(handler)
  self.fallback = handler
  return self
end

-- Finds the route for a method and path: the route, its parameters, and
-- whether the path matched some route for another method.
function router:find(method, path)
  local parts = segments(path or "")
  local other = false
  for _, route in ipairs(self.routes) do
    local params = match(route.parts, parts)
    if params then
      if route.method == "*" or route.method == method then
        return route, params, false
      end
      other = true
    end
  end
  return nil, nil, other
end

-- Runs the request; returns what the handler returned, or the status
-- 404 or 405 when nothing matched.
function router:dispatch(method, path, context)
  method = (method or "GET"):upper()
  local route, params, other = self:find(method, path)
  if not route then
    if self.fallback then
      return self.fallback(context, other and 405 or 404)
    end
    return other and 405 or 404
  end
  context = context or {}
  context.params = params
  context.route = route.pattern
  for _, filter in ipairs(self.filters) do
    if filter(context) == false then
      return context.status or 403
    end
  end
  return route.handler(context, params)
end

-- Builds a path for a route pattern from parameters: the reverse of match.
function router.path(pattern, params)
  local out = {}
  for _, part in ipairs(compile(pattern)) do
    if part.kind == "text" then
      out[#out + 1] = part.text
    else
      local value = params[part.name]
      if value == nil then
        error("missing parameter '" .. part.name .. "' for " .. pattern, 2)
      end
      out[#out + 1] = (tostring(value):gsub("[^%w%-%._~/]", function(c)
        return string.format("%%%02X", c:byte())
      end))
    end
  end
  return "/" .. table.concat(out, "/")
end

-- Lists the routes, for a help page.
function router:describe()
  local lines = {}
  for _, route in ipairs(self.routes) do
    lines[#lines + 1] = route.method .. " " .. route.pattern
  end
  return lines
end

return router

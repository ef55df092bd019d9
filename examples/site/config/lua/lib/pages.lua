-- The example site's own pages, one function per route. Loaded by api.lua
-- with dofile(__api__.apiroot .. "/lib/pages.lua"); each page takes the std
-- module and the html helpers.
local pages = {}

local query = REQUEST.query
local id = REQUEST.id

function pages.hello(std, html)
  local name = query.name or "world"
  html.open(std, id, "Hello")
  std._t(id, "<p>Hello, " .. html.escape(name) .. "! This page comes from api.lua.</p>")
  std._t(id, '<form action="' .. std.route("hello") .. '" method="get">')
  std._t(id, '<label>Name <input name="name" value="' .. html.escape(name) .. '"></label>')
  std._t(id, '<button type="submit">Greet</button></form>')
  html.close(std, id)
end

function pages.text(std)
  std._text(id)
  std._t(id, "A plain text answer.")
  std._t(id, "method: " .. REQUEST.method)
  std._t(id, "path: " .. std.route(REQUEST.path))
  std._t(id, "time: " .. os.date("!%Y-%m-%d %H:%M:%S UTC"))
end

function pages.go(std)
  -- A redirect is a page that sends the browser on: head first.
  std._html(id)
  std._redirect(id, std.route("hello") .. "?name=redirected")
end

function pages.cookie(std, html)
  local cookies = query.cookie or {}
  local visits = (tonumber(cookies.visits) or 0) + 1
  -- std.cookie checks the value and writes the attributes; the head takes
  -- a list of them for more than one cookie.
  local cookie = std.cookie("visits", math.floor(visits), { same_site = "Lax", max_age = 86400 })
  html.open(std, id, "Cookies", 200, { ["Set-Cookie"] = cookie })
  std._t(id, "<p>This answer sets the cookie visits=" .. math.floor(visits) .. ". Reload to count.</p>")
  std._t(id, "<p>Cookies your browser sent:</p>")
  html.rows(std, id, cookies)
  html.close(std, id)
end

function pages.file(std)
  std._header(id, std.mime("hello.txt"))
  if std._f(id, __api__.root .. "/hello.txt") ~= 1 then
    std._t(id, "hello.txt is missing from the document root.")
  end
end

function pages.echo(std, html)
  html.open(std, id, "Form echo")
  if REQUEST.method ~= "POST" then
    std._t(id, "<p>Send the form on the index page to see its fields here.</p>")
  else
    std._t(id, "<p>The fields of your " .. html.escape(REQUEST.method) .. ":</p>")
    html.rows(std, id, { name = query.name or "", message = query.message or "" })
  end
  html.close(std, id)
end

-- A name safe to keep: letters, digits, dot, dash and underscore, not
-- starting with a dot.
local function safe_name(name)
  name = (name or ""):match("([^/\\]*)$"):gsub("[^%w%._%-]", "_")
  if name == "" or name:sub(1, 1) == "." then name = "upload" .. name end
  return name
end

local uploads = __api__.apiroot .. "/uploads/"

function pages.upload(std, html)
  local temporary = query["file.file"]
  if REQUEST.method ~= "POST" or not temporary then
    html.page(std, id, "Upload", { "Choose a file with the form on the index page." })
    return
  end
  local name = safe_name(query.file)
  if std.upload(temporary, uploads .. name) ~= 1 then
    html.page(std, id, "Upload", { "The file could not be kept." })
    return
  end
  html.open(std, id, "Upload")
  html.rows(std, id, { name = name, size = query["file.size"], type = query["file.type"],
                       note = query.note or "" })
  local link = std.route("uploads/" .. name)
  std._t(id, '<p><a href="' .. html.escape(link) .. '">Download it again</a></p>')
  html.close(std, id)
end

-- uploads/NAME: a kept upload, always as a download, so that a kept page
-- never runs as part of this site.
function pages.uploads(std, html, rest)
  local name = safe_name(rest)
  local path = uploads .. name
  local file = rest ~= "" and rest == name and io.open(path, "rb")
  if not file then
    html.not_found(std, id)
    return
  end
  file:close()
  std._octstream(id, name)
  std._fb(id, path)
end

return pages

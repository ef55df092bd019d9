// Every request's interpreter comes from its thread's image and its files
// from compiled forms kept in memory: to the script, all of it must be as a
// brand-new interpreter that reads every file anew. Each test compares with
// what a bare interpreter of the test's own does, or with the file as it is
// on disk right now.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>

#include "harness.h"
#include "plugin.h"

using harness::Plugin;

// One test below runs a script out of memory with a single allocation of
// 4 EiB (io.read's buffer for as many bytes); under AddressSanitizer that
// must fail as malloc does, not abort.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// A bare interpreter of the test's own: luaL_newstate and luaL_openlibs,
// nothing else, running a file with luaL_loadfilex. It prints to the same
// standard output as the plugin.
struct bare_lua {
    decltype(&::luaL_newstate) newstate = TK_SYM(luaL_newstate);
    decltype(&::luaL_openlibs) openlibs = TK_SYM(luaL_openlibs);
    decltype(&::luaL_loadfilex) loadfilex = TK_SYM(luaL_loadfilex);
    decltype(&::lua_pcallk) pcallk = TK_SYM(lua_pcallk);
    decltype(&::lua_tolstring) tolstring = TK_SYM(lua_tolstring);
    decltype(&::lua_close) close = TK_SYM(lua_close);

    std::string run(const std::string &path) const
    {
        return harness::capture_stdout([&] {
            lua_State *L = newstate();
            openlibs(L);
            if (loadfilex(L, path.c_str(), nullptr) != 0 || pcallk(L, 0, 0, 0, 0, nullptr) != 0)
                printf("bare interpreter: %s\n", tolstring(L, -1, nullptr));
            close(L);
        });
    }
};

const bare_lua &bare()
{
    static bare_lua b;
    return b;
}

// The plugin pointed at another configuration folder for a while, so that
// a test can have api.lua files of its own: the record's folder is set as
// a host would have set it, and the harness's comes back at the end.
struct other_site {
    harness::TempDir dir;
    char *harness_base = harness_config_base();
    static char *harness_config_base()
    {
        Plugin::get(); // initialises the plugin first
        return TK_SYM(__plugin__)->config_base;
    }
    ~other_site() { TK_SYM(__plugin__)->config_base = harness_base; }
    std::string apiroot() const { return dir.path + "/lua"; }
    void use() const { TK_SYM(__plugin__)->config_base = const_cast<char *>(dir.path.c_str()); }
};

// A file's compiled form is kept only once the file's last change lies a
// second behind; these waits let the fixtures settle.
void wait_until_settled() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// Each thread builds its image again when the second changes, taking the
// files it loaded meanwhile into it.
void wait_for_next_second()
{
    time_t now = time(nullptr);
    while (time(nullptr) == now)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void write(const std::string &path, std::string_view content) { harness::write_file(path, content); }

// Describes everything a script can reach, in an order of its own: the
// registry (and through it the globals and every loaded library), the
// metatables of all types, the upvalues of every function, the collector's
// settings and the hook. Tables and functions are named by the first path
// they were met on, so that a value moved, shared or replaced shows. The
// request's own globals are left out: a bare interpreter has none of them.
const char *const describe_everything = R"lua(
local next, type, tostring, sort, concat, format = next, type, tostring, table.sort, table.concat, string.format
local getinfo, getupvalue, getmetatable, getuservalue = debug.getinfo, debug.getupvalue, debug.getmetatable, debug.getuservalue
local iotype, status, mathtype = io.type, coroutine.status, math.type
local G, lines, seen = _G, {}, {}
local request_globals = { modules = true, __api__ = true, REQUEST = true }
local walk

local function scalar(v)
  local t = type(v)
  if t == "string" then return format("%q", v) end
  if t == "number" then return mathtype(v) .. " " .. format("%.17g", v) end
  return tostring(v)
end

local function key_text(k)
  local t = type(k)
  if t == "string" or t == "number" or t == "boolean" then return t .. ":" .. tostring(k) end
  return t .. (seen[k] and (":" .. seen[k]) or "")
end

walk = function(v, path)
  local t = type(v)
  if t ~= "table" and t ~= "function" and t ~= "userdata" and t ~= "thread" then
    lines[#lines + 1] = path .. " = " .. scalar(v)
    return
  end
  if seen[v] then
    lines[#lines + 1] = path .. " => " .. seen[v]
    return
  end
  seen[v] = path
  if t == "table" then
    local keys = {}
    for k in next, v do
      if not (v == G and request_globals[k]) then keys[#keys + 1] = k end
    end
    local texts = {}
    for i, k in ipairs(keys) do texts[k] = key_text(k) end
    sort(keys, function(a, b) return texts[a] < texts[b] end)
    lines[#lines + 1] = path .. " = table of " .. #keys
    for _, k in ipairs(keys) do walk(v[k], path .. "[" .. texts[k] .. "]") end
  elseif t == "function" then
    local i = getinfo(v, "Su")
    lines[#lines + 1] = format("%s = %s function, %d upvalues, %d parameters%s, %s:%d", path, i.what, i.nups,
      i.nparams, i.isvararg and " and more" or "", i.short_src, i.linedefined)
    for n = 1, i.nups do
      local name, value = getupvalue(v, n)
      walk(value, path .. "<upvalue " .. n .. " " .. tostring(name) .. ">")
    end
  elseif t == "userdata" then
    lines[#lines + 1] = path .. " = userdata " .. tostring(iotype(v))
    walk(getuservalue(v), path .. "<uservalue>")
  else
    lines[#lines + 1] = path .. " = thread " .. status(v)
  end
  local mt = getmetatable(v)
  if mt ~= nil then walk(mt, path .. "<metatable>") end
end

walk(debug.getregistry(), "registry")
for _, sample in ipairs({ "", 0, true, print, coroutine.running() }) do
  walk(getmetatable(sample), "metatable of " .. type(sample))
end
walk(getmetatable(nil), "metatable of nil")
local pause = collectgarbage("setpause", 100)
collectgarbage("setpause", pause)
local stepmul = collectgarbage("setstepmul", 100)
collectgarbage("setstepmul", stepmul)
lines[#lines + 1] = format("collector running %s, pause %d, step %d", tostring(collectgarbage("isrunning")), pause, stepmul)
lines[#lines + 1] = "hook " .. tostring(debug.gethook())
io.write(concat(lines, "\n"), "\n")
)lua";

// Changes everything it can reach, then ends as `ending` says.
std::string spoil(const std::string &ending)
{
    return R"lua(
local read = io.read
leaked = "a global"
_G.print = function() end
setmetatable(_G, { __index = function() return "from the metatable" end })
getmetatable("").__index = { upper = function() return "spoilt" end }
getmetatable("").__add = function() return 0 end
string.rep, table.insert, math.pi, os.getenv = nil, print, 3, print
io.write = function() end
utf8.charpattern, bit32.band, coroutine.wrap = "", nil, nil
package.loaded.string, package.loaded.fake = nil, {}
package.path, package.cpath, package.preload.x = "/nowhere/?.lua", "", function() end
package.searchers[2], package.searchers[5] = nil, print
debug.setupvalue(require, 1, {})
local registry = debug.getregistry()
registry.spoilt, registry._LOADED.extra = true, {}
registry[2] = { replaced = "globals" }
debug.setmetatable(nil, { __index = function() return "nil indexed" end })
debug.setmetatable(0, { __call = print })
debug.setmetatable(print, { __len = function() return 1 end })
debug.setmetatable(true, {})
collectgarbage("setpause", 1000)
collectgarbage("setstepmul", 1000)
collectgarbage("stop")
math.randomseed(42)
io.output(io.stderr)
io.input(io.stderr)
parked = coroutine.create(function() coroutine.yield() end)
coroutine.resume(parked)
dofile, loadfile, require = nil, nil, nil
debug.sethook(function() end, "", 1000000)
)lua" + ending;
}

} // namespace

TEST(FreshImage, EveryRequestFindsWhatABareInterpreterHas)
{
    Plugin &p = Plugin::get();
    p.write_script(describe_everything);
    const std::string expected = bare().run(p.apiroot() + "/api.lua");
    ASSERT_NE(expected.find("registry[number:2]"), std::string::npos) << expected;
    EXPECT_EQ(p.request().log, expected);

    struct {
        const char *name;
        std::string ending;
        const char *log;
    } spoilers[] = {
        {"ends well", "", ""},
        {"fails half-way", "error('half-way', 0)\nleaked_after = 1", "cannot run apis. file: half-way"},
        {"runs out of memory", "local huge = read(1 << 62)", "not enough memory"},
    };
    for (const auto &s : spoilers) {
        std::string log = p.run(spoil(s.ending)).log;
        EXPECT_NE(log.find(s.log), std::string::npos) << s.name << ": " << log;
        EXPECT_EQ(p.run(describe_everything).log, expected) << s.name;
    }
    // And after the thread has built its image anew.
    wait_for_next_second();
    EXPECT_EQ(p.request().log, expected);
}

// A state whose build does not fit in the arena cannot be kept as an
// image: such a thread builds a new one for every request, and that is
// fresh all the same.
TEST(FreshImage, ABuildBeyondTheArenaIsMadeAnewEachTime)
{
    Plugin &p = Plugin::get();
    p.write_script(describe_everything);
    const std::string expected = bare().run(p.apiroot() + "/api.lua");
    plugin_header_t *record = TK_SYM(__plugin__);
    char *htdocs = record->htdocs_dir;
    std::string huge(300 * 1024, 'r'); // __api__.root alone outgrows the arena
    record->htdocs_dir = huge.data();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p.run(spoil("")).log, "") << i;
        EXPECT_EQ(p.run(describe_everything).log, expected) << i;
        EXPECT_EQ(p.run("print(#__api__.root, __api__.root:sub(-3))").log, "307200\trrr\n") << i;
    }
    record->htdocs_dir = htdocs;
}

// The request's own globals are built for each request: a script that
// changes them leaves the next one the plugin's.
TEST(FreshImage, RequestGlobalsAreTheRequestsOwn)
{
    Plugin &p = Plugin::get();
    const char *show = "local t = {} for k, v in pairs(modules) do t[#t + 1] = k .. '=' .. type(v) end "
                       "table.sort(t) print(table.concat(t, ','), __api__.name, REQUEST.path, REQUEST.method)";
    harness::Options post;
    post.method = "POST";
    post.path = "a/b";
    EXPECT_EQ(p.run(show, nullptr, post).log, "JSON=function,sqlite=function,std=function\tlua\ta/b\tPOST\n");
    p.run("modules.std = nil __api__.name = 'x' REQUEST.path = 'y'");
    EXPECT_EQ(p.run(show).log, "JSON=function,sqlite=function,std=function\tlua\t\tGET\n");
}

// A state whose script left nothing with a finalizer is dropped whole; in
// every other case the finalizers run when the request ends, as lua_close
// runs them.
TEST(FreshImage, FinalizersRunWhenTheRequestEnds)
{
    Plugin &p = Plugin::get();
    harness::TempDir dir;
    const std::string marker = dir.file("marker");
    const std::string note =
        "local function note(text) local f = io.open('" + marker + "', 'a') f:write(text) f:close() end\n";
    struct {
        const char *name;
        std::string script;
        const char *left;
    } cases[] = {
        {"a file left open", "io.open('" + marker + "', 'w'):write('flushed at the end')", "flushed at the end"},
        {"a table with __gc", note + "kept = setmetatable({}, { __gc = function() note('table') end })", "table"},
        {"garbage with __gc", note + "setmetatable({}, { __gc = function() note('garbage') end })", "garbage"},
        {"__gc through debug", note + "kept = debug.setmetatable({}, { __gc = function() note('debug') end })",
         "debug"},
        {"the files' finalizer replaced",
         note + "getmetatable(io.stdout).__gc = function(f) if f == io.stdout then note('stdout') end end", "stdout"},
        {"a file given a metatable that gains __gc",
         note + "local m = {} debug.setmetatable(io.stdout, m) m.__gc = function() note('late') end", "late"},
        {"a JSON array whose marker gained __gc",
         note + "local json = modules.JSON() local mt = getmetatable(json.decode('[]')) "
                "mt.__gc = function() note('array') end kept = json.decode('[]')",
         "array"},
        {"the C library table's finalizer replaced",
         note + "for k, v in pairs(debug.getregistry()) do if type(k) == 'userdata' and type(v) == 'table' then "
                "getmetatable(v).__gc = function() note('clibs') end end end",
         "clibs"},
        {"a coroutine holding a file",
         "parked = coroutine.wrap(function() local f = io.open('" + marker +
             "', 'w') f:write('from the coroutine') coroutine.yield() end) parked()",
         "from the coroutine"},
        {"a script that fails", note + "kept = setmetatable({}, { __gc = function() note('failed') end }) error('x')",
         "failed"},
        {"nothing to finalize", "local t = setmetatable({}, { __index = {} }) local s = ('x'):rep(100)", ""},
    };
    for (const auto &c : cases) {
        unlink(marker.c_str());
        p.run(c.script);
        std::string left = access(marker.c_str(), F_OK) == 0 ? harness::read_file(marker) : "";
        EXPECT_EQ(left, c.left) << c.name;
    }
}

// What a C module's objects hold is let go when the request ends: an
// exclusive transaction of a luasql connection left open is rolled back
// by the connection's finalizer, and the next request can write.
TEST(FreshImage, CModuleObjectsAreFinalizedWhenTheRequestEnds)
{
    harness::TempDir dir;
    const std::string open = "local env = require('luasql.sqlite3').sqlite3()\n"
                             "local con = assert(env:connect('" +
                             dir.file("data.db") + "'))\n";
    Plugin &p = Plugin::get();
    std::string log = p.run(open + "print(con:execute('CREATE TABLE t (x)'))").log;
    if (log.find("module 'luasql.sqlite3' not found") != std::string::npos)
        GTEST_SKIP() << "lua-sql-sqlite3 is not installed";
    EXPECT_EQ(log, "0.0\n");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p.run(open + "con:execute('BEGIN EXCLUSIVE') print(con:execute('INSERT INTO t VALUES (1)'))").log,
                  "1.0\n")
            << i;
}

namespace {

// Files whose loading has odd corners, and a script that loads each of them
// every way there is and writes down what it got. The same script run by a
// bare interpreter gives what every request must give.
struct loading_site {
    other_site site;
    std::string api;

    loading_site()
    {
        std::string root = site.apiroot();
        mkdir(root.c_str(), 0755);
        mkdir((root + "/lib").c_str(), 0755);
        mkdir((root + "/mod").c_str(), 0755);
        auto lib = [&](const char *name, std::string_view text) { write(root + "/lib/" + name + ".lua", text); };
        lib("ok", "local M = {}\nfunction M.twice(x)\n  return x * 2\nend\nfunction M.fail()\n  error('helper "
                  "failed')\nend\nreturn M\n");
        lib("syntax", "local x = = 1\n");
        lib("bom", "\xEF\xBB\xBFreturn 'after a byte order mark'");
        lib("halfbom", "\xEF\xBBreturn 1");
        lib("shebang", "#!/usr/bin/env lua\nreturn debug.getinfo(1, 'l').currentline");
        lib("bomshebang", "\xEF\xBB\xBF# comment\nerror('line two')");
        lib("empty", "");
        lib("nul", std::string_view("return 'a\0b', #'a\0b'", 21));
        lib("env", "return value, _ENV == _G");
        lib("failing", "local function inner() error('top-level failure') end\ninner()\n");
        // A compiled chunk, and one cut short, made by a bare interpreter.
        write(root + "/make.lua", "local f = io.open('" + root +
                                      "/lib/compiled.lua', 'wb') f:write(string.dump(load('return \"compiled\"'))) "
                                      "f:close() local c = io.open('" +
                                      root + "/lib/compiled.lua', 'rb'):read('a') f = io.open('" + root +
                                      "/lib/truncated.lua', 'wb') f:write(c:sub(1, #c // 2)) f:close()");
        bare().run(root + "/make.lua");
        write(root + "/mod/m.lua", "return { name = ..., file = select(2, ...) }");
        write(root + "/mod/bad.lua", "return = 1");
        write(root + "/mod/failmod.lua", "error('module failed')");
        api = root + "/api.lua";
        write(api, R"lua(
local dir = debug.getinfo(1, "S").source:match("^@(.*)/api%.lua$")
local function show(...)
  local t = table.pack(...)
  for i = 1, t.n do
    t[i] = type(t[i]) == "function" and "a function" or type(t[i]) == "table" and "a table" or tostring(t[i])
  end
  io.write(table.concat(t, " | "), "\n")
end
for _, name in ipairs({ "ok", "syntax", "bom", "halfbom", "shebang", "bomshebang", "empty", "nul", "compiled",
                        "truncated", "missing" }) do
  local path = dir .. "/lib/" .. name .. ".lua"
  for _, mode in ipairs({ "default", "b", "t", "bt", "" }) do
    local f, err = loadfile(path, mode ~= "default" and mode or nil)
    show(name, mode, f, err)
    if f then show("", "runs", pcall(f)) end
  end
  show(name, "dofile", pcall(dofile, path))
end
local f = loadfile(dir .. "/lib/env.lua", "t", { value = 42 })
show("env", f())
f = loadfile(dir .. "/lib/env.lua", "bt", nil)
show("env nil", pcall(f))
local M = dofile(dir .. "/lib/ok.lua")
show("twice", M.twice(21))
local i = debug.getinfo(M.twice, "S")
show("getinfo", i.source, i.short_src, i.what, i.linedefined, i.lastlinedefined)
local main = loadfile(dir .. "/lib/ok.lua")
i = debug.getinfo(main, "Su")
show("main", i.source, i.what, i.linedefined, i.nups, debug.getupvalue(main, 1), debug.getupvalue(main, 1) == _ENV)
show("distinct", loadfile(dir .. "/lib/ok.lua") ~= loadfile(dir .. "/lib/ok.lua"))
show(xpcall(M.fail, debug.traceback))
show(xpcall(dofile, debug.traceback, dir .. "/lib/failing.lua"))
package.path = dir .. "/mod/?.lua"
local ok, m = pcall(require, "m")
show("require", ok, m.name, m.file)
show(pcall(require, "bad"))
show(pcall(require, "nothere"))
show(xpcall(require, debug.traceback, "failmod"))
show("searcher", debug.getinfo(package.searchers[2], "u").nups, debug.getupvalue(package.searchers[2], 1) == package)
)lua");
    }
};

} // namespace

TEST(KeptChunks, FilesLoadAsABareInterpreterLoadsThem)
{
    loading_site s;
    const std::string expected = bare().run(s.api);
    ASSERT_NE(expected.find("twice | 42"), std::string::npos) << expected;
    ASSERT_NE(expected.find("attempt to load a text chunk (mode is 'b')"), std::string::npos) << expected;
    ASSERT_NE(expected.find("truncated precompiled chunk"), std::string::npos) << expected;
    s.site.use();
    Plugin &p = Plugin::get();
    EXPECT_EQ(p.request().log, expected) << "compiled from the files";
    wait_until_settled();
    EXPECT_EQ(p.request().log, expected) << "compiled and kept";
    EXPECT_EQ(p.request().log, expected) << "from the kept forms";
    wait_for_next_second();
    EXPECT_EQ(p.request().log, expected) << "from the image";
    EXPECT_EQ(p.request().log, expected) << "from the image again";
}

namespace {

// One way of changing a file after it was kept. `text` gives the file's
// content for a version: a helper returns it, api.lua prints it.
struct change {
    const char *name;
    std::function<void(const std::string &path, const std::function<std::string(const char *)> &text)> apply;
    const char *now; // what the next request prints, or a part of what it logs
};

const change changes[] = {
    {"edited in place", [](const std::string &f, const auto &text) { write(f, text("v2")); }, "v2\n"},
    {"edited to another length", [](const std::string &f, const auto &text) { write(f, text("version 2")); },
     "version 2\n"},
    {"edited, modification time put back",
     [](const std::string &f, const auto &text) {
         struct stat st;
         stat(f.c_str(), &st);
         write(f, text("v3"));
         timespec times[2] = {st.st_atim, st.st_mtim};
         utimensat(AT_FDCWD, f.c_str(), times, 0);
     },
     "v3\n"},
    {"replaced by a rename",
     [](const std::string &f, const auto &text) {
         write(f + ".new", text("v4"));
         rename((f + ".new").c_str(), f.c_str());
     },
     "v4\n"},
    {"touched", [](const std::string &f, const auto &) { utimensat(AT_FDCWD, f.c_str(), nullptr, 0); }, "v1\n"},
    {"deleted", [](const std::string &f, const auto &) { unlink(f.c_str()); }, ": cannot open "},
    {"broken", [](const std::string &f, const auto &) { write(f, "local = 1"); }, "<name> expected near '='"},
};

} // namespace

// api.lua and a helper, each changed every way after it was kept: the very
// next request sees the change.
TEST(KeptChunks, EveryChangeShowsOnTheNextRequest)
{
    struct fixture {
        std::string label, file;
        std::function<std::string(const char *)> text;
        const change *c;
        std::unique_ptr<other_site> site;
    };
    auto returned = [](const char *v) { return std::string("return '") + v + "'"; };
    auto printed = [](const char *v) { return std::string("print('") + v + "')"; };
    std::vector<fixture> fixtures;
    for (bool helper : {false, true})
        for (const change &c : changes) {
            fixture f{std::string(helper ? "helper " : "api.lua ") + c.name, "", helper ? returned : printed, &c,
                      std::make_unique<other_site>()};
            std::string root = f.site->apiroot();
            mkdir(root.c_str(), 0755);
            f.file = root + (helper ? "/helper.lua" : "/api.lua");
            write(f.file, f.text("v1"));
            if (helper)
                write(root + "/api.lua", "print(dofile(__api__.apiroot .. '/helper.lua'))");
            fixtures.push_back(std::move(f));
        }
    wait_until_settled();
    Plugin &p = Plugin::get();
    for (fixture &f : fixtures) {
        f.site->use();
        EXPECT_EQ(p.request().log, "v1\n") << f.label << ": first load";
        EXPECT_EQ(p.request().log, "v1\n") << f.label << ": kept";
        f.c->apply(f.file, f.text);
        std::string log = p.request().log;
        if (f.c->now[0] == 'v')
            EXPECT_EQ(log, f.c->now) << f.label;
        else
            EXPECT_NE(log.find(f.c->now), std::string::npos) << f.label << ": " << log;
    }
}

// The same once the old version is held ready in the thread's image.
TEST(KeptChunks, ChangesShowWhenTheOldVersionIsInTheImage)
{
    other_site site;
    std::string root = site.apiroot();
    mkdir(root.c_str(), 0755);
    write(root + "/api.lua", "print('api 1', dofile(__api__.apiroot .. '/helper.lua'))");
    write(root + "/helper.lua", "return 'helper 1'");
    wait_until_settled();
    site.use();
    Plugin &p = Plugin::get();
    EXPECT_EQ(p.request().log, "api 1\thelper 1\n");
    wait_for_next_second();
    EXPECT_EQ(p.request().log, "api 1\thelper 1\n");
    write(root + "/api.lua", "print('api 2', dofile(__api__.apiroot .. '/helper.lua'))");
    EXPECT_EQ(p.request().log, "api 2\thelper 1\n");
    write(root + "/helper.lua", "return 'helper 2'");
    EXPECT_EQ(p.request().log, "api 2\thelper 2\n");
}

namespace {

// A helper file in `dir` and an api.lua that prints what the helper
// returns, both settled; the helper's path.
std::string settled_helper(const harness::TempDir &dir, const char *name, std::string_view content)
{
    std::string helper = dir.file(name);
    write(helper, content);
    Plugin::get().write_script("print(dofile('" + helper + "'))");
    wait_until_settled();
    return helper;
}

} // namespace

// Writes within one tick of the file clock leave every time stamp as it was:
// a file is only kept once it has settled, so each of them is seen.
TEST(KeptChunks, RewritesFasterThanTheFileClockAreSeen)
{
    Plugin &p = Plugin::get();
    harness::TempDir dir;
    const std::string helper = settled_helper(dir, "same-size.lua", "return 'A'");
    EXPECT_EQ(p.request().log, "A\n");
    EXPECT_EQ(p.request().log, "A\n");
    for (int i = 0; i < 40; ++i) {
        std::string v(1, static_cast<char>('B' + i % 20));
        write(helper, "return '" + v + "'");
        EXPECT_EQ(p.request().log, v + "\n") << i;
    }
}

// A file that does not compile is never kept: its error is logged on every
// request until it is mended.
TEST(KeptChunks, AFileThatFailsToCompileIsLoggedEveryTime)
{
    Plugin &p = Plugin::get();
    harness::TempDir dir;
    const std::string helper = settled_helper(dir, "broken.lua", "local = 1");
    for (int i = 0; i < 3; ++i) {
        std::string log = p.request().log;
        EXPECT_NE(log.find("broken.lua:1: <name> expected near '='"), std::string::npos) << i << ": " << log;
    }
    write(helper, "return 'mended'");
    EXPECT_EQ(p.request().log, "mended\n");
}

// Threads running requests that load the same kept files while the files
// are replaced: each request sees each file whole, in its old version until
// it is replaced and in its new one after, and the cache holds up under
// ThreadSanitizer.
TEST(ConcurrencyKeptChunks, ThreadsShareKeptFilesWhileTheyChange)
{
    Plugin &p = Plugin::get();
    harness::TempDir dir;
    constexpr int helpers = 4, threads = 4;
    auto helper = [&](int h) { return dir.file("h" + std::to_string(h) + ".lua"); };
    for (int h = 0; h < helpers; ++h)
        write(helper(h), "return 'old'");
    std::string script = "local seen = {}\n";
    for (int h = 0; h < helpers; ++h)
        script += "seen[#seen + 1] = dofile('" + helper(h) + "')\n";
    script += "local f = io.open(REQUEST.path, 'a') f:write(table.concat(seen, ' '), '\\n') f:close()\n";
    p.write_script(script);
    wait_until_settled();

    auto handler = TK_SYM(handler);
    std::atomic<bool> stop{false};
    std::vector<std::string> outputs;
    for (int t = 0; t < threads; ++t)
        outputs.push_back(dir.file("out" + std::to_string(t)));
    std::string log = harness::capture_stdout([&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                while (!stop)
                    handler(-1, "GET", outputs[static_cast<size_t>(t)].c_str(), nullptr);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        for (int h = 0; h < helpers; ++h) {
            write(helper(h) + ".new", "return 'new'");
            rename((helper(h) + ".new").c_str(), helper(h).c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop = true;
        for (auto &th : pool)
            th.join();
    });
    EXPECT_EQ(log, "");
    for (const std::string &out : outputs) {
        std::istringstream lines(harness::read_file(out));
        std::string line, last;
        std::vector<bool> replaced(helpers, false);
        int count = 0;
        while (std::getline(lines, line)) {
            ++count;
            last = line;
            std::istringstream words(line);
            std::string word;
            for (int h = 0; h < helpers; ++h) {
                ASSERT_TRUE(words >> word) << line;
                ASSERT_TRUE(word == "old" || word == "new") << line;
                EXPECT_FALSE(replaced[static_cast<size_t>(h)] && word == "old") << "back to the old version: " << line;
                replaced[static_cast<size_t>(h)] = replaced[static_cast<size_t>(h)] || word == "new";
            }
        }
        EXPECT_GT(count, 0);
        EXPECT_EQ(last, "new new new new");
    }
}

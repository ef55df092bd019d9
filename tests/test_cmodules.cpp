// Lua C modules from Debian (lua-cjson, lua-filesystem, lua-sql-sqlite3)
// required by real scripts through the built plugin, which the test opens
// with RTLD_LOCAL as tarn does; the libraries stay loaded once opened; the
// searchers' and package.loadlib's error texts are the interpreter's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "harness.h"

struct lua_State;

using harness::Plugin;

namespace {

const std::string module_dir = "/usr/lib/x86_64-linux-gnu/lua/5.3";

std::string run_log(const std::string &script) { return Plugin::get().run(script).log; }

// Whether the process has the library mapped.
bool mapped(const std::string &path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::string real = std::filesystem::canonical(path).string();
    while (std::getline(maps, line))
        if (line.find(real) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(CModules, EachDebianModuleLoadsAndWorks)
{
    harness::TempDir dir;
    std::string script = R"lua(
local cjson = require "cjson"
local doc = cjson.decode('{"name": "tarn", "list": [1, 2, 3]}')
print(doc.name, #doc.list, cjson.encode({ok = true}))

local lfs = require "lfs"
local base = ")lua" + dir.path +
                         R"lua("
assert(lfs.mkdir(base .. "/made"))
local names = {}
for name in lfs.dir(base) do if name ~= "." and name ~= ".." then names[#names + 1] = name end end
print(lfs.attributes(base .. "/made", "mode"), table.concat(names, ","))

local driver = require "luasql.sqlite3"
local env = driver.sqlite3()
local con = assert(env:connect(base .. "/data.db"))
assert(con:execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)"))
assert(con:execute("INSERT INTO notes (text) VALUES ('first'), ('second')"))
local cur = con:execute("SELECT id, text FROM notes ORDER BY id")
local row = cur:fetch({}, "a")
local rows = {}
while row do rows[#rows + 1] = row.id .. "=" .. row.text; row = cur:fetch(row, "a") end
cur:close()
con:close()
env:close()
print(table.concat(rows, " "))
)lua";
    EXPECT_EQ(run_log(script), "tarn\t3\t{\"ok\":true}\ndirectory\tmade\n1=first 2=second\n");
    // The next request finds the same libraries: a module's opener runs
    // again in the new state, and what it left open is closed with it.
    EXPECT_EQ(run_log(script.substr(0, script.find("local lfs"))), "tarn\t3\t{\"ok\":true}\n");
}

TEST(CModules, LibrariesStayLoadedAfterTheirState)
{
    EXPECT_EQ(run_log("require 'cjson'; require 'lfs'; print(package.loaded.cjson ~= nil)"), "true\n");
    // The interpreter's own searcher would have closed both with the state.
    EXPECT_TRUE(mapped(module_dir + "/cjson.so"));
    EXPECT_TRUE(mapped(module_dir + "/lfs.so"));
}

// What a script returns (as text) in a plain interpreter state with the
// interpreter's own searchers: the same library the plugin uses, opened
// here by its name.
std::string stock_result(const std::string &script)
{
    harness::library();
    void *lua = dlopen("liblua5.3.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!lua)
        throw std::runtime_error("liblua5.3.so.0 is not loaded");
    auto fn = [&](const char *name) {
        void *p = dlsym(lua, name);
        if (!p)
            throw std::runtime_error(std::string("no ") + name);
        return p;
    };
    auto newstate = reinterpret_cast<lua_State *(*)()>(fn("luaL_newstate"));
    auto openlibs = reinterpret_cast<void (*)(lua_State *)>(fn("luaL_openlibs"));
    auto loadstring = reinterpret_cast<int (*)(lua_State *, const char *)>(fn("luaL_loadstring"));
    auto pcall = reinterpret_cast<int (*)(lua_State *, int, int, int, intptr_t, void *)>(fn("lua_pcallk"));
    auto tolstring = reinterpret_cast<const char *(*)(lua_State *, int, size_t *)>(fn("lua_tolstring"));
    auto close = reinterpret_cast<void (*)(lua_State *)>(fn("lua_close"));
    lua_State *L = newstate();
    openlibs(L);
    std::string out = "(did not run)";
    if (loadstring(L, script.c_str()) == 0 && pcall(L, 0, 1, 0, 0, nullptr) == 0 && tolstring(L, -1, nullptr))
        out = tolstring(L, -1, nullptr);
    close(L);
    dlclose(lua);
    return out;
}

TEST(CModules, SearchAndLoadErrorsReadAsTheInterpreterWritesThem)
{
    harness::TempDir dir;
    harness::write_file(dir.file("broken.so"), "not a library");
    std::filesystem::copy_file(module_dir + "/lfs.so", dir.file("other.so"));
    std::filesystem::copy_file(module_dir + "/lfs.so", dir.file("v2-lfs.so"));
    const std::string d = dir.path;
    std::string cpath = "package.cpath = '" + d + "/?.so;" + d + "/?/x.so'\n";
    const std::string calls[] = {
        "pcall(require, 'none')",
        "pcall(require, 'none.part')",
        "pcall(require, 'broken')",
        "pcall(require, 'other')",
        "pcall(require, 'other.part')",
        "pcall(require, 'broken.part')",
        "package.loadlib('" + d + "/broken.so', 'luaopen_x')",
        "package.loadlib('" + d + "/other.so', 'luaopen_none')",
        "package.loadlib('/nonexistent/x.so', '*')",
    };
    for (const std::string &call : calls) {
        std::string body = cpath + "local r = table.pack(" + call +
                           ")\n"
                           "for i = 1, r.n do r[i] = tostring(r[i]) end\n"
                           "return table.concat(r, '|', 1, r.n)\n";
        std::string stock = stock_result(body);
        EXPECT_NE(stock, "(did not run)") << call;
        EXPECT_EQ(run_log(body.substr(0, body.rfind("return ")) + "print(table.concat(r, '|', 1, r.n))"), stock + "\n")
            << call;
    }
    // The texts themselves, where a reader of the log meets them.
    EXPECT_EQ(run_log(cpath + "print(select(2, pcall(require, 'other')))"),
              "error loading module 'other' from file '" + d + "/other.so':\n\t" + d +
                  "/other.so: undefined symbol: luaopen_other\n");
    std::string sub = run_log(cpath + "print(select(2, pcall(require, 'other.part')))");
    EXPECT_NE(sub.find("\n\tno module 'other.part' in file '" + d + "/other.so'"), std::string::npos) << sub;
    // A name with a '-': first luaopen_v2, then luaopen_lfs.
    EXPECT_EQ(run_log(cpath + "print(type(require('v2-lfs').dir))"), "function\n");
}

TEST(CModules, LoadlibGivesFunctionsOrTheReasonItCannot)
{
    std::string lfs = module_dir + "/lfs.so";
    std::string log = run_log("local f = package.loadlib('" + lfs +
                              "', 'luaopen_lfs')\n"
                              "print(type(f), type(f and f().attributes))\n"
                              "print(package.loadlib('" +
                              lfs +
                              "', '*'))\n"
                              "local f2, e2, where2 = package.loadlib('" +
                              lfs +
                              "', 'luaopen_none')\n"
                              "print(f2, e2, where2)\n"
                              "local f3, e3, where3 = package.loadlib('/nonexistent/x.so', 'luaopen_x')\n"
                              "print(f3, e3, where3)\n");
    EXPECT_EQ(log, "function\tfunction\ntrue\nnil\t" + lfs +
                       ": undefined symbol: luaopen_none\tinit\n"
                       "nil\t/nonexistent/x.so: cannot open shared object file: No such file or directory\topen\n");
}

// A C module's code may change the process's environment, and a state
// takes its search paths from there: once a state was handed a C
// function, the next request sees a changed variable, within the second.
TEST(CModules, AfterACModuleTheSearchPathVariablesAreReadEveryRequest)
{
    const char *name = "LUA_PATH_5_3"; // taken before LUA_PATH
    const char *before = getenv(name);
    std::string saved = before ? before : "";
    // The thread's image is kept from its second request on.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(run_log("print(package.path ~= '/elsewhere/?.lua')"), "true\n");
    EXPECT_EQ(run_log("require 'cjson'"), "");
    setenv(name, "/elsewhere/?.lua", 1);
    std::string changed = run_log("print(package.path)");
    if (before)
        setenv(name, saved.c_str(), 1);
    else
        unsetenv(name);
    EXPECT_EQ(changed, "/elsewhere/?.lua\n");
    EXPECT_NE(run_log("print(package.path)"), "/elsewhere/?.lua\n");
}

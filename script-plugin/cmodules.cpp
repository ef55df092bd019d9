// require of Lua C modules: package.cpath searched as the interpreter
// searches it, the libraries kept open once opened.
//
// The host opens the plugin with RTLD_LOCAL, so the interpreter library
// that the plugin brought in is not in the process's global scope, and a
// C module (built, as Debian builds them, to take lua_* from the process
// that loads it) fails with "undefined symbol". Before the first library
// is opened, the interpreter library is promoted to the global scope; only
// its own names become visible, none of the plugin's.
#include "cmodules-internal.h"

#include "image-internal.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// The interpreter's own codes and texts (loadlib.c), so that a script sees
// the errors it would see in any Lua 5.3.
enum status { found = 0, no_library = 1, no_function = 2 };
constexpr char opener_prefix[] = "luaopen_"; // an opener's name: this and the module's
constexpr char opener_dot[] = "_";           // what a '.' of the module's name becomes in it
constexpr char ignore_mark = '-';            // a module name's part before it is tried first

// The dynamic linker's last message, never null.
const char *linker_error()
{
    const char *e = dlerror();
    return e ? e : "unknown dynamic linker error";
}

std::mutex cache_lock;
// Opened libraries by path, and the functions found in them by path and
// name. Never closed: a function handed to one state may be called by
// another long after.
std::unordered_map<std::string, void *> libraries;
std::unordered_map<std::string, lua_CFunction> functions;
std::once_flag interpreter_promoted;

void promote_interpreter()
{
    Dl_info lua, self;
    if (!dladdr(reinterpret_cast<void *>(&lua_newstate), &lua) || !lua.dli_fname ||
        !dladdr(reinterpret_cast<void *>(&promote_interpreter), &self) ||
        (self.dli_fname && strcmp(lua.dli_fname, self.dli_fname) == 0))
        return; // the interpreter lives inside the plugin: nothing to promote
    // The reference this takes is never given back: the library is loaded
    // as long as the plugin is anyway.
    dlopen(lua.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
}

// Opens (once) the library at `path` and, unless `symbol` is "*", finds
// the function `symbol` in it. "*" opens the library into the global
// scope, as package.loadlib does. The dynamic linker's message goes to
// `error` when the result is not `found`.
status look_up(const char *path, const char *symbol, lua_CFunction *out, char *error, size_t error_size)
{
    std::call_once(interpreter_promoted, promote_interpreter);
    std::lock_guard<std::mutex> hold(cache_lock);
    try {
        std::string key = std::string(path) + '\0' + symbol;
        if (auto f = functions.find(key); f != functions.end()) {
            *out = f->second;
            return found;
        }
        void *library;
        if (auto l = libraries.find(path); l != libraries.end()) {
            library = l->second;
        } else {
            library = dlopen(path, RTLD_NOW | (strcmp(symbol, "*") == 0 ? RTLD_GLOBAL : RTLD_LOCAL));
            if (!library) {
                snprintf(error, error_size, "%s", linker_error());
                return no_library;
            }
            libraries.emplace(path, library);
        }
        if (strcmp(symbol, "*") == 0) {
            *out = nullptr;
            return found;
        }
        auto f = reinterpret_cast<lua_CFunction>(dlsym(library, symbol));
        if (!f) {
            snprintf(error, error_size, "%s", linker_error());
            return no_function;
        }
        functions.emplace(std::move(key), f);
        *out = f;
        return found;
    } catch (...) {
        snprintf(error, error_size, "not enough memory");
        return no_library;
    }
}

// loadlib.c's lookforfunc: pushes the function (or true for "*") when
// found, else the error message. A module's C code may give the state's
// objects finalizers that no watch sees, so a state that got one is
// closed with lua_close.
status look_for_function(lua_State *L, const char *path, const char *symbol)
{
    char error[512];
    lua_CFunction f = nullptr;
    status s = look_up(path, symbol, &f, error, sizeof error);
    if (s != found) {
        lua_pushstring(L, error);
        return s;
    }
    image_close_fully();
    if (f)
        lua_pushcfunction(L, f);
    else
        lua_pushboolean(L, 1);
    return s;
}

// loadlib.c's searchpath: the first readable file of the path's templates
// with '?' replaced by the name ('.' in it read as '/'), pushed; else null
// and the list of the files tried pushed.
const char *search_path(lua_State *L, const char *name, const char *templates)
{
    if (strchr(name, '.'))
        name = luaL_gsub(L, name, ".", LUA_DIRSEP);
    luaL_Buffer tried;
    luaL_buffinit(L, &tried);
    while (*templates == *LUA_PATH_SEP)
        ++templates;
    while (*templates) {
        const char *end = strchr(templates, *LUA_PATH_SEP);
        if (!end)
            end = templates + strlen(templates);
        lua_pushlstring(L, templates, static_cast<size_t>(end - templates));
        const char *file = luaL_gsub(L, lua_tostring(L, -1), LUA_PATH_MARK, name);
        lua_remove(L, -2);
        if (FILE *f = fopen(file, "r")) {
            fclose(f);
            return file;
        }
        lua_pushfstring(L, "\n\tno file '%s'", file);
        lua_remove(L, -2);
        luaL_addvalue(&tried);
        templates = end;
        while (*templates == *LUA_PATH_SEP)
            ++templates;
    }
    luaL_pushresult(&tried);
    return nullptr;
}

const char *find_file(lua_State *L, const char *name)
{
    lua_getfield(L, lua_upvalueindex(1), "cpath");
    const char *path = lua_tostring(L, -1);
    if (!path)
        luaL_error(L, "'package.%s' must be a string", "cpath");
    return search_path(L, name, path);
}

// loadlib.c's loadfunc: luaopen_ and the module name with '.' as '_';
// for a name with a '-', first the part before it, then the part after.
status load_function(lua_State *L, const char *path, const char *module)
{
    module = luaL_gsub(L, module, ".", opener_dot);
    if (const char *mark = strchr(module, ignore_mark)) {
        lua_pushlstring(L, module, static_cast<size_t>(mark - module));
        const char *open = lua_pushfstring(L, "%s%s", opener_prefix, lua_tostring(L, -1));
        status s = look_for_function(L, path, open);
        if (s != no_function)
            return s;
        module = mark + 1;
    }
    const char *open = lua_pushfstring(L, "%s%s", opener_prefix, module);
    return look_for_function(L, path, open);
}

int check_load(lua_State *L, bool loaded, const char *path)
{
    if (!loaded)
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1), path,
                          lua_tostring(L, -1));
    lua_pushstring(L, path); // the second argument of the opener
    return 2;
}

int search_c(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const char *path = find_file(L, name);
    if (!path)
        return 1; // the files tried
    return check_load(L, load_function(L, path, name) == found, path);
}

// A submodule a.b.c in the library of its root a.
int search_c_root(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const char *dot = strchr(name, '.');
    if (!dot)
        return 0;
    lua_pushlstring(L, name, static_cast<size_t>(dot - name));
    const char *path = find_file(L, lua_tostring(L, -1));
    if (!path)
        return 1;
    status s = load_function(L, path, name);
    if (s == no_function) {
        lua_pushfstring(L, "\n\tno module '%s' in file '%s'", name, path);
        return 1;
    }
    if (s != found)
        return check_load(L, false, path);
    lua_pushstring(L, path);
    return 2;
}

int load_library(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    const char *symbol = luaL_checkstring(L, 2);
    status s = look_for_function(L, path, symbol);
    if (s == found)
        return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    lua_pushstring(L, s == no_library ? "open" : "init");
    return 3;
}

} // namespace

void cmodules_install(lua_State *L)
{
    lua_getglobal(L, "package");
    int package = lua_gettop(L);
    lua_getfield(L, package, "searchers");
    lua_pushvalue(L, package);
    lua_pushcclosure(L, search_c, 1);
    lua_rawseti(L, -2, 3);
    lua_pushvalue(L, package);
    lua_pushcclosure(L, search_c_root, 1);
    lua_rawseti(L, -2, 4);
    lua_pop(L, 1);
    lua_pushcfunction(L, load_library);
    lua_setfield(L, package, "loadlib");
    lua_pop(L, 1);
}

// Entry points of the script plugin and the per-request script runner.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <lua.hpp>

#include "../plugins/internal.h"
#include "../plugins/modules.h"
#include "../plugins/plugin.h"
#include "../plugins/utils.h"
#include "arena.h"
#include "chunks-internal.h"
#include "cmodules-internal.h"
#include "image-internal.h"
#include "plugin-options-internal.h"
#include "support/ascii.h"
#include "support/html.h"
#include "support/io.h"

void (*__init__)(void) = init;

void init(void) { TK_LOG("%s \n", "INIT LUA HANDLER, DO Nothing"); }

void pexit(void) { TK_LOG("%s \n", "Exit LUA Handler"); }

namespace {

const luaL_Reg module_loaders[] = {
    {"sqlite", luaopen_sqlite},
    {"std", luaopen_standard},
    {"JSON", luaopen_json},
    {nullptr, nullptr},
};

// Sets the text of a dictionary's entry in the table at `t`; null sets nil.
void set_text(lua_State *L, int t, const dict_entry_t *e)
{
    lua_pushstring(L, static_cast<const char *>(e->value));
    lua_setfield(L, t, e->key);
}

// Pushes one new table holding the cookie set's entries in walk order:
// there every value is a text, whatever its name.
void push_cookies(lua_State *L, dict_t d)
{
    lua_createtable(L, 0, 0);
    tk::dict_each(d, [&](dict_entry_t *e) { set_text(L, -2, e); });
}

// Sets the request's header field of a host's CGI entry, if it is one, in
// the table on top: HTTP_USER_AGENT becomes user-agent. The host has
// joined repeated fields already.
void add_header(lua_State *L, const dict_entry_t *e)
{
    constexpr char prefix[] = "HTTP_";
    if (strncmp(e->key, prefix, sizeof prefix - 1) != 0 || !e->value || !e->key[sizeof prefix - 1])
        return;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (const char *c = e->key + sizeof prefix - 1; *c; ++c)
        luaL_addchar(&b, *c == '_' ? '-' : tk::ascii_lower(*c));
    luaL_pushresult(&b);
    lua_pushstring(L, static_cast<const char *>(e->value));
    lua_rawset(L, -3);
}

// Pushes the query table, holding the dictionary's entries in walk order
// (only the request's own "cookie" entry holds a nested dictionary), and
// then the headers table. Both come from one walk: walking the 1024 heads
// costs more than a small request's few entries, and each table still
// gets its keys in the order of a walk of its own.
void push_query_and_headers(lua_State *L, dict_t d)
{
    lua_createtable(L, 0, 0);
    int query = lua_gettop(L);
    lua_createtable(L, 0, 0);
    tk::dict_each(d, [&](dict_entry_t *e) {
        if (strcmp(e->key, "cookie") == 0) {
            push_cookies(L, static_cast<dict_t>(e->value));
            lua_setfield(L, query, e->key);
        } else {
            set_text(L, query, e);
        }
        add_header(L, e);
    });
}

// Sets REQUEST[field] to the text of the request's entry `key`, if any.
void set_from_request(lua_State *L, dict_t d, const char *key, const char *field)
{
    lua_pushstring(L, static_cast<const char *>(dvalue(d, key)));
    lua_setfield(L, -2, field);
}

struct request_args {
    int client;
    const char *method;
    const char *path;
    dict_t request;
};

// Opens the standard libraries and publishes modules and __api__: what
// every request's interpreter holds before its own globals. The thread's
// image keeps the result, so this runs once per thread and settings.
int open_interpreter(lua_State *L)
{
    auto *apiroot = static_cast<const char *>(lua_touserdata(L, 1));
    // Nothing built here is garbage, so collecting while building is wasted
    // work; the collector runs again, as in any fresh state, for the script.
    lua_gc(L, LUA_GCSTOP, 0);
    luaL_openlibs(L);
    cmodules_install(L);
    chunks_install(L);

    luaL_newlib(L, module_loaders);
    lua_setglobal(L, "modules");

    lua_createtable(L, 0, 0);
    lua_pushstring(L, __plugin__.name);
    lua_setfield(L, -2, "name");
    lua_pushstring(L, __plugin__.htdocs_dir);
    lua_setfield(L, -2, "root");
    lua_pushstring(L, apiroot);
    lua_setfield(L, -2, "apiroot");
    lua_setglobal(L, "__api__");

    // One table of each module, kept in the image out of the scripts'
    // reach: the names of their functions are then interned already when a
    // script's modules.std() builds its own table. What an opener leaves in
    // the registry (the marker of JSON arrays) goes again, so that a
    // script's first call makes it, as in a state that never opened it.
    lua_newtable(L);
    int before = lua_gettop(L);
    for (lua_pushnil(L); lua_next(L, LUA_REGISTRYINDEX); lua_pop(L, 1)) {
        lua_pushvalue(L, -2);
        lua_pushboolean(L, 1);
        lua_rawset(L, before);
    }
    int kept = 0;
    for (const luaL_Reg *loader = module_loaders; loader->name; ++loader, ++kept) {
        lua_pushcfunction(L, loader->func);
        lua_call(L, 0, 1);
    }
    for (lua_pushnil(L); lua_next(L, LUA_REGISTRYINDEX); lua_pop(L, 1)) {
        lua_pushvalue(L, -2);
        if (lua_rawget(L, before) == LUA_TNIL) {
            lua_pushvalue(L, -3);
            lua_pushnil(L);
            lua_rawset(L, LUA_REGISTRYINDEX); // clearing a field met is allowed while walking
        }
        lua_pop(L, 1);
    }
    lua_remove(L, before);
    return kept;
}

// Publishes REQUEST. Runs in protected mode, so that running out of memory
// here is an error that is logged rather than a panic.
int publish_request(lua_State *L)
{
    auto *args = static_cast<const request_args *>(lua_touserdata(L, 1));
    lua_createtable(L, 0, 0);
    lua_pushnumber(L, static_cast<lua_Number>(args->client));
    lua_setfield(L, -2, "id");
    lua_pushstring(L, args->method);
    lua_setfield(L, -2, "method");
    lua_pushstring(L, args->path);
    lua_setfield(L, -2, "path");
    push_query_and_headers(L, args->request);
    lua_rotate(L, -2, 1);
    lua_setfield(L, -3, "query");
    lua_setfield(L, -2, "headers");
    set_from_request(L, args->request, "REMOTE_ADDR", "remote_addr");
    set_from_request(L, args->request, "REMOTE_PORT", "remote_port");
    lua_setglobal(L, "REQUEST");
    lua_gc(L, LUA_GCRESTART, 0);
    return 0;
}

// Logs the error value on top of the stack. The line has no line break.
void log_error(lua_State *L)
{
    const char *message = lua_tostring(L, -1);
    if (message)
        TK_LOG("cannot run apis. file: %s", message);
    else
        TK_LOG("cannot run apis. file: (error object is a %s value)", luaL_typename(L, -1));
}

// The message handler of the development mode: the error with a
// traceback of where it was raised, as the stand-alone interpreter shows.
int traceback(lua_State *L)
{
    const char *message = lua_tostring(L, 1);
    if (!message) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
            message = lua_tostring(L, -1);
        else
            message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, message, 1);
    return 1;
}

// The error page of the development mode, escaped: whatever the error
// says, it cannot add markup. A message beyond 64 KiB is cut.
std::string error_page(std::string_view error, std::string_view method, std::string_view uri)
{
    constexpr size_t most = 64 * 1024;
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>500 Internal Server "
                       "Error</title></head>\n<body><h1>500 Internal Server Error</h1>\n<p>";
    auto add = [&](const char *piece, size_t n) { page.append(piece, n); };
    tk::escape_html(method, add);
    page += ' ';
    tk::escape_html(uri, add);
    page += "</p>\n<pre>";
    tk::escape_html(error.substr(0, most), add);
    if (error.size() > most)
        page += "\n...";
    page += "</pre>\n</body></html>\n";
    return page;
}

// What the development mode needs to report a failure: the request, and
// how much the thread had sent when the script started.
struct failure_report {
    int client;
    const char *method;
    const char *path;
    dict_t request;
    uint64_t sent_before;
};

// Logs the error on top of the stack with its request, and answers 500
// with the error page when the script has sent nothing (a WebSocket
// connection has its answer already). The request's URI is the host's
// REQUEST_URI, else the path the plugin was given.
void report_failure(lua_State *L, const failure_report &r)
{
    const char *uri = static_cast<const char *>(dvalue(r.request, "REQUEST_URI"));
    if (!uri)
        uri = r.path;
    try {
        const char *message = lua_tostring(L, -1);
        std::string error = message ? message : std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
        TK_LOG("cannot run apis. file: %s\nrequest: %s %s\n", error.c_str(), r.method, uri);
        if (ws_enable(r.request) || tk::bytes_sent_by_thread() != r.sent_before)
            return;
        std::string page = error_page(error, r.method, uri);
        http_field_t fields[] = {{"Cache-Control", "no-store"}, {"Content-Type", "text/html; charset=utf-8"}};
        if (status_head(r.client, 500, fields, 2) == 1)
            tk::send_all(r.client, page.data(), page.size());
    } catch (...) { // no memory for the page: the host answers 500 itself
        log_error(L);
        printf("\n");
    }
}

// Every request's state draws on the thread's arena: a state with all
// standard libraries is a few hundred small blocks that die together, and
// handing them back whole costs far less than freeing them one by one.
struct state_closer {
    void operator()(lua_State *L) const { image_close(L); }
};
using state_ptr = std::unique_ptr<lua_State, state_closer>;

// The configuration folder and its api.lua, as __s("%s/%s") names them
// (a null setting reads "(null)"), made in buffers that the thread keeps:
// formatting and allocating both texts anew took 0.2 of the 8 µs that
// `handler` spends on a hello script.
struct script_paths {
    std::string dir, script;

    bool make() noexcept
    {
        auto text = [](const char *s) { return s ? s : "(null)"; };
        try {
            dir.assign(text(__plugin__.config_base)).append(1, '/').append(text(__plugin__.name));
            script.assign(dir).append("/api.lua");
            return true;
        } catch (...) {
            return false;
        }
    }
};

thread_local script_paths paths;

} // namespace

void handler(int client, const char *method, const char *path, dict_t request)
{
    // The folder as config_dir() names it. config_dir() makes sure of it
    // with a stat of its own; the stat of api.lua tells as much whenever the
    // script is there, so the folder is only made sure of when it is not.
    if (!paths.make()) {
        TK_LOG("cannot create an interpreter state\n");
        return;
    }
    const char *dir = paths.dir.c_str(), *script = paths.script.c_str();
    struct stat seen;
    bool found = stat(script, &seen) == 0;
    if (!found)
        tk::release(config_dir());

    lua_State *L = nullptr;
    int status =
        image_state(&L, open_interpreter, const_cast<char *>(dir), {__plugin__.name, __plugin__.htdocs_dir, dir});
    state_ptr state(L);
    if (!L) {
        TK_LOG("cannot create an interpreter state\n");
        return;
    }

    request_args args{client, method, path, request};
    bool dev = tk::options::dev();
    failure_report report{client, method, path, request, tk::bytes_sent_by_thread()};
    auto fail = [&] {
        if (dev)
            report_failure(L, report);
        else
            log_error(L);
    };
    if (status != LUA_OK) {
        fail();
        return;
    }
    lua_pushcfunction(L, publish_request);
    lua_pushlightuserdata(L, &args);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        fail();
        return;
    }

    if (found && S_ISDIR(seen.st_mode))
        return; // api.lua is a directory: nothing to run, nothing to log

    int message_handler = 0;
    if (dev) {
        lua_pushcfunction(L, traceback);
        message_handler = lua_gettop(L);
    }
    if (chunks_loadfile_seen(L, script, found ? &seen : nullptr) != LUA_OK ||
        lua_pcall(L, 0, 0, message_handler) != LUA_OK)
        fail();
}

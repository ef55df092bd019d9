// sql.open(name [, options]) and the database handle it gives: statements
// with parameters bound from the arguments, rows with typed columns,
// transactions, and a connection that belongs to the handle's request.
//
// A handle is a full userdata that owns its connection. Closing it, or the
// end of the request (the interpreter is closed and collects it), hands the
// connection back to the thread's pool. Every method checks all of its
// arguments before it uses the connection; what a raise in the middle of a
// method leaves behind (a memory error while rows are pushed) is still
// owned by the handle, whose next call or close ends it.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <lua.hpp>

#include "db-backend-internal.h"
#include "db-handle-internal.h"
#include "json-codec-internal.h"
#include "lua-args-internal.h"

namespace {

namespace db = tk::db;

constexpr const char *handle_type = "database handle";

// Longest a statement may wait for another writer, in milliseconds.
constexpr lua_Integer max_timeout_ms = 600000;

struct handle {
    std::unique_ptr<db::connection> c;
    std::vector<db::value> params; // the current call's values, kept for the next
    int depth = 0;                 // transactions open on it
};

handle *check_handle(lua_State *L) { return static_cast<handle *>(luaL_checkudata(L, 1, handle_type)); }

int fail(lua_State *L, const char *message)
{
    lua_pushnil(L);
    lua_pushstring(L, message);
    return 2;
}

int closed(lua_State *L) { return fail(L, "database handle is closed"); }

// The connection's message; it stays owned by the connection.
int failed(lua_State *L, handle *h) { return fail(L, h->c->error()); }

// Raises for an argument from `first` on that has no SQL value.
void check_params(lua_State *L, int first)
{
    for (int i = first; i <= lua_gettop(L); ++i) {
        int t = lua_type(L, i);
        if (t == LUA_TNIL || t == LUA_TBOOLEAN || t == LUA_TNUMBER || t == LUA_TSTRING ||
            (t == LUA_TLIGHTUSERDATA && lua_touserdata(L, i) == nullptr))
            continue;
        luaL_argerror(L, i, lua_pushfstring(L, "cannot bind a %s", luaL_typename(L, i)));
    }
}

// The checked arguments from `first` on as parameter values; false when
// there is no memory for them. Texts stay on the stack, so the values may
// point into them for the whole call.
bool gather_params(lua_State *L, handle *h, int first) noexcept
{
    try {
        h->params.clear();
        for (int i = first; i <= lua_gettop(L); ++i) {
            db::value v;
            switch (lua_type(L, i)) {
            case LUA_TBOOLEAN:
                v.kind = db::value::integer;
                v.i = lua_toboolean(L, i);
                v.boolean = true;
                break;
            case LUA_TNUMBER:
                if (lua_isinteger(L, i)) {
                    v.kind = db::value::integer;
                    v.i = lua_tointeger(L, i);
                } else {
                    v.kind = db::value::real;
                    v.d = lua_tonumber(L, i);
                }
                break;
            case LUA_TSTRING:
                v.kind = db::value::text;
                v.s = lua_tolstring(L, i, &v.n);
                break;
            default: // nil and JSON.null
                break;
            }
            h->params.push_back(v);
        }
        return true;
    } catch (...) {
        return false;
    }
}

void push_value(lua_State *L, const db::value &v)
{
    switch (v.kind) {
    case db::value::integer:
        lua_pushinteger(L, v.i);
        break;
    case db::value::real:
        lua_pushnumber(L, v.d);
        break;
    case db::value::text:
    case db::value::blob:
        lua_pushlstring(L, v.s, v.n);
        break;
    case db::value::null:
        lua_pushlightuserdata(L, nullptr); // JSON.null
        break;
    }
}

// Checks the handle, the statement text and its values, and runs the
// statement to its first row. Returns the handle, or null after pushing
// nil and a message.
handle *start(lua_State *L, db::step &first)
{
    handle *h = check_handle(L);
    size_t n;
    const char *sql = luaL_checklstring(L, 2, &n);
    check_params(L, 3);
    if (!h->c) {
        closed(L);
        return nullptr;
    }
    if (!gather_params(L, h, 3)) {
        fail(L, "not enough memory");
        return nullptr;
    }
    first = h->c->execute({sql, n}, {h->params.data(), h->params.size()});
    if (first == db::step::error) {
        failed(L, h);
        return nullptr;
    }
    return h;
}

// db:exec(sql, ...): the count of rows the statement changed.
int l_exec(lua_State *L)
{
    db::step r;
    handle *h = start(L, r);
    if (!h)
        return 2;
    while (r == db::step::row)
        r = h->c->next();
    if (r == db::step::error)
        return failed(L, h);
    lua_pushinteger(L, h->c->changes());
    return 1;
}

// Pushes the current row as a table of column name to value; the names
// stand at `names` + 0 ... Of two columns of one name the first wins, as in
// the sqlite module's select.
void push_row(lua_State *L, handle *h, int names, int columns)
{
    lua_createtable(L, 0, columns);
    for (int i = columns - 1; i >= 0; --i) {
        lua_pushvalue(L, names + i);
        push_value(L, h->c->column(i));
        lua_rawset(L, -3);
    }
}

// Pushes the names of the statement's columns; false when they do not fit
// on the stack.
bool push_names(lua_State *L, handle *h, int columns)
{
    if (!lua_checkstack(L, columns + 8))
        return false;
    for (int i = 0; i < columns; ++i) {
        std::string_view name = h->c->column_name(i);
        lua_pushlstring(L, name.data(), name.size());
    }
    return true;
}

// db:rows(sql, ...): every row, as an array from 1.
int l_rows(lua_State *L)
{
    db::step r;
    handle *h = start(L, r);
    if (!h)
        return 2;
    const int columns = h->c->columns();
    const int names = lua_gettop(L) + 1;
    if (!push_names(L, h, columns)) {
        h->c->finish();
        return fail(L, "too many columns");
    }
    lua_createtable(L, 0, 0);
    const int result = lua_gettop(L);
    tk::json_mark_array(L, result); // an empty result encodes as []
    for (lua_Integer count = 1; r == db::step::row; ++count) {
        push_row(L, h, names, columns);
        lua_rawseti(L, result, count);
        r = h->c->next();
    }
    if (r == db::step::error)
        return failed(L, h);
    return 1;
}

// db:row(sql, ...): the first row, or nil when there is none.
int l_row(lua_State *L)
{
    db::step r;
    handle *h = start(L, r);
    if (!h)
        return 2;
    if (r != db::step::row) {
        lua_pushnil(L);
        return 1;
    }
    const int columns = h->c->columns();
    const int names = lua_gettop(L) + 1;
    if (!push_names(L, h, columns)) {
        h->c->finish();
        return fail(L, "too many columns");
    }
    push_row(L, h, names, columns);
    h->c->finish();
    return 1;
}

// db:last_insert_id(): the key of the last row inserted through the handle.
int l_last_insert_id(lua_State *L)
{
    handle *h = check_handle(L);
    if (!h->c)
        return closed(L);
    lua_pushinteger(L, h->c->last_insert_id());
    return 1;
}

// db:transaction(f): runs f(db) inside a transaction (a savepoint when one
// is open already). Commits when f returns and gives true followed by f's
// results; rolls back and raises f's error again when f raises; nil and a
// message when the transaction cannot begin or commit.
int l_transaction(lua_State *L)
{
    handle *h = check_handle(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    if (!h->c)
        return closed(L);
    const int depth = h->depth;
    if (!h->c->begin(depth))
        return failed(L, h);
    h->depth = depth + 1;
    lua_settop(L, 2);
    lua_pushvalue(L, 1);
    const int status = lua_pcall(L, 1, LUA_MULTRET, 0);
    h->depth = depth;
    if (status != LUA_OK) {
        if (h->c)
            h->c->rollback(depth);
        return lua_error(L);
    }
    if (!h->c)
        return fail(L, "database handle was closed inside the transaction");
    if (!h->c->commit(depth)) {
        lua_pushnil(L);
        lua_pushstring(L, h->c->error());
        h->c->rollback(depth);
        return 2;
    }
    lua_pushboolean(L, 1);
    lua_insert(L, 2);
    return lua_gettop(L) - 1;
}

// db:engine(): "sqlite" or "postgresql", the engine behind the handle's
// name, for the statements that differ between them.
int l_engine(lua_State *L)
{
    handle *h = check_handle(L);
    if (!h->c)
        return closed(L);
    lua_pushstring(L, h->c->engine());
    return 1;
}

void release(handle *h)
{
    db::release_connection(std::move(h->c));
    h->depth = 0;
}

// db:close(): hands the connection back; later calls give nil and a
// message. Closing again does nothing.
int l_close(lua_State *L)
{
    release(check_handle(L));
    lua_pushboolean(L, 1);
    return 1;
}

// The handle is never destroyed as a C++ object: once collected it holds
// nothing, and the interpreter frees its memory.
int l_gc(lua_State *L)
{
    handle *h = check_handle(L);
    release(h);
    std::vector<db::value>().swap(h->params);
    return 0;
}

int l_tostring(lua_State *L)
{
    handle *h = check_handle(L);
    lua_pushfstring(L, "%s (%s)", handle_type, h->c ? "open" : "closed");
    return 1;
}

const luaL_Reg methods[] = {
    {"exec", l_exec},
    {"rows", l_rows},
    {"row", l_row},
    {"last_insert_id", l_last_insert_id},
    {"transaction", l_transaction},
    {"close", l_close},
    {"engine", l_engine},
    {nullptr, nullptr},
};

const luaL_Reg metamethods[] = {
    {"__gc", l_gc},
    {"__tostring", l_tostring},
    {nullptr, nullptr},
};

// Pushes the handles' metatable, made on first use in a state.
void push_metatable(lua_State *L)
{
    if (!luaL_newmetatable(L, handle_type))
        return;
    luaL_setfuncs(L, metamethods, 0);
    luaL_newlib(L, methods);
    lua_setfield(L, -2, "__index");
}

int timeout_option(lua_State *L, int arg)
{
    if (lua_isnoneornil(L, arg))
        return db::default_busy_ms;
    luaL_checktype(L, arg, LUA_TTABLE);
    tk::check_option_names(L, arg, {"timeout"});
    if (lua_getfield(L, arg, "timeout") == LUA_TNIL) {
        lua_pop(L, 1);
        return db::default_busy_ms;
    }
    int isnum = 0;
    lua_Integer ms = lua_tointegerx(L, -1, &isnum);
    if (!isnum || ms < 0 || ms > max_timeout_ms)
        luaL_error(L, "timeout must be a count of milliseconds from 0 to %d", static_cast<int>(max_timeout_ms));
    lua_pop(L, 1);
    return static_cast<int>(ms);
}

} // namespace

int tk::db_open(lua_State *L)
{
    size_t n;
    const char *name = luaL_checklstring(L, 1, &n);
    const int busy_ms = timeout_option(L, 2);
    push_metatable(L);
    auto *h = new (lua_newuserdata(L, sizeof(handle))) handle();
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    // The message is copied out of the std::string before anything that can
    // raise.
    char message[256] = "";
    {
        std::string error;
        h->c = db::open_connection({name, n}, busy_ms, error);
        if (!h->c)
            snprintf(message, sizeof message, "%s", error.c_str());
    }
    if (!h->c)
        return fail(L, message);
    return 1;
}

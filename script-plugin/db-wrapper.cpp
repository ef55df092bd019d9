// The sqlite script module: one database connection at a time, shared by
// every request of the process, with statements, selects into tables, the
// table test and the last inserted rowid.
//
// The host runs requests on many threads, and all of them share `db`. Each
// function holds db_lock for the whole of its use of `db`, so a getdb or
// dbclose of one request can never close the connection under another, and
// no two requests use the connection at the same moment. Arguments are
// read before the lock is taken and results pushed after it is released:
// see HACKING.md, Bindings.
#include <sqlite3.h>

#include <cstdint>
#include <mutex>

#include <lua.hpp>

#include "../plugins/dbhelper.h"
#include "../plugins/modules.h"
#include "../plugins/plugin.h"
#include "db-handle-internal.h"

sqlite3 *db = nullptr;

namespace {

std::mutex db_lock;

// Other processes, or native callers with their own connections, may hold
// the database file; a statement then waits this long for their locks
// instead of failing at once with "database is locked".
constexpr int busy_wait_ms = 5000;

// getdb(name): closes the current connection, opens {db_prefix}{name}.db;
// 1 when open, 0 when not (and then no connection is left).
int l_getdb(lua_State *L)
{
    const char *name = luaL_checklstring(L, 1, nullptr);
    bool open;
    {
        std::lock_guard<std::mutex> hold(db_lock);
        dbclose(db);
        db = __getdb(name);
        if (db)
            sqlite3_busy_timeout(db, busy_wait_ms);
        open = db != nullptr;
    }
    lua_pushnumber(L, open ? 1 : 0);
    return 1;
}

// dbclose(): closes the current connection, if any; no result.
int l_db_close(lua_State *)
{
    std::lock_guard<std::mutex> hold(db_lock);
    dbclose(db);
    db = nullptr;
    return 0;
}

// Runs `use` on the connection with the text argument at 1 and pushes its
// result as a number; 0 without connection.
int with_connection(lua_State *L, int (*use)(sqlite3 *, const char *))
{
    const char *text = luaL_checklstring(L, 1, nullptr);
    int result = 0;
    {
        std::lock_guard<std::mutex> hold(db_lock);
        if (db)
            result = use(db, text);
    }
    lua_pushnumber(L, result);
    return 1;
}

int run_statements(sqlite3 *connection, const char *sql) { return dbquery(connection, sql, nullptr); }

// query(sql): 1 when the statements ran, 0 when not or without connection.
int l_db_query(lua_State *L) { return with_connection(L, run_statements); }

// lastInsertID(): the connection's last rowid cut to 32 bits signed; 0
// without connection.
int l_db_lastid(lua_State *L)
{
    int32_t id = 0;
    {
        std::lock_guard<std::mutex> hold(db_lock);
        if (db)
            id = static_cast<int32_t>(sqlite3_last_insert_rowid(db));
    }
    lua_pushnumber(L, id);
    return 1;
}

// Protected part of select: converts the records (a light userdata at 1)
// into the result table, rows under 0, 1, 2 ... and every column a string.
// It runs under lua_pcall so that a memory error while pushing comes back
// to l_db_select, which still owns the records and must release them.
int push_rows(lua_State *L)
{
    const auto *records = static_cast<const db_record_t *>(lua_touserdata(L, 1));
    lua_createtable(L, 0, 0);
    lua_Number row = 0;
    for (; records; records = records->next) {
        if (!records->fields)
            continue; // the placeholder of an empty result
        lua_pushnumber(L, row);
        lua_createtable(L, 0, 0);
        for (const db_field_t *f = records->fields; f; f = f->next) {
            if (!f->name)
                continue; // the empty end field
            lua_pushstring(L, f->name);
            lua_pushstring(L, f->value);
            lua_settable(L, -3);
        }
        lua_settable(L, -3);
        row += 1;
    }
    return 1;
}

// select(table, condition): a table of rows; empty without connection.
// The condition goes in through "%s", so a percent sign reaches SQLite.
int l_db_select(lua_State *L)
{
    const char *table = luaL_checklstring(L, 1, nullptr);
    const char *condition = luaL_checklstring(L, 2, nullptr);
    lua_pushcfunction(L, push_rows); // a light C function: no allocation
    db_record_t *records = nullptr;
    {
        std::lock_guard<std::mutex> hold(db_lock);
        if (db)
            records = dbselect(db, table, "%s", condition);
    }
    lua_pushlightuserdata(L, records);
    int status = lua_pcall(L, 1, 1, 0);
    free_records(records);
    if (status != LUA_OK)
        return lua_error(L); // the records are released; raise again
    return 1;
}

// hasTable(name): 1 when the table exists, else 0 (also without connection).
int l_hastable(lua_State *L) { return with_connection(L, hastable); }

const luaL_Reg sqlite[] = {
    {"getdb", l_getdb},      {"dbclose", l_db_close},  {"query", l_db_query}, {"lastInsertID", l_db_lastid},
    {"select", l_db_select}, {"hasTable", l_hastable}, {"open", tk::db_open}, {nullptr, nullptr},
};

} // namespace

int luaopen_sqlite(lua_State *L)
{
    luaL_newlib(L, sqlite);
    return 1;
}

/* Script modules of the plugin: their openers, the conversion of a script
 * table into a dictionary, and the sqlite module's shared connection. */
#ifndef TK_MODULES_H
#define TK_MODULES_H

#include "dictionary.h"
#include "export.h"

TK_BEGIN_C

typedef struct lua_State lua_State;
typedef struct sqlite3 sqlite3;

/* Each opener pushes a new module table and returns 1. */
TK_EXPORT int luaopen_standard(lua_State *L);
TK_EXPORT int luaopen_json(lua_State *L);
TK_EXPORT int luaopen_sqlite(lua_State *L);

/* Converts the table at stack position `index` into a new dictionary of
 * text copies and nested dictionaries; the stack is left as found. A table
 * already being converted further up the same path, or one nested deeper
 * than the depth limit, becomes an empty nested dictionary. Release the
 * result with iterate_lua_table_free(). */
TK_EXPORT dict_t iterate_lua_table(lua_State *L, int index);

/* Releases a dictionary made by iterate_lua_table together with its key
 * copies, value copies and nested dictionaries. Null is ignored. */
TK_EXPORT void iterate_lua_table_free(dict_t d);

/* The sqlite module's current connection, shared by all requests; null
 * when none is open. */
TK_EXPORT extern sqlite3 *db;

TK_END_C

#endif

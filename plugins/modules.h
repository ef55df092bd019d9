/* Script modules of the plugin: their openers, the conversion of a script
 * table into a dictionary, and the sqlite module's shared connection. */
#ifndef TK_MODULES_H
#define TK_MODULES_H

#include "dictionary.h"
#include "export.h"

TK_BEGIN_C

typedef struct lua_State lua_State;
typedef struct sqlite3 sqlite3;

/* The openers behind modules.std, modules.JSON and modules.sqlite. Each
 * pushes a new module table of its functions and returns 1; every call
 * builds a new table. Each raises an error when the interpreter's version
 * or number sizes differ from the ones the plugin was built for. */
/* std: response heads and bodies, cookies, encodings, files, utilities,
 * helpers, the WebSocket entries and the UTF-8 check, 44 functions. */
TK_EXPORT int luaopen_standard(lua_State *L);
/* JSON: decodeString and decodeFile. */
TK_EXPORT int luaopen_json(lua_State *L);
/* sqlite: getdb, dbclose, query, lastInsertID, select and hasTable; every
 * table shares the one connection `db`. */
TK_EXPORT int luaopen_sqlite(lua_State *L);

/* Converts the table at stack position `index` (a negative position counts
 * from the top) into a new dictionary: keys are the texts of string and
 * number keys (other keys are skipped), values are own copies of the
 * values' texts up to their first zero byte, or nested dictionaries for
 * table values (values without a text are skipped). The first 200 levels,
 * the table itself being the first, are converted; a table below them, one
 * already being converted further up the same path, or one for which the
 * stack cannot grow becomes an empty nested dictionary. The stack is left
 * as found and no error is raised. Null when the value at `index` is not a
 * table or memory runs out. Release the result with
 * iterate_lua_table_free(). */
TK_EXPORT dict_t iterate_lua_table(lua_State *L, int index);

/* Releases a dictionary made by iterate_lua_table (or the plugin's cookie
 * variant) with its key copies, value copies and nested dictionaries.
 * Entries may have been removed with dremove() meanwhile; their values are
 * released all the same. Null is ignored. */
TK_EXPORT void iterate_lua_table_free(dict_t d);

/* The sqlite module's current connection, shared by all requests; null
 * when none is open. */
TK_EXPORT extern sqlite3 *db;

TK_END_C

#endif

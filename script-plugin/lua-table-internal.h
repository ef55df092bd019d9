// The table conversion behind iterate_lua_table, with a variant for the
// cookie writer. Internal to the plugin.
#ifndef TK_LUA_TABLE_INTERNAL_H
#define TK_LUA_TABLE_INTERNAL_H

#include <lua.hpp>

#include "../plugins/dictionary.h"

namespace tk {

// Converts the table at `index` as iterate_lua_table does, but leaves out
// every entry whose value is a table, so that all values are texts (what a
// cookie writer can print). Null when the value at `index` is not a table or
// the conversion runs out of memory. Release it with iterate_lua_table_free().
dict_t lua_table_texts(lua_State *L, int index);

} // namespace tk

#endif

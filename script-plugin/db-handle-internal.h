// The sqlite module's handle entry. Internal to the plugin.
#pragma once

struct lua_State;

namespace tk {

// sql.open(name [, options]): a handle on the database of `name` for this
// request alone, or nil and a message.
int db_open(lua_State *L);

} // namespace tk

// The JSON module's encoder and strict decoder, beside the tokenizer-based
// decodeString and decodeFile. Internal to the plugin.
#pragma once

struct lua_State;

namespace tk {

// Adds encode, decode, array and null to the module table on top of the
// stack. Every module table of a state shares one array marker (a metatable
// kept in the registry), and null is the light userdata NULL, so values made
// by one table are understood by every other and by the sqlite handles.
void json_codec_register(lua_State *L);

// Marks the table at `index` as an array for JSON.encode (as JSON.array
// does), so that it is written as [] also when empty. Creates the marker
// when no JSON module table has been made in this state yet.
void json_mark_array(lua_State *L, int index);

// Default and largest nesting depth that encode and decode accept: a text or
// a value with more containers inside one another is refused.
constexpr int json_default_depth = 1000;
constexpr int json_max_depth = 100000;

} // namespace tk

// Compiled chunks kept while their file is unchanged. Not exported: the
// request handler's own machinery.
#ifndef TK_CHUNKS_INTERNAL_H
#define TK_CHUNKS_INTERNAL_H

#include <sys/stat.h>

#include <lua.hpp>

/* Loads the file `path` as luaL_loadfilex(L, path, mode) does: the same
 * status, the same function or error message left on the stack, the same
 * chunk name, line information and messages. The compiled form of a text
 * file is kept in memory, shared by all threads, and a later load of the
 * same path whose file has kept its identity (device, inode, size,
 * modification and change times) takes it from there instead of compiling
 * it again. The identity is looked up on every call, so any change to the
 * file is seen by the next load. What is kept is only ever what this
 * process compiled itself: a file holding a compiled chunk, standard input
 * (a null path), anything that is not a regular file and a mode without
 * 't' are loaded by luaL_loadfilex itself, every time. A file that fails
 * to compile is not kept. Raises only where luaL_loadfilex does (memory
 * running out while its message is made). */
int chunks_loadfile(lua_State *L, const char *path, const char *mode);

/* chunks_loadfile() with no mode for a caller that has just examined `path`
 * with stat(): `seen` is what it gave, or null when it failed. Saves the
 * lookup's own stat. */
int chunks_loadfile_seen(lua_State *L, const char *path, const struct stat *seen);

/* Replaces `dofile`, `loadfile` and the Lua file searcher of `require`
 * (package.searchers[2]) in the state by ones that load through
 * chunks_loadfile and otherwise behave as the standard library's do: same
 * arguments, results, messages and number of upvalues. Call it on a state
 * with the standard libraries open, in protected mode (it allocates). */
void chunks_install(lua_State *L);

/* Bounds the compiled forms kept, in bytes (32 MiB unless set); 0 keeps
 * nothing, so every load compiles. What is kept beyond a lower bound goes
 * at the next load that keeps a form. Any thread, any time. */
void chunks_set_limit(size_t bytes);

/* A protected function for building the thread's image, to be called with
 * lua_pcall(L, 0, 1, 0) on the image's state at rest with the collector
 * stopped; its result, a coroutine, must stay where it is on the main
 * stack for as long as the state lives. It holds the files that this
 * thread loaded through chunks_loadfile() since the last image was built,
 * each loaded from its kept form, so that the first load of such a file in
 * a request restored from the image takes that function instead of loading
 * it (see chunks.cpp). */
int chunks_warm(lua_State *L);

#endif

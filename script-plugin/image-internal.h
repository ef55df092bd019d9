// The interpreter a request starts from. Not exported: the request
// handler's own machinery.
#ifndef TK_IMAGE_INTERNAL_H
#define TK_IMAGE_INTERNAL_H

#include <initializer_list>

#include <lua.hpp>

/* Gives the state one request runs in: to any script exactly the state that
 * `build` makes of a brand-new one. `build` runs in protected mode on a new
 * state of the thread's arena with `ud` as its one argument, a light
 * userdata, and must leave the state at rest; the values it returns stay at
 * the bottom of the state's stack, alive and out of every script's reach.
 * `settings` are the texts it publishes (any may be null). The first call on
 * a thread builds the state on malloc and keeps nothing (a thread that
 * serves one request has no use for an image); the second builds it in the
 * arena and keeps the arena holding it as the thread's image; later calls with the
 * same `build` and `settings` restore that image instead of building, as
 * long as everything else that a new state takes from outside at its birth
 * is unchanged too (the environment's Lua search paths, the second that
 * seeds its string hashing). The environment is taken to change only
 * through C code that image_close_fully() announced; until such code came,
 * it is read when the image is built only. A thread whose build reached
 * outside the arena builds anew every time.
 *
 * Returns LUA_OK with *out the state; `build`'s error status with *out
 * holding the error value on top of its stack; LUA_ERRMEM with *out null
 * when no state could be created. Close *out with image_close().
 *
 * The state's setmetatable, debug.setmetatable and debug.getregistry are
 * the standard library's, watched for what image_close() needs to know.
 * Whatever brings a C module into a state other than the package library's
 * own loaders must call image_close_fully() (see image.cpp). */
int image_state(lua_State **out, lua_CFunction build, void *ud, std::initializer_list<const char *> settings);

/* Closes a state from image_state() as lua_close would: its finalizers run
 * and its memory returns. When nothing in it has a finalizer but those of
 * the image, which do nothing, and all its memory is in the arena, that is
 * done by dropping the arena whole instead of sweeping every object. A null
 * state is ignored. */
void image_close(lua_State *L);

/* Makes image_close() close the calling thread's current state with
 * lua_close, whatever it finds: for code that gives the state something
 * with a finalizer that image_close() cannot see, such as a C module of
 * its own that stays loaded between requests. Such code may also change
 * the process's environment: from the first call on, image_state() reads
 * the Lua search path variables again for every request. */
void image_close_fully(void);

#endif

/* Interpreter states whose memory comes from a per-thread arena.
 *
 * Every request builds a fresh interpreter and opens all standard libraries
 * in it: a few hundred small allocations that all die together when the
 * state is closed. Each thread keeps one block of memory for that; a state
 * made here takes its memory from the calling thread's block, and closing
 * it hands the whole block back at once. What does not fit in the block
 * comes from malloc and is freed by the interpreter as usual, so a script
 * that allocates a lot still runs and its memory returns with the request.
 *
 * Since the arena never moves, a state that lives wholly inside it can be
 * kept as a copy of the arena and brought back by copying it back: the
 * thread's image.
 *
 * Not exported: the request handler's own machinery. */
#ifndef TK_ARENA_H
#define TK_ARENA_H

#include "../plugins/export.h"

TK_BEGIN_C

typedef struct lua_State lua_State;

/* A new interpreter state with the same panic handler that luaL_newstate
 * installs, drawing on the calling thread's arena (or on malloc alone when
 * the arena is already in use by another state of this thread, or cannot
 * be had). Null when no state can be created. Close it with arena_close()
 * on the same thread. */
lua_State *arena_newstate(void);

/* A new state as arena_newstate() makes when the arena is in use: on
 * malloc alone, leaving the thread's arena untouched. Close it with
 * arena_close(). */
lua_State *arena_plain_newstate(void);

/* Closes a state made by arena_newstate() or arena_restore_image() and
 * returns its arena to the thread whole. A null state is ignored. */
void arena_close(lua_State *L);

/* Keeps a copy of the calling thread's arena holding `L`, a state of this
 * thread made by arena_newstate() and at rest (no call running in it), as
 * the thread's image; any earlier image is dropped. Returns 1 when the copy
 * was kept, 0 when `L` does not live wholly inside the arena (some of its
 * memory came from malloc, or it draws on malloc alone) or the copy cannot
 * be had; the thread then has no image. `L` stays open and usable. */
int arena_keep_image(lua_State *L);

/* The state of the thread's image, exactly as it was when kept, in the
 * thread's arena; null when the thread has no image or its arena is in use.
 * Close it with arena_close(); the image stays for the next call. */
lua_State *arena_restore_image(void);

/* Drops `L`, the state of the thread's image, without closing it: the arena
 * is left as arena_close() leaves it, but nothing of the state is swept or
 * finalized. Only done when, since the image was kept or restored, none of
 * the state's memory came from malloc and no userdata was made in it;
 * returns 1 then, else 0 with `L` left open. Whether any other finalizer is
 * due is the caller's to know. */
int arena_discard(lua_State *L);

/* 1 when `L` is a thread of the state of the calling thread's image, open
 * now (restored, or the one just kept); else 0. */
int arena_holds_image(lua_State *L);

/* Drops the calling thread's image, if any. */
void arena_drop_image(void);

TK_END_C

#endif

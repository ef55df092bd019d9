/* Linkage and visibility of the toolkit's public names, and the
 * conventions that every function of its C interface follows. A
 * function's own contract stands once, at its declaration in its header,
 * and says only what it adds to these or where it departs from them.
 *
 * Results. A function that reports success or failure as an int gives 1
 * for success (or yes) and 0 for failure (or no); for the response writer
 * and the WebSocket senders failure means a send failed. -1
 * stands where 0 is a valid result or a third answer is needed: a count
 * or a row id that could not be had (ws_read_data, dbinsert), a path that
 * cannot be examined (is_dir, is_file, removeAll). A function returning a pointer
 * returns null when it fails (no memory, nothing to open or read) unless
 * its contract names a fallback. Nothing is thrown: no C++ exception ever
 * leaves the library.
 *
 * Ownership. A "new" text, record, list or dictionary is the caller's: it
 * comes from malloc and is released with free(), or with the release
 * function its contract names (dbclose, free_records, freedict, list_free,
 * iterate_lua_table_free). A "static" text (mime, __time, server_time)
 * belongs to the library and is never freed. A text from __s is new,
 * except that one beginning with NUL is the library's static empty text,
 * which is never freed: __s returns it for an empty result and whenever it
 * cannot format, so a caller frees a text from __s exactly when its first
 * byte is not NUL. Arguments are borrowed for the length of the call:
 * nothing keeps a caller's pointer afterwards, except where a contract
 * says that it takes something over (add_record, list_put,
 * list_put_array).
 *
 * Arguments. Pointers must not be null unless a contract says otherwise;
 * every release function ignores null, and so do the dictionary functions
 * for the dictionary. Texts are NUL-terminated bytes read up to their
 * first NUL, in no particular encoding. A client is the descriptor of a
 * connected socket; the library writes to it and reads from it but never
 * closes it.
 *
 * Threads. Functions keep no state between calls except where their
 * header says so (the __plugin__ record, the sqlite module's connection,
 * the per-thread time text), so calls on different data may run on
 * different threads at once.
 *
 * Linkage. The library is built with -fvisibility=hidden: a name is
 * visible to the host and to other plugins only when its declaration
 * carries TK_EXPORT. Every public header wraps its declarations in
 * TK_BEGIN_C / TK_END_C so that C and C++ callers see the same unmangled
 * names. */
#ifndef TK_EXPORT_H
#define TK_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define TK_EXPORT __attribute__((visibility("default")))
#else
#define TK_EXPORT
#endif

#ifdef __cplusplus
#define TK_BEGIN_C extern "C" {
#define TK_END_C }
#else
#define TK_BEGIN_C
#define TK_END_C
#endif

#endif

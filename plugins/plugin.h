/* The plugin record, its lifecycle, the paths derived from it, the
 * database openers of the plugin, and the response writer.
 *
 * Every output function writes straight onto the client descriptor with
 * plain send() calls, one line per call; there is no buffering layer. */
#ifndef TK_PLUGIN_H
#define TK_PLUGIN_H

#include <stdint.h>
#include "dictionary.h"
#include "export.h"

TK_BEGIN_C

typedef struct sqlite3 sqlite3;

/* Settings handed over by the host. All texts are the plugin's own copies,
 * null before __init_plugin__ runs; they live until the process ends. */
typedef struct plugin_header_t {
    char *name;
    char *db_prefix;
    char *htdocs_dir;
    char *config_base;
    int64_t host_number;
} plugin_header_t;

TK_EXPORT extern plugin_header_t __plugin__;

/* Start-up hook called by __init_plugin__ when not null; initially init. */
TK_EXPORT extern void (*__init__)(void);

/* ---- entry points called by the host ---------------------------------- */

/* Copies the four texts into __plugin__, stores host_number sign-extended,
 * then runs __init__. Called once, before any request. */
TK_EXPORT void __init_plugin__(const char *name, const char *db_prefix,
                               const char *htdocs_dir, const char *config_base,
                               int host_number);
TK_EXPORT void init(void);
TK_EXPORT void pexit(void);

/* Answers one request by running api.lua from the configuration directory
 * in a fresh interpreter. `request` may be null; the plugin keeps nothing
 * of its arguments after returning and never closes `client`. */
TK_EXPORT void handler(int client, const char *method, const char *path, dict_t request);

/* ---- paths ------------------------------------------------------------- */

/* {config_base}/{name}, created (mode 0755) when it cannot be examined.
 * Newly allocated; the caller frees it. */
TK_EXPORT char *config_dir(void);

/* {htdocs_dir}/{path}, or a copy of htdocs_dir for a null path.
 * Newly allocated; the caller frees it. */
TK_EXPORT char *htdocs(const char *path);

/* /{name}/{path}, or /{name} for a null path. Newly allocated; the caller
 * frees it. */
TK_EXPORT char *route(const char *path);

/* rename(from, to): 1 on success, 0 on failure. */
TK_EXPORT int upload(const char *from, const char *to);

/* 1 when request["__web_socket__"] reads (as atoi reads) as 1, else 0. */
TK_EXPORT int ws_enable(dict_t request);

/* ---- databases ----------------------------------------------------------- */

/* The connection to {db_prefix}{name}.db, or null. The caller closes it
 * with dbclose(). */
TK_EXPORT sqlite3 *__getdb(const char *name);

/* __getdb of the plugin's own name. */
TK_EXPORT sqlite3 *getdb(void);

/* ---- response writer ----------------------------------------------------- */
/* Functions returning int give 1 on success and 0 when a send failed. */

/* One line of at most 1024 characters followed by CR LF, in one send. */
TK_EXPORT int response(int client, const char *line);

/* "HTTP/1.0 200 OK" and "Server: tarn ". */
TK_EXPORT void header_base(int client);

/* Full heads: status, server, content type (and cookie lines), empty line. */
TK_EXPORT void header(int client, const char *type);
TK_EXPORT void html(int client);
TK_EXPORT void text(int client);
TK_EXPORT void json(int client);
TK_EXPORT void textstream(int client);
TK_EXPORT void jpeg(int client);
TK_EXPORT void octstream(int client, const char *filename);

/* One "Set-Cookie: name=value; Path=/{plugin name}" line per entry of
 * `cookies`, in dictionary walk order. */
TK_EXPORT void set_cookie(int client, const char *type, dict_t cookies);

/* One "Set-Cookie: name=value;expires={server_time}" line per entry. */
TK_EXPORT void clear_cookie(int client, dict_t cookies);

/* One formatted line of any length followed by CR LF. */
TK_EXPORT int __t(int client, const char *format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* The number in decimal, as one line. */
TK_EXPORT int __ti(int client, int number);

/* `length` raw bytes, no line ending, in pieces of at most 1024. */
TK_EXPORT int __b(int client, const void *data, int length);

/* A text file line by line, as it stands. */
TK_EXPORT int __f(int client, const char *path);

/* A file as bytes, in blocks of 1024. */
TK_EXPORT int __fb(int client, const char *path);

/* A meta-refresh page to `url`; no head. */
TK_EXPORT void redirect(int client, const char *url);

/* The html head and "404 API not found" (status stays 200). */
TK_EXPORT void unknow(int client);

TK_END_C

#endif

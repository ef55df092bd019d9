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
TK_EXPORT void __init_plugin__(const char *name, const char *db_prefix, const char *htdocs_dir, const char *config_base,
                               int host_number);
TK_EXPORT void init(void);
TK_EXPORT void pexit(void);

/* Passes one setting beyond those of __init_plugin__: 1 when the plugin
 * took it, 0 for a name it does not know or a value it cannot read (the
 * setting is then unchanged). A host calls it after __init_plugin__ and
 * before the first request, once per setting; "stopping" also while
 * requests run, from any thread. A plugin without this entry point takes
 * no settings. The script plugin knows:
 *   "dev"      "1" or "0" (default): with "1", a script that fails before
 *              it sent anything answers 500 with a page showing its error
 *              and traceback, and the log line of every failure carries
 *              the traceback, the method and the request URI and ends with
 *              a line break. For development only: the page shows the
 *              script's internals to whoever asks.
 *   "stopping" "1" when the host has begun to stop: std.sleep ends at once
 *              and returns false, now and from then on; "0" undoes it. */
TK_EXPORT int __plugin_option__(const char *name, const char *value);

/* Answers one request by running api.lua from the configuration directory
 * in a fresh interpreter. `request` may be null; the plugin keeps nothing
 * of its arguments after returning and never closes `client`. */
TK_EXPORT void handler(int client, const char *method, const char *path, dict_t request);

/* The status of the answer that the calling thread has sent on `client`
 * since the previous call: the three digits of its first line when the
 * bytes that went out begin "HTTP/d.d ddd", 0 when none went out, -1 when
 * they begin otherwise (a body sent without a head, WebSocket frames).
 * Every send of the response writer and of the WebSocket senders counts.
 * It reads what the plugin noted while sending, so it costs no system
 * call, and forgets it: a host that asks calls it on the thread that
 * called handler, once after every handler call, so that the next answer
 * on a descriptor of the same number is read afresh. */
TK_EXPORT int __response_status__(int client);

/* ---- paths ------------------------------------------------------------- */

/* Each path is a text from __s: the caller frees it unless it begins with
 * NUL (it could not be formed). */

/* {config_base}/{name}, created (mode 0755, no parents) when it cannot be
 * examined; the outcome of the creation is not checked. */
TK_EXPORT char *config_dir(void);

/* {htdocs_dir}/{path}, or a copy of htdocs_dir for a null path. */
TK_EXPORT char *htdocs(const char *path);

/* /{name}/{path}, or /{name} for a null path. */
TK_EXPORT char *route(const char *path);

/* rename(from, to): 1 on success, 0 on failure. */
TK_EXPORT int upload(const char *from, const char *to);

/* 1 when request["__web_socket__"] reads (as atoi reads) as 1, else 0. */
TK_EXPORT int ws_enable(dict_t request);

/* ---- databases ----------------------------------------------------------- */

/* The connection to {db_prefix}{name}.db (no separator is added), or null.
 * The caller closes it with dbclose(). */
TK_EXPORT sqlite3 *__getdb(const char *name);

/* __getdb of the plugin's own name. */
TK_EXPORT sqlite3 *getdb(void);

/* ---- response writer ----------------------------------------------------- */
/* Functions returning int give 1 on success and 0 when a send failed. A
 * send that takes fewer bytes than offered is completed with further sends;
 * otherwise each piece named below is exactly one send() call. The functions
 * returning nothing drop the results of their sends: a failing line does
 * not stop the lines after it. */

/* The line followed by CR LF, in one send. A line longer than 1024
 * characters is refused: nothing is sent and the result is 0, as a cut or
 * split head line would corrupt the response. */
TK_EXPORT int response(int client, const char *line);

/* One header field of status_head: a name and its value, both texts. */
typedef struct http_field_t {
    const char *name;
    const char *value;
} http_field_t;

/* A whole head in one send: "HTTP/1.0 {status} {reason phrase}" (the
 * standard phrase; none after the blank for a status that has none), the
 * "Server: tarn " line the other heads write, "name: value" for each of
 * the `count` fields in the order given (a name may come again, as
 * Set-Cookie does), and the empty line. 1 when sent, 0 when the send
 * failed or the head's memory could not be had, -1 when refused with
 * nothing sent: a status outside 100 to 599, a negative count, a name that
 * is not an HTTP token, or a value holding a control character other than
 * the tab (CR and LF among them), so that no field can start another. */
TK_EXPORT int status_head(int client, int status, const http_field_t *fields, int count);

/* "HTTP/1.0 200 OK" and "Server: tarn ", each a line of its own. */
TK_EXPORT void header_base(int client);

/* Full heads: status, server, content type (and cookie lines), empty line.
 * octstream's head also names `filename` for a download, written inside
 * quotes as given. */
TK_EXPORT void header(int client, const char *type);
TK_EXPORT void html(int client);
TK_EXPORT void text(int client);
TK_EXPORT void json(int client);
TK_EXPORT void textstream(int client);
TK_EXPORT void jpeg(int client);
TK_EXPORT void octstream(int client, const char *filename);

/* A head of the content type `type` with one "Set-Cookie: name=value;
 * Path=/{plugin name}" line per entry of `cookies` (texts), in dictionary
 * walk order. An entry whose value is null has no text and is left out. */
TK_EXPORT void set_cookie(int client, const char *type, dict_t cookies);

/* An html head with one "Set-Cookie: name=value;expires={server_time}" line
 * per entry, expiring every cookie now; null values are left out. */
TK_EXPORT void clear_cookie(int client, dict_t cookies);

/* One formatted line of any length followed by CR LF: a text shorter than
 * 1023 characters with its CR LF in one send, a longer one in pieces of
 * 1024 followed by a send of CR LF. 0 when a send of the text fails (CR LF
 * is then not sent), else 1. The result speaks of the socket only: when the
 * text cannot be formatted or its memory cannot be had, nothing is sent and
 * the result is 1. */
TK_EXPORT int __t(int client, const char *format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* The number in decimal, as one line. */
TK_EXPORT int __ti(int client, int number);

/* `length` raw bytes without a line ending: one send for up to 1024 bytes
 * (for 0 too), else pieces of 1024 and a last shorter one. 0 when a send
 * fails or `length` is negative (nothing is sent then). */
TK_EXPORT int __b(int client, const void *data, int length);

/* The text file at `path` line by line through a 1024-byte buffer (a
 * longer line in several pieces), each piece up to its first NUL in one
 * send; nothing is added. Logs a file that cannot be opened. 0 when it
 * cannot be opened, a send fails or reading fails part way (a directory,
 * an I/O error). */
TK_EXPORT int __f(int client, const char *path);

/* The file at `path` as bytes in blocks of 1024, through __b. Logs the
 * opening ("Open file"), and a file that cannot be opened. 0 when it cannot
 * be opened or read or a send fails. */
TK_EXPORT int __fb(int client, const char *path);

/* A page that sends the browser on to `url` at once (a meta refresh), as
 * one line through __t; no head. */
TK_EXPORT void redirect(int client, const char *url);

/* The html head and "404 API not found" (status stays 200). */
TK_EXPORT void unknow(int client);

TK_END_C

#endif

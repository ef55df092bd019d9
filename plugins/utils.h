/* String, path, time and content-type utilities, MD5, the SHA-1 text
 * digest, the allocating formatter __s and the file tests. */
#ifndef TK_UTILS_H
#define TK_UTILS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include "export.h"

TK_BEGIN_C

/* Formats like printf into a new text of exactly the needed length (one
 * pass with an output size of 0 measures, a second writes). An empty
 * result, and any failure to measure or to allocate, gives the static
 * empty text instead, which is never freed: free the result exactly when
 * its first byte is not NUL. */
TK_EXPORT char *__s(const char *format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* stat() following links: -1 when it fails, 1 for a directory, else 0.
 * None of the file tests logs. */
TK_EXPORT int is_dir(const char *path);
/* -1 when is_dir gives -1, else 1 for anything that is not a directory. */
TK_EXPORT int is_file(const char *path);
/* 1 when stat() succeeds, else 0. */
TK_EXPORT int _exist(const char *path);

/* Removes the trailing run, then the leading run of the character in the
 * low 8 bits of `ch`, in place; the same character inside the text stays.
 * Returns `str`. A NUL `ch` changes nothing. */
TK_EXPORT char *trim(char *str, int ch);

/* Removes the tree at `path` without following a symbolic link (a link is
 * removed as a link; what it points to stays). Entries that cannot be
 * removed are skipped. A non-zero `mode` removes `path` too, last, and
 * gives remove()'s result (0 or -1); mode 0 only empties it and gives 0.
 * -1 when the status of `path` cannot be obtained. */
TK_EXPORT int removeAll(const char *path, int mode);

/* The local time of `t` in the asctime layout without its newline, e.g.
 * "Thu Jan  1 00:00:00 1970". The text is static in a buffer of the
 * calling thread: never freed, overwritten by the thread's next call.
 * Empty when the time cannot be converted or does not fit the layout (a
 * year beyond 9999). */
TK_EXPORT char *__time(time_t t);
/* __time of the current time. */
TK_EXPORT char *server_time(void);

/* 1 when `subject` matches the POSIX extended `pattern` without regard to
 * case, else 0. A pattern that does not compile is logged with its own
 * text, a match that fails with the error text; both give 0. The pattern
 * is compiled afresh on every call. */
TK_EXPORT int regex_match(const char *pattern, const char *subject);
/* 1 for an optional sign followed by one or more digits and nothing else. */
TK_EXPORT int match_int(const char *text);
/* 1 for an optional sign, any digits, a point and at least one digit, and
 * nothing else. */
TK_EXPORT int match_float(const char *text);

/* A new text of `text` decoded as a form field: '+' becomes a space and a
 * '%' followed by two characters becomes the byte they spell, read with
 * from_hex whether or not they are hexadecimal digits. A '%' with fewer
 * than two characters after it is dropped. An escape that gives NUL ends
 * the result as text. Null when memory for the result cannot be had. */
TK_EXPORT char *url_decode(const char *text);
/* A new text of `text` with ASCII letters, digits and "-_.~" kept, a space
 * turned into '+', and every other byte written as '%' and two lower-case
 * hex digits. Null when memory for the result cannot be had. */
TK_EXPORT char *url_encode(const char *text);
/* The value of a hex digit: ch - 48 for a decimal digit, else the ASCII
 * lower-case form of ch minus 87 ('a'..'f' and 'A'..'F' give 10..15).
 * Other characters are not rejected: the result is the low 8 bits of the
 * difference as a signed 8-bit value. */
TK_EXPORT signed char from_hex(char ch);
/* The lower-case hex digit of the low 4 bits of `code`. */
TK_EXPORT char to_hex(int code);

/* A new copy of the path's extension. The whole path is cut at '.' from
 * the left (a '/' is not special): the last non-empty piece before the
 * first empty piece wins, so "a..b" gives "a" and "file." gives "file". A
 * path that begins with '.' first loses its leading and trailing dots
 * ("./x.html" gives "html", ".htaccess" gives "htaccess"). No '.' at all
 * gives the empty text. Null for a null path and when memory for the copy
 * or the result cannot be had. */
TK_EXPORT char *ext(const char *path);
/* The static content type of the path's extension, compared without
 * regard to ASCII case; "application/octet-stream" when it is unknown or
 * absent, for a null path, and when the extension cannot be had. Never
 * null. */
TK_EXPORT const char *mime(const char *path);
/* 0 for the text extensions (css, csv, html, htm, json, js, txt, xhtml,
 * xml, svg), 1 for everything else, the failure cases of mime included. */
TK_EXPORT int is_bin(const char *path);

/* The MD5 of exactly `len` bytes (NUL bytes included) as 32 lower-case hex
 * digits and a NUL into out[33]; `data` may be null when `len` is 0.
 * Allocates nothing, so it always writes a digest. */
TK_EXPORT void md5(const uint8_t *data, uint64_t len, char *out);
/* The SHA-1 of a text (without its NUL) as 40 lower-case hex digits and a
 * NUL into out[41]. Allocates nothing. */
TK_EXPORT void sha1(const char *text, char *out);

TK_END_C

#endif

/* String, path, time and content-type utilities, MD5, the SHA-1 text
 * digest, the allocating formatter __s and the file tests. */
#ifndef TK_UTILS_H
#define TK_UTILS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include "export.h"

TK_BEGIN_C

/* Formats like printf into a newly allocated text of exactly the needed
 * length; the caller frees it. When the length cannot be measured or the
 * memory cannot be had it returns a static empty text that must not be
 * freed. */
TK_EXPORT char *__s(const char *format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* stat() following links: -1 when it fails, 1 for a directory, else 0. */
TK_EXPORT int is_dir(const char *path);
/* -1 when is_dir gives -1, else 1 for anything that is not a directory. */
TK_EXPORT int is_file(const char *path);
/* 1 when stat() succeeds, else 0. */
TK_EXPORT int _exist(const char *path);

/* Removes trailing, then leading runs of the character (low 8 bits of ch)
 * in place; returns str. */
TK_EXPORT char *trim(char *str, int ch);

/* Removes a directory tree without following links. mode 1 removes `path`
 * too and gives remove()'s result (0 or -1); mode 0 only empties it and
 * gives 0. -1 when `path` cannot be examined. */
TK_EXPORT int removeAll(const char *path, int mode);

/* Local time of t in asctime layout, without the newline. The text lives in
 * a buffer of the calling thread: not freed by the caller, overwritten by
 * the next call on the same thread. Empty when t cannot be converted. */
TK_EXPORT char *__time(time_t t);
TK_EXPORT char *server_time(void);

/* POSIX extended, case-insensitive match: 1 on a match, else 0 (a pattern
 * that does not compile and a failed match are logged and give 0). */
TK_EXPORT int regex_match(const char *pattern, const char *subject);
TK_EXPORT int match_int(const char *text);
TK_EXPORT int match_float(const char *text);

/* Newly allocated decoded / encoded texts; the caller frees them. Null
 * when memory for the result cannot be had. from_hex gives a hex digit's
 * value (other characters are not rejected); to_hex the lower-case digit of
 * the low 4 bits. */
TK_EXPORT char *url_decode(const char *text);
TK_EXPORT char *url_encode(const char *text);
TK_EXPORT signed char from_hex(char ch);
TK_EXPORT char to_hex(int code);

/* Extension of a path, newly allocated (empty when none); null for a null
 * path and when memory cannot be had. */
TK_EXPORT char *ext(const char *path);
/* Static content type for the path's extension, compared without regard
 * to ASCII case; "application/octet-stream" when unknown, absent, or when
 * the extension cannot be had. Never null. */
TK_EXPORT const char *mime(const char *path);
/* 0 for the text extensions, 1 otherwise (failures included). */
TK_EXPORT int is_bin(const char *path);

/* MD5 of `len` bytes as 32 lower-case hex digits and a NUL into out[33].
 * Allocates nothing, so it always writes a digest. */
TK_EXPORT void md5(const uint8_t *data, uint64_t len, char *out);
/* SHA-1 of a NUL-terminated text as 40 hex digits and a NUL into out[41]. */
TK_EXPORT void sha1(const char *text, char *out);

TK_END_C

#endif

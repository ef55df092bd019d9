/* JSON tokenizer: splits a JSON text into a flat array of tokens that the
 * caller supplies.
 *
 * Each token records its kind, where its text lies in the input and how
 * many direct children it has; nesting shows only in the order of the
 * tokens and in these counts. Nothing is allocated or copied: strings keep
 * their escapes and numbers stay text, to be read through the offsets.
 *
 * The tokenizer is lenient. Every unquoted run of characters is a
 * primitive (bare words too, also as object keys), several values may
 * follow one another at the top level, and missing or surplus commas and
 * colons pass unremarked. What it rejects is listed with JSON_INVALID. */
#ifndef TK_JSMN_H
#define TK_JSMN_H

#include <stddef.h>
#include <stdint.h>

#include "../plugins/export.h"

TK_BEGIN_C

/* Token types. */
#define JSON_OBJECT 1
#define JSON_ARRAY 2
#define JSON_STRING 3
#define JSON_PRIMITIVE 4

/* Error results of jsmn_parse. */
#define JSON_NO_ROOM (-1)    /* a token was to be stored and every slot is taken */
#define JSON_INVALID (-2)    /* a character that may not stand where it stands */
#define JSON_INCOMPLETE (-3) /* the text ends inside a string or a container */

/* The tokenizer's state, owned by the caller and kept between calls. */
typedef struct json_tokenizer_t {
    uint32_t position;   /* offset of the character being examined */
    uint32_t next_token; /* next free slot: the number of tokens stored */
    int32_t parent;      /* token receiving the next value as a child, or -1 */
} json_tokenizer_t;

/* One token. Offsets count bytes from the start of the text. */
typedef struct json_token_t {
    int type;        /* JSON_OBJECT .. JSON_PRIMITIVE */
    int start;       /* opening brace or bracket; first byte after a string's
                        opening quote; first byte of a primitive */
    int end;         /* one past the closing brace or bracket; a string's
                        closing quote; the byte that ended a primitive (or
                        the length); -1 while a container is open */
    int child_count; /* keys of an object, elements of an array, 1 for a key
                        whose value has been seen */
} json_token_t;

/* Readies `state` for a new text: position and next_token 0, parent -1. */
TK_EXPORT void jsmn_init(json_tokenizer_t *state);

/* Tokenizes `text` from state->position on. The scan stops at `length` or
 * at the first zero byte, whichever comes first; texts of 2 GiB and more
 * are read only up to their first 2^31 - 1 bytes, so that every offset fits
 * a token. `tokens` is an array of `capacity` slots; with a null array the
 * tokens are only counted, nothing is stored and brackets are not matched.
 *
 * Returns the number of tokens (those stored by earlier calls with the same
 * state included), or JSON_NO_ROOM, JSON_INVALID or JSON_INCOMPLETE. After
 * an error inside a string or primitive, position is back on its first
 * character (the opening quote of a string); after a bracket error it is on
 * the bracket. A later call with the same state and array continues at
 * position. Nothing is logged. */
TK_EXPORT int jsmn_parse(json_tokenizer_t *state, const char *text, size_t length, json_token_t *tokens,
                         uint32_t capacity);

TK_END_C

#endif

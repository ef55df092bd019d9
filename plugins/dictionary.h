/* String-keyed dictionary with untyped values.
 *
 * A dict_t is an array of 1024 bucket heads; a key lives in bucket
 * hash(key, 50), so only heads 0..49 ever hold entries. New keys go to the
 * head of their chain. The walk order every consumer relies on is: buckets
 * 0..1023 ascending, each chain from its head (newest first).
 *
 * The dictionary owns its bucket array, entries and key copies; it never
 * copies, inspects or frees values. Every operation accepts a null
 * dictionary. There is no locking: one thread at a time. */
#ifndef TK_DICTIONARY_H
#define TK_DICTIONARY_H

#include <stdint.h>
#include "export.h"

TK_BEGIN_C

#define DICT_BUCKETS 1024
#define DICT_MODULUS 50

typedef struct dict_entry_t {
    struct dict_entry_t *next;
    char *key;
    void *value;
} dict_entry_t;

typedef dict_entry_t **dict_t;

/* A new dictionary with 1024 empty heads, or null when out of memory.
 * Release it with freedict(). */
TK_EXPORT dict_t dict(void);

/* The entry whose key equals `key` byte for byte, or null. */
TK_EXPORT dict_entry_t *dlookup(dict_t d, const char *key);

/* The existing entry for `key` (value unchanged), or a new entry with a null
 * value linked at the head of its bucket. Null for a null dictionary or when
 * memory cannot be had; the dictionary is then unchanged. */
TK_EXPORT dict_entry_t *__put_el_with_key(dict_t d, const char *key);

/* Stores `value` under `key` (the key is copied, the value is not) and
 * returns the entry, or null. An existing key keeps its place in the walk. */
TK_EXPORT dict_entry_t *dput(dict_t d, const char *key, void *value);

/* Removes the entry of `key` with its key copy (not its value).
 * 1 when an entry was removed, else 0. */
TK_EXPORT int dremove(dict_t d, const char *key);

/* The value stored under `key`, or null when absent (or stored as null). */
TK_EXPORT void *dvalue(dict_t d, const char *key);

/* Releases the bucket array, every entry and key copy; values are left
 * alone. A null dictionary is ignored. */
TK_EXPORT void freedict(dict_t d);

/* h = h * 31 + byte over the text, bytes taken as signed 8-bit numbers,
 * modulo 2^32. */
TK_EXPORT uint32_t simple_hash(const char *text);

/* simple_hash(text) % n; n must not be 0. */
TK_EXPORT uint32_t hash(const char *text, uint32_t n);

TK_END_C

#endif

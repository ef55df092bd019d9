/* Typed list: a singly linked sequence of tagged values (texts, booleans,
 * dates, integers, Base64 texts, doubles and nested lists).
 *
 * A list_t points at the first item. A list is empty when it is null or
 * when its first item is the marker (LIST_TYPE_EMPTY) that list_init makes;
 * list_put replaces a marker at the head. There is no tail pointer and no
 * stored length: appending, counting and indexing walk the list.
 *
 * Ownership: a list owns its items, the text copies of its STRING, DATE and
 * BASE64 items and the nested list of each ARRAY item. Whatever takes an
 * item out of a list releases it with all it owns. Texts must not be null.
 *
 * Memory: when an item or a text copy cannot be allocated, a builder
 * leaves the list unchanged (list_put_array then releases `nested`, which it
 * was to take over); list_init and list_item return null; as_string returns
 * null; split returns null and keeps nothing. No lock: one thread at a time
 * per list. */
#ifndef TK_LIST_H
#define TK_LIST_H

#include <stdint.h>
#include "export.h"

TK_BEGIN_C

#define LIST_TYPE_STRING 17
#define LIST_TYPE_BOOL 40
#define LIST_TYPE_DATE 49
#define LIST_TYPE_INT_ALT 235
#define LIST_TYPE_BASE64 335
#define LIST_TYPE_EMPTY 529
#define LIST_TYPE_ARRAY 601
#define LIST_TYPE_DOUBLE 977
#define LIST_TYPE_INT 1007

typedef struct list_item_t list_item_t;
typedef list_item_t *list_t;

struct list_item_t {
    int32_t type;
    union {
        int32_t i;    /* BOOL, INT, INT_ALT */
        double d;     /* DOUBLE */
        char *s;      /* STRING, DATE, BASE64: the item's own copy */
        list_t array; /* ARRAY: a nested list the item owns */
    } value;
    list_item_t *next;
};

/* A new empty list: one LIST_TYPE_EMPTY marker item. Null without memory. */
TK_EXPORT list_t list_init(void);

/* A new zeroed item with the tag `type` and no successor, for the caller to
 * fill in and put. Null without memory. */
TK_EXPORT list_item_t *list_item(int type);

/* Appends `item` (with whatever already follows it) behind the last item.
 * Into a null list or one headed by the marker, the item becomes the list
 * (the marker is released). A null item changes nothing. */
TK_EXPORT void list_put(list_t *list, list_item_t *item);

/* The last item; null for a null list. */
TK_EXPORT list_item_t *list_last(list_t list);

/* Builders: each appends one item of its kind. The three text kinds store a
 * copy of `text`; list_put_array takes over `nested`; list_put_b stores its
 * value as given, not folded to 0 or 1. */
TK_EXPORT void list_put_i(list_t *list, int value);
TK_EXPORT void list_put_d(list_t *list, double value);
TK_EXPORT void list_put_b(list_t *list, int value);
TK_EXPORT void list_put_s(list_t *list, const char *text);
TK_EXPORT void list_put_date(list_t *list, const char *text);
TK_EXPORT void list_put_b64(list_t *list, const char *text);
TK_EXPORT void list_put_array(list_t *list, list_t nested);

/* Appends an item typed by the look of `text`: an optional sign and digits
 * give LIST_TYPE_INT; an optional sign, digits, a point and at least one
 * digit give LIST_TYPE_DOUBLE; anything else a LIST_TYPE_STRING copy.
 * Digits whose value lies outside the 32-bit int range are kept as a
 * LIST_TYPE_STRING copy of the text, so no digit is lost. */
TK_EXPORT void list_put_special(list_t *list, const char *text);

/* The number of items; 0 for an empty list. */
TK_EXPORT int list_size(list_t list);

/* The item at the 0-based `index`, or null when out of range. */
TK_EXPORT list_item_t *list_at(list_t list, int index);

/* Unlinks and releases the item at `index` with what it owns: 1 when an
 * item was removed, 0 when `index` is out of range. Removing the first item
 * moves the caller's variable to the second (null when there is none). */
TK_EXPORT int list_remove(list_t *list, int index);

/* 1 when the list is null or headed by the marker, else 0. */
TK_EXPORT int list_empty(list_t list);

/* The list as text, one item per line, lines joined by ",\n"; nested lists
 * inside "[...]"; an empty list as "[empty]". Newly allocated: the caller
 * frees it. Null without memory. */
TK_EXPORT char *as_string(list_t list);

/* A new list of the non-empty pieces of `text` cut at every character of
 * `delimiters` (as strsep cuts: neighbouring delimiters, or one at either
 * end, make empty pieces, which are skipped; blanks stay part of their
 * piece), each put with list_put_special. Null when either argument is
 * null, when no piece was found, or without memory. */
TK_EXPORT list_t split(const char *text, const char *delimiters);

/* Releases every item with what it owns, nested lists included, and sets
 * the caller's variable to null. */
TK_EXPORT void list_free(list_t *list);

TK_END_C

#endif

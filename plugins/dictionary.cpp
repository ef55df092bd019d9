/*
 * Chained hash table in which lookup, insertion and removal pick a key's chain with the same hash
 * and modulus, and must go on agreeing or stored entries would no longer be found. Insertion goes
 * through __put_el_with_key, which asks dlookup first, so a key occurs at most once and dremove
 * may stop at its first match.
 */
#include "dictionary.h"

#include <cstdlib>
#include <cstring>

uint32_t simple_hash(const char *text)
{
    // "ab" gives 97 * 31 + 98 = 3105, and so bucket 3105 % 50 = 5.
    uint32_t h = 0;
    for (const char *p = text; *p; ++p)
        h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h;
}

uint32_t hash(const char *text, uint32_t n) { return simple_hash(text) % n; }

dict_t dict(void) { return static_cast<dict_t>(calloc(DICT_BUCKETS, sizeof(dict_entry_t *))); }

dict_entry_t *dlookup(dict_t d, const char *key)
{
    if (!d)
        return nullptr;
    for (dict_entry_t *e = d[hash(key, DICT_MODULUS)]; e && e->key; e = e->next)
        if (strcmp(e->key, key) == 0)
            return e;
    return nullptr;
}

dict_entry_t *__put_el_with_key(dict_t d, const char *key)
{
    if (!d)
        return nullptr;
    if (dict_entry_t *found = dlookup(d, key))
        return found;
    auto *e = static_cast<dict_entry_t *>(malloc(sizeof(dict_entry_t)));
    char *copy = strdup(key);
    // Either allocation may fail alone; free ignores null, so one path releases whichever
    // succeeded before the chain is touched.
    if (!e || !copy) {
        free(e);
        free(copy);
        return nullptr;
    }
    dict_entry_t **head = &d[hash(key, DICT_MODULUS)];
    e->key = copy;
    e->value = nullptr;
    e->next = *head;
    *head = e;
    return e;
}

dict_entry_t *dput(dict_t d, const char *key, void *value)
{
    dict_entry_t *e = __put_el_with_key(d, key);
    if (e)
        e->value = value;
    return e;
}

int dremove(dict_t d, const char *key)
{
    if (!d)
        return 0;
    // link addresses the pointer leading to the entry, bucket head or predecessor's next, so
    // unlinking the first needs no special case.
    for (dict_entry_t **link = &d[hash(key, DICT_MODULUS)]; *link; link = &(*link)->next) {
        dict_entry_t *e = *link;
        if (e->key && strcmp(e->key, key) == 0) {
            *link = e->next;
            free(e->key);
            free(e);
            return 1;
        }
    }
    return 0;
}

void *dvalue(dict_t d, const char *key)
{
    dict_entry_t *e = dlookup(d, key);
    return e ? e->value : nullptr;
}

void freedict(dict_t d)
{
    if (!d)
        return;
    for (int i = 0; i < DICT_BUCKETS; ++i) {
        dict_entry_t *e = d[i];
        while (e) {
            // Read before the entry holding it is freed.
            dict_entry_t *next = e->next;
            free(e->key);
            free(e);
            e = next;
        }
    }
    free(d);
}

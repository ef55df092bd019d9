// The typed list: building, counting, indexing, removing, splitting a text
// into typed items, rendering as text and releasing.
#include "list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "utils.h"

namespace {

bool owns_text(int32_t type) { return type == LIST_TYPE_STRING || type == LIST_TYPE_DATE || type == LIST_TYPE_BASE64; }

bool is_marker(list_t list) { return list && list->type == LIST_TYPE_EMPTY; }

// Releases one item with what it owns; its successors are left alone.
void release_item(list_item_t *item)
{
    if (item->type == LIST_TYPE_ARRAY)
        list_free(&item->value.array);
    else if (owns_text(item->type))
        free(item->value.s);
    free(item);
}

// Appends an item of a text kind holding a copy of `text`; false when
// memory for the item or the copy cannot be had (the list is unchanged).
bool put_text(list_t *list, int32_t type, const char *text)
{
    char *copy = strdup(text);
    list_item_t *item = copy ? list_item(type) : nullptr;
    if (!item) {
        free(copy);
        return false;
    }
    item->value.s = copy;
    list_put(list, item);
    return true;
}

bool put_int(list_t *list, int32_t type, int32_t value)
{
    list_item_t *item = list_item(type);
    if (!item)
        return false;
    item->value.i = value;
    list_put(list, item);
    return true;
}

bool put_double(list_t *list, double value)
{
    list_item_t *item = list_item(LIST_TYPE_DOUBLE);
    if (!item)
        return false;
    item->value.d = value;
    list_put(list, item);
    return true;
}

// The value of a text that matched the integer pattern (a sign and digits),
// when it lies within the 32-bit int range; false outside it. Parsed by
// hand: atoi would overflow, which is undefined.
bool int32_value(const char *text, int32_t *value)
{
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t sum = 0;
    for (; *text; ++text) {
        sum = sum * 10 + (*text - '0');
        if (sum > limit)
            return false;
    }
    *value = static_cast<int32_t>(negative ? -sum : sum);
    return true;
}

bool put_special(list_t *list, const char *text)
{
    if (match_int(text)) {
        int32_t value;
        if (int32_value(text, &value))
            return put_int(list, LIST_TYPE_INT, value);
        return put_text(list, LIST_TYPE_STRING, text);
    }
    if (match_float(text))
        return put_double(list, strtod(text, nullptr));
    return put_text(list, LIST_TYPE_STRING, text);
}

// Appends the rendering of the list starting at `item` to `out`: each item
// by its tag, joined by ",\n"; a marker renders the rest as "[empty]".
// Recurses once per nesting level. May throw std::bad_alloc.
void render(const list_item_t *item, std::string &out)
{
    if (!item || item->type == LIST_TYPE_EMPTY) {
        out += "[empty]";
        return;
    }
    for (; item; item = item->next) {
        char number[512];
        switch (item->type) {
        case LIST_TYPE_STRING:
        case LIST_TYPE_DATE:
        case LIST_TYPE_BASE64:
            out += item->type == LIST_TYPE_STRING ? "string:" : item->type == LIST_TYPE_DATE ? "date:" : "b64:";
            out += item->value.s ? item->value.s : "";
            break;
        case LIST_TYPE_BOOL:
            snprintf(number, sizeof number, "bool:%d", item->value.i);
            out += number;
            break;
        case LIST_TYPE_INT:
        case LIST_TYPE_INT_ALT:
            snprintf(number, sizeof number, "int:%d", item->value.i);
            out += number;
            break;
        case LIST_TYPE_DOUBLE:
            snprintf(number, sizeof number, "double:%lf", item->value.d);
            out += number;
            break;
        case LIST_TYPE_ARRAY:
            out += '[';
            render(item->value.array, out);
            out += ']';
            break;
        default:
            out += "<Unknown>";
            break;
        }
        if (!item->next)
            break;
        out += ",\n";
        if (item->next->type == LIST_TYPE_EMPTY) {
            out += "[empty]";
            break;
        }
    }
}

} // namespace

list_t list_init(void) { return list_item(LIST_TYPE_EMPTY); }

list_item_t *list_item(int type)
{
    auto *item = static_cast<list_item_t *>(calloc(1, sizeof(list_item_t)));
    if (item)
        item->type = type;
    return item;
}

void list_put(list_t *list, list_item_t *item)
{
    if (!item)
        return;
    if (!*list || is_marker(*list)) {
        if (*list)
            release_item(*list);
        *list = item;
        return;
    }
    list_last(*list)->next = item;
}

list_item_t *list_last(list_t list)
{
    if (!list)
        return nullptr;
    while (list->next)
        list = list->next;
    return list;
}

void list_put_i(list_t *list, int value) { put_int(list, LIST_TYPE_INT, value); }

void list_put_d(list_t *list, double value) { put_double(list, value); }

void list_put_b(list_t *list, int value) { put_int(list, LIST_TYPE_BOOL, value); }

void list_put_s(list_t *list, const char *text) { put_text(list, LIST_TYPE_STRING, text); }

void list_put_date(list_t *list, const char *text) { put_text(list, LIST_TYPE_DATE, text); }

void list_put_b64(list_t *list, const char *text) { put_text(list, LIST_TYPE_BASE64, text); }

/* The caller has given `nested` up, so it is released when no item can be
 * had. */
void list_put_array(list_t *list, list_t nested)
{
    list_item_t *item = list_item(LIST_TYPE_ARRAY);
    if (!item) {
        list_free(&nested);
        return;
    }
    item->value.array = nested;
    list_put(list, item);
}

void list_put_special(list_t *list, const char *text) { put_special(list, text); }

int list_size(list_t list)
{
    if (!list || is_marker(list))
        return 0;
    int size = 0;
    for (; list; list = list->next)
        ++size;
    return size;
}

list_item_t *list_at(list_t list, int index)
{
    if (!list || index < 0 || index >= list_size(list))
        return nullptr;
    while (index-- > 0)
        list = list->next;
    return list;
}

int list_remove(list_t *list, int index)
{
    if (!*list || index < 0 || index >= list_size(*list))
        return 0;
    list_item_t *item;
    if (index == 0) {
        item = *list;
        *list = item->next;
    } else {
        list_item_t *before = list_at(*list, index - 1);
        item = before->next;
        before->next = item->next;
    }
    release_item(item);
    return 1;
}

int list_empty(list_t list) { return (!list || is_marker(list)) ? 1 : 0; }

char *as_string(list_t list)
{
    try {
        std::string text;
        render(list, text);
        return strdup(text.c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

list_t split(const char *text, const char *delimiters)
{
    if (!text || !delimiters)
        return nullptr;
    char *copy = strdup(text);
    list_t list = copy ? list_init() : nullptr;
    if (!list) {
        free(copy);
        return nullptr;
    }
    bool ok = true;
    for (char *piece = copy; piece && ok;) {
        char *end = piece + strcspn(piece, delimiters);
        char *next = *end ? end + 1 : nullptr;
        *end = '\0';
        if (*piece)
            ok = put_special(&list, piece);
        piece = next;
    }
    free(copy);
    if (!ok || list_empty(list)) {
        list_free(&list);
        return nullptr;
    }
    return list;
}

/* The caller's variable moves past each item before the item goes, so it
 * never points at released memory. */
void list_free(list_t *list)
{
    while (list_item_t *item = *list) {
        *list = item->next;
        release_item(item);
    }
}

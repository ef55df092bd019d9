// Fuzz target: split and list_put_special. The first bytes of the input
// choose the delimiter characters, the rest is the text. The pieces are
// checked against an independent cut of the text: same count, same order,
// each typed by its look, and every list renders and is released.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "list.h"
#include "utils.h"

namespace {

bool digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Optional sign and digits: an integer by the integer pattern.
bool integer_look(const std::string &s)
{
    const char *p = s.c_str();
    if (*p == '+' || *p == '-')
        ++p;
    return digits(p);
}

// Optional sign, digits, a point, at least one digit.
bool decimal_look(const std::string &s)
{
    const char *p = s.c_str();
    if (*p == '+' || *p == '-')
        ++p;
    const char *point = strchr(p, '.');
    if (!point)
        return false;
    std::string head(p, point);
    return (head.empty() || digits(head.c_str())) && digits(point + 1);
}

// The non-empty pieces of `text` between delimiters, as strsep cuts them.
std::vector<std::string> pieces(const std::string &text, const std::string &delimiters)
{
    std::vector<std::string> out;
    std::string piece;
    for (char c : text) {
        if (delimiters.find(c) != std::string::npos) {
            if (!piece.empty())
                out.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty())
        out.push_back(piece);
    return out;
}

// The value of an integer-looking piece, when it fits 32 bits.
bool int32_of(const std::string &piece, int32_t &value)
{
    const char *p = piece.c_str();
    bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    int64_t v = 0;
    for (; *p; ++p) {
        v = v * 10 + (*p - '0');
        if (v > int64_t{1} << 31)
            return false;
    }
    v = negative ? -v : v;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

// A digit text beyond the 32-bit range is kept as text, so no digit is lost.
void check_item(const list_item_t *item, const std::string &piece)
{
    int32_t value = 0;
    if (integer_look(piece) && int32_of(piece, value)) {
        require(item->type == LIST_TYPE_INT, "integer piece not an int item");
        require(item->value.i == value, "int item holds another value");
    } else if (decimal_look(piece)) {
        require(item->type == LIST_TYPE_DOUBLE, "decimal piece not a double item");
        double d = strtod(piece.c_str(), nullptr);
        require(memcmp(&item->value.d, &d, sizeof d) == 0, "double item holds another value");
    } else {
        require(item->type == LIST_TYPE_STRING, "text piece not a string item");
        require(item->value.s && piece == item->value.s, "string item differs from its piece");
    }
}

void render_and_free(list_t list)
{
    char *text = as_string(list);
    require(text != nullptr, "as_string gave null");
    free(text);
    list_free(&list);
    require(list == nullptr, "list_free left the list set");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Malformed patterns would be logged; keep the fuzzer's output clean.
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    size_t count = data[0] % 4;
    if (size < 1 + count)
        return 0;
    std::string delimiters(reinterpret_cast<const char *>(data + 1), count);
    delimiters = delimiters.c_str(); // a text: up to its first zero byte
    std::string text(reinterpret_cast<const char *>(data + 1 + count), size - 1 - count);
    text = text.c_str();

    std::vector<std::string> expected = pieces(text, delimiters);
    list_t list = split(text.c_str(), delimiters.c_str());
    if (expected.empty()) {
        require(list == nullptr, "split found pieces where there are none");
    } else {
        require(list != nullptr, "split found no piece");
        require(list_size(list) == static_cast<int>(expected.size()), "split piece count");
        int i = 0;
        for (const list_item_t *item = list; item; item = item->next, ++i)
            check_item(item, expected[static_cast<size_t>(i)]);
        require(list_at(list, i) == nullptr, "item past the end");
        render_and_free(list);
    }

    // The whole text as one item, behind a marker that it replaces.
    list_t one = list_init();
    list_put_special(&one, text.c_str());
    require(list_size(one) == 1, "list_put_special did not add one item");
    check_item(one, text);
    render_and_free(one);
    return 0;
}

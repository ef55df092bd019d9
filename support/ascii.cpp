// ASCII comparisons, hexadecimal digits, blank trimming and token lists.
#include "support/ascii.h"

namespace tk {

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

int hex_value(char c)
{
    // Digits go first; of the rest, just the folded letters a to f count, so 'C' becomes 'c' and
    // gives 2 + 10 = 12.
    if (is_digit(c))
        return c - '0';
    char lower = ascii_lower(c);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

unsigned char loose_hex_value(char c)
{
    // The cast keeps bytes from 0x80 up positive where char is signed. 'g' (103) gives 16, and a
    // space (32) gives -55, which the mask turns into 201.
    int value = is_digit(c) ? c - '0' : static_cast<unsigned char>(ascii_lower(c)) - 87;
    return static_cast<unsigned char>(value & 0xff);
}

void hex_text(const unsigned char *bytes, size_t n, char *out)
{
    for (size_t i = 0; i < n; ++i) {
        *out++ = hex_digit(bytes[i] >> 4);
        *out++ = hex_digit(bytes[i]);
    }
    *out = '\0';
}

std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool has_token(std::string_view list, std::string_view token)
{
    while (true) {
        // Without a comma, substr takes all that is left, so the last item is compared before the
        // loop gives up.
        size_t comma = list.find(',');
        if (iequals(trim_blanks(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        // After "a," the list is empty and one more round compares an empty item.
        list.remove_prefix(comma + 1);
    }
}

} // namespace tk

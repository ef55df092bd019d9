// The percent decoder and its two host-side forms.
#include "support/urlcode.h"

#include "support/ascii.h"

namespace tk {

size_t percent_decode(std::string_view in, char *out, bool plus_is_space, bad_escape rule)
{
    size_t n = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // This sees literal plus signs alone; a "%2B" is decoded further down and stays a plus.
        if (c == '+' && plus_is_space) {
            out[n++] = ' ';
            continue;
        }
        if (c != '%') {
            out[n++] = c;
            continue;
        }
        // True for "%41" (0 + 2 < 3), false for "%4" (0 + 2 < 2).
        bool two_follow = i + 2 < in.size();
        if (rule == bad_escape::loose) {
            if (two_follow) {
                unsigned high = loose_hex_value(in[i + 1]), low = loose_hex_value(in[i + 2]);
                // Digit values above 15 overlap, and the mask keeps the low byte: "%zz" gives 35
                // twice, 0x230 | 0x23 = 0x233, hence 0x33 or '3'.
                out[n++] = static_cast<char>(((high << 4) | low) & 0xff);
                i += 2;
            }
            continue;
        }
        int high = two_follow ? hex_value(in[i + 1]) : -1;
        int low = two_follow ? hex_value(in[i + 2]) : -1;
        if (high >= 0 && low >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, 'A'.
            out[n++] = static_cast<char>(high * 16 + low);
            i += 2;
        } else if (rule == bad_escape::refuse) {
            return refused;
        } else {
            // The index stays on the '%', so the next characters are read afresh: "%%41" becomes
            // "%A".
            out[n++] = c;
        }
    }
    return n;
}

bool percent_decode_path(std::string_view in, std::string &out)
{
    // Room for the longest possible result; the second resize cuts it to what was written.
    out.resize(in.size());
    size_t n = percent_decode(in, out.data(), false, bad_escape::refuse);
    if (n == refused)
        return false;
    out.resize(n);
    return true;
}

std::string form_decode(std::string_view in)
{
    std::string out(in.size(), '\0');
    size_t n = percent_decode(in, out.data(), true, bad_escape::keep);
    out.resize(n);
    // C readers of the value would stop at this NUL, so the text is made to end there too.
    if (size_t nul = out.find('\0'); nul != std::string::npos)
        out.resize(nul);
    return out;
}

} // namespace tk

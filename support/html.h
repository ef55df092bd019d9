// HTML escaping, for the std helper and for the error page of the
// development mode alike.
#pragma once

#include <string_view>

namespace tk {

// Calls add(data, length) for consecutive pieces of `text` with & < > "
// and ' written as entity references, so that the result is safe as
// element content and inside a quoted attribute. Every other byte passes
// unchanged.
template <class Add> void escape_html(std::string_view text, Add &&add)
{
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char *entity;
        switch (text[i]) {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&#39;";
            break;
        default:
            continue;
        }
        add(text.data() + start, i - start);
        add(entity, std::string_view(entity).size());
        start = i + 1;
    }
    add(text.data() + start, text.size() - start);
}

} // namespace tk

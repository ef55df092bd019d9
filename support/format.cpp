// The formatter and the release of its texts.
#include "support/format.h"

#include <cstdio>
#include <cstdlib>

namespace tk {

char empty_text[1] = "";

char *vformat(const char *format, va_list args, size_t *length)
{
    va_list measure;
    // The measuring pass uses up the list it is given, so it works on a copy and leaves `args` for
    // the writing pass.
    va_copy(measure, args);
    int measured = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (measured < 0)
        return nullptr;
    // For "abc", measured is 3, size is 4 with the NUL, and the length reported is 3.
    size_t size = static_cast<size_t>(measured) + 1;
    char *text = static_cast<char *>(malloc(size));
    if (!text)
        return nullptr;
    vsnprintf(text, size, format, args);
    if (length)
        *length = size - 1;
    return text;
}

char *format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *text = vformat(format, args);
    va_end(args);
    return text;
}

void release(char *text)
{
    // free() may not be given a static array.
    if (text != empty_text)
        free(text);
}

} // namespace tk

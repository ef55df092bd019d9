// The printf-to-malloc formatter that every allocating formatter of the
// toolkit is built on, and the owning handle of the texts they return.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <memory>

namespace tk {

// The one static empty text: __s returns it for every empty result and
// whenever it cannot format, so that a caller can tell it by its first
// byte. It is never freed.
extern char empty_text[1];

// Formats `format` with `args` into a new text of exactly the needed
// length, from malloc: one pass with no room measures, the second writes.
// The length (which counts any NUL a %c wrote) goes to *length when
// `length` is not null. Null when the length cannot be measured or the
// memory cannot be had; nothing is left to free then. `args` is consumed
// as by vsnprintf.
char *vformat(const char *format, va_list args, size_t *length = nullptr);

// vformat of the arguments.
char *format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Frees a text from __s or from malloc, sparing the static empty text.
// Null is ignored.
void release(char *text);

struct text_deleter {
    void operator()(char *text) const { release(text); }
};

// Owns a text returned by __s or by any allocating toolkit function.
using owned_text = std::unique_ptr<char, text_deleter>;

} // namespace tk

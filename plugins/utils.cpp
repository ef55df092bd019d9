// The allocating formatter and the file tests.
#include "utils.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "internal.h"

char tk::empty_text[1] = "";

char *__s(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0)
        return tk::empty_text;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (!text)
        return tk::empty_text;
    va_start(args, format);
    vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    va_end(args);
    return text;
}

int is_dir(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int is_file(const char *path)
{
    int dir = is_dir(path);
    return dir == -1 ? -1 : !dir;
}

int _exist(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

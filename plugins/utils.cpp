// The allocating formatter, the file tests, in-place trimming, recursive
// removal, time texts and the regular-expression tests.
#include "utils.h"

#include <regex.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"
#include "support/files.h"

char *__s(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *text = tk::vformat(format, args);
    va_end(args);
    // An empty result is the static text too, so that a caller can tell
    // by the first byte alone that there is nothing to free.
    if (!text || !*text) {
        free(text);
        return tk::empty_text;
    }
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

char *trim(char *str, int ch)
{
    const char c = static_cast<char>(static_cast<unsigned char>(ch));
    if (c == '\0')
        return str;
    size_t length = strlen(str);
    while (length > 0 && str[length - 1] == c)
        str[--length] = '\0';
    size_t lead = 0;
    while (lead < length && str[lead] == c)
        ++lead;
    if (lead > 0)
        memmove(str, str + lead, length - lead + 1);
    return str;
}

int removeAll(const char *path, int mode) { return tk::remove_tree(path, mode != 0); }

char *__time(time_t t)
{
    // One buffer per thread, so that the host's workers never overwrite
    // each other's text; asctime_r writes at most 26 bytes and refuses
    // what would not fit.
    thread_local char text[32];
    struct tm local;
    if (!localtime_r(&t, &local) || !asctime_r(&local, text)) {
        text[0] = '\0';
        return text;
    }
    if (char *newline = strchr(text, '\n'))
        *newline = '\0';
    return text;
}

char *server_time(void) { return __time(time(nullptr)); }

int regex_match(const char *pattern, const char *subject)
{
    regex_t regex;
    if (regcomp(&regex, pattern, REG_EXTENDED | REG_ICASE) != 0) {
        TK_LOG("Could not compile regex: %s\n", pattern);
        return 0;
    }
    int result = regexec(&regex, subject, 0, nullptr, 0);
    int matched = 0;
    if (result == 0) {
        matched = 1;
    } else if (result != REG_NOMATCH) {
        char message[100];
        regerror(result, &regex, message, sizeof message);
        TK_LOG("Regex match failed: %s\n", message);
    }
    regfree(&regex);
    return matched;
}

int match_int(const char *text) { return regex_match("^[-+]?[0-9]+$", text); }

int match_float(const char *text) { return regex_match("^[+-]?[0-9]*\\.[0-9]+$", text); }

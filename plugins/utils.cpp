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

/* trim: removes the trailing run, then the leading run of the character in
 * the low 8 bits of `ch`, in place. Characters inside the text stay. The
 * result is `str` itself; nothing is allocated. A NUL character changes
 * nothing. */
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

/* removeAll: removes the tree at `path` without ever following a symbolic
 * link (lstat: a link is removed as a link, the tree it points to stays).
 * A directory's entries are removed recursively; entries that cannot be
 * removed are skipped. With a non-zero `mode` the path itself is removed
 * last and remove()'s result (0 or -1) is returned; with mode 0 the result
 * is 0. -1 when the status of `path` cannot be obtained. */
int removeAll(const char *path, int mode) { return tk::remove_tree(path, mode != 0); }

/* __time: the local time of `t` in the asctime layout without its newline,
 * e.g. "Thu Jan  1 00:00:00 1970". The text lives in a buffer of the calling
 * thread, so the host's worker threads never overwrite each other's text:
 * the caller does not free it, and the next call on the same thread
 * overwrites it. When the time cannot be converted or does not fit the
 * layout (a year beyond 9999), the text is empty. */
char *__time(time_t t)
{
    // asctime_r writes at most 26 bytes and refuses what would not fit.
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

/* server_time: __time of the current time, with the same buffer contract. */
char *server_time(void) { return __time(time(nullptr)); }

/* regex_match: 1 when `subject` matches the POSIX extended pattern, compared
 * without regard to case; 0 on no match and on failure. A pattern that does
 * not compile is logged with its own text; a failed match with the error
 * text. The pattern is compiled afresh on every call. */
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

/* match_int: 1 for an optional sign followed by one or more digits and
 * nothing else, else 0. */
int match_int(const char *text) { return regex_match("^[-+]?[0-9]+$", text); }

/* match_float: 1 for an optional sign, any digits, a point and at least one
 * digit, and nothing else, else 0. */
int match_float(const char *text) { return regex_match("^[+-]?[0-9]*\\.[0-9]+$", text); }

// The response writer: heads, text lines, numbers, raw bytes and files
// written straight onto the client descriptor, one send() per line.
#include "plugin.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "support/handles.h"
#include "support/io.h"
#include "utils.h"

namespace {

constexpr size_t max_line = 1024; // longest line that response() takes
constexpr size_t piece = 1024;    // block size of long texts, byte blocks and files
const char server_name[] = "tarn";

} // namespace

/* Sends `line` and CR LF in one send. A line longer than 1024 characters is
 * refused: nothing is sent and the result is 0, as a truncated or split
 * head line would corrupt the response. 1 on success, 0 when sending fails. */
int response(int client, const char *line)
{
    size_t length = strnlen(line, max_line + 1);
    if (length > max_line)
        return 0;
    char buffer[max_line + 3];
    memcpy(buffer, line, length);
    memcpy(buffer + length, "\r\n", 3);
    return tk::send_all(client, buffer, length + 2) ? 1 : 0;
}

/* Status line and server line; send failures are not reported. */
void header_base(int client)
{
    char server[sizeof "Server: " + sizeof server_name + 1];
    snprintf(server, sizeof server, "Server: %s ", server_name);
    response(client, "HTTP/1.0 200 OK");
    response(client, server);
}

/* A whole head with the content type `type`. */
void header(int client, const char *type)
{
    header_base(client);
    __t(client, "Content-Type: %s", type);
    response(client, "");
}

void html(int client) { header(client, "text/html; charset=utf-8"); }
void text(int client) { header(client, "text/plain; charset=utf-8"); }
void json(int client) { header(client, "application/json"); }
void textstream(int client) { header(client, "text/event-stream"); }
void jpeg(int client) { header(client, "image/jpeg"); }

/* A head announcing a download of `filename`, written unquoted as given. */
void octstream(int client, const char *filename)
{
    header_base(client);
    __t(client, "Content-Type: application/octet-stream");
    __t(client, "Content-Disposition: attachment; filename=\"%s\"", filename);
    response(client, "");
}

/* A head with one Set-Cookie line per entry of `cookies` (values are
 * texts), in walk order. An entry whose value is null has no text to write
 * and is left out. */
void set_cookie(int client, const char *type, dict_t cookies)
{
    header_base(client);
    __t(client, "Content-Type: %s", type);
    tk::dict_each(cookies, [&](dict_entry_t *e) {
        if (e->value)
            __t(client, "Set-Cookie: %s=%s; Path=/%s", e->key, static_cast<const char *>(e->value), __plugin__.name);
    });
    response(client, "");
}

/* An html head that expires every cookie of `cookies` now; null values are
 * left out as in set_cookie. */
void clear_cookie(int client, dict_t cookies)
{
    header_base(client);
    __t(client, "Content-Type: text/html; charset=utf-8");
    tk::dict_each(cookies, [&](dict_entry_t *e) {
        if (e->value)
            __t(client, "Set-Cookie: %s=%s;expires=%s", e->key, static_cast<const char *>(e->value), server_time());
    });
    response(client, "");
}

/* Formats one line of any length and sends it with CR LF: a short one in a
 * single send, a longer one in pieces of 1024 followed by a send of CR LF.
 * 0 when a send of the text fails (CR LF is then not sent), else 1. The
 * result speaks of the socket only: when the text cannot be formatted or
 * its memory cannot be had, nothing is sent and the result is still 1. */
int __t(int client, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    size_t size = 0;
    tk::malloc_ptr<char> line(tk::vformat(format, args, &size));
    va_end(args);
    if (!line)
        return 1;

    if (size < max_line - 1)
        return response(client, line.get());
    int result = 1;
    for (size_t at = 0; at < size && result; at += piece)
        result = tk::send_all(client, line.get() + at, size - at < piece ? size - at : piece) ? 1 : 0;
    if (result)
        tk::send_all(client, "\r\n", 2);
    return result;
}

/* The number in decimal as one line. */
int __ti(int client, int number)
{
    char digits[15];
    snprintf(digits, sizeof digits, "%d", number);
    return response(client, digits);
}

/* Sends `length` bytes without a line ending: one send for up to 1024
 * bytes (also for 0), else pieces of 1024 and a last shorter one. 0 when a
 * send fails or `length` is negative (then nothing is sent), else 1. */
int __b(int client, const void *data, int length)
{
    if (length < 0)
        return 0;
    const char *bytes = static_cast<const char *>(data);
    size_t size = static_cast<size_t>(length);
    if (size <= piece)
        return tk::send_all(client, bytes, size) ? 1 : 0;
    char buffer[piece];
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        memcpy(buffer, bytes + at, n);
        if (!tk::send_all(client, buffer, n))
            return 0;
    }
    return 1;
}

/* Sends the file at `path` as bytes in blocks of 1024. Logs the opening
 * and a file that cannot be opened. 0 when it cannot be opened or read or
 * a send fails, else 1. */
int __fb(int client, const char *path)
{
    printf("Open file %s\n", path);
    tk::file_ptr file(fopen(path, "rb"));
    if (!file) {
        TK_LOG("Cannot read : %s\n", path);
        return 0;
    }
    char block[piece];
    for (;;) {
        size_t n = fread(block, 1, sizeof block, file.get());
        if (n > 0 && !__b(client, block, static_cast<int>(n)))
            return 0;
        if (n < sizeof block)
            return ferror(file.get()) ? 0 : 1;
    }
}

/* Sends the text file at `path` line by line through a 1024-byte buffer
 * (longer lines in several pieces), each piece up to its first zero byte
 * in one send; nothing is added. Logs a file that cannot be opened. 0 when
 * it cannot be opened, a send fails or reading fails part way (a directory,
 * an I/O error), else 1. */
int __f(int client, const char *path)
{
    tk::file_ptr file(fopen(path, "r"));
    if (!file) {
        TK_LOG("Cannot read : %s\n", path);
        return 0;
    }
    char line[piece];
    while (fgets(line, sizeof line, file.get()))
        if (!tk::send_all(client, line, strlen(line)))
            return 0;
    return ferror(file.get()) ? 0 : 1;
}

/* A page that sends the browser on to `url` at once; no head. */
void redirect(int client, const char *url)
{
    __t(client, "<html><head><meta http-equiv=\"refresh\" content=\"0; url=%s\"></head><body></body></html>", url);
}

/* The html head and the text "404 API not found"; the status stays 200. */
void unknow(int client)
{
    html(client);
    __t(client, "404 API not found");
}

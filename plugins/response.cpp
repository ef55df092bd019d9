// The response writer: heads, text lines, numbers, raw bytes and files
// written straight onto the client descriptor, one send() per line.
#include "plugin.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "support/handles.h"
#include "support/http.h"
#include "support/io.h"
#include "utils.h"

namespace {

// Text goes out through response(), which adds CR LF and refuses long lines, or through __t, which
// formats first and cuts a long text into pieces. The simple heads are sent line by line:
// header_base, the fields, then an empty line that ends the head, so a body has to follow them.
// status_head instead checks and assembles its head in memory before sending it. __b, __fb and __f
// send content without adding line endings. Nothing is held back between calls, so their order is
// the order on the wire.
constexpr size_t max_line = 1024; // longest line that response() takes
constexpr size_t piece = 1024;    // block size of long texts, byte blocks and files
const char server_name[] = "tarn";

} // namespace

int response(int client, const char *line)
{
    // Counting stops at 1025, enough to know that a line is too long without reading all of it.
    size_t length = strnlen(line, max_line + 1);
    if (length > max_line)
        return 0;
    // Room for 1024 characters, CR LF and the terminator copied along with them; the terminator is
    // not sent.
    char buffer[max_line + 3];
    memcpy(buffer, line, length);
    memcpy(buffer + length, "\r\n", 3);
    return tk::send_all(client, buffer, length + 2) ? 1 : 0;
}

int __response_status__(int client) { return tk::take_sent_status(client); }

void header_base(int client)
{
    char server[sizeof "Server: " + sizeof server_name + 1];
    snprintf(server, sizeof server, "Server: %s ", server_name);
    response(client, "HTTP/1.0 200 OK");
    response(client, server);
}

int status_head(int client, int status, const http_field_t *fields, int count)
{
    // The range keeps the status at three digits, which the 999 in the size below relies on.
    if (status < 100 || status > 599 || count < 0)
        return -1;
    const char *reason = tk::reason_phrase(status);
    size_t size = sizeof "HTTP/1.0 999 \r\n" + strlen(reason) + sizeof "Server: \r\n" + sizeof server_name + 2;
    for (int i = 0; i < count; ++i) {
        size_t name = strlen(fields[i].name), value = strlen(fields[i].value);
        // The fields are checked before anything is allocated or sent, so a refused one leaves no
        // partial head behind.
        if (!tk::is_token({fields[i].name, name}) || !tk::is_field_value({fields[i].value, value}))
            return -1;
        // The 4 covers the colon, the blank, CR and LF.
        size += name + value + 4;
    }
    tk::malloc_ptr<char> head(static_cast<char *>(malloc(size)));
    if (!head)
        return 0;
    char *at = head.get();
    at += snprintf(at, size, "HTTP/1.0 %d %s\r\nServer: %s \r\n", status, reason, server_name);
    for (int i = 0; i < count; ++i)
        at += snprintf(at, size - static_cast<size_t>(at - head.get()), "%s: %s\r\n", fields[i].name, fields[i].value);
    // This overwrites the terminator of the last snprintf, so the head is no longer a C string and
    // its length comes from the pointers.
    memcpy(at, "\r\n", 2);
    return tk::send_all(client, head.get(), static_cast<size_t>(at + 2 - head.get())) ? 1 : 0;
}

void header(int client, const char *type)
{
    header_base(client);
    // Sent with __t because response() would drop a line of more than 1024 characters.
    __t(client, "Content-Type: %s", type);
    response(client, "");
}

void html(int client) { header(client, "text/html; charset=utf-8"); }
void text(int client) { header(client, "text/plain; charset=utf-8"); }
void json(int client) { header(client, "application/json"); }
void textstream(int client) { header(client, "text/event-stream"); }
void jpeg(int client) { header(client, "image/jpeg"); }

void octstream(int client, const char *filename)
{
    header_base(client);
    __t(client, "Content-Type: application/octet-stream");
    __t(client, "Content-Disposition: attachment; filename=\"%s\"", filename);
    response(client, "");
}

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

int __t(int client, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    size_t size = 0;
    tk::malloc_ptr<char> line(tk::vformat(format, args, &size));
    va_end(args);
    if (!line)
        return 1;

    // At most 1022 characters plus CR LF fill one piece of 1024. A text of 2500 goes out as 1024,
    // 1024 and 452 bytes, then CR LF.
    if (size < max_line - 1)
        return response(client, line.get());
    int result = 1;
    for (size_t at = 0; at < size && result; at += piece)
        result = tk::send_all(client, line.get() + at, size - at < piece ? size - at : piece) ? 1 : 0;
    if (result)
        tk::send_all(client, "\r\n", 2);
    return result;
}

int __ti(int client, int number)
{
    // The longest 32-bit value, -2147483648, takes 11 characters and the terminator.
    char digits[15];
    snprintf(digits, sizeof digits, "%d", number);
    return response(client, digits);
}

int __b(int client, const void *data, int length)
{
    // Tested before the cast, which would turn -1 into a huge size.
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
        // A short read means the end or an error, and ferror tells which. A file of 2048 bytes
        // needs a third read, which gives 0 bytes, sends nothing and returns 1.
        if (n < sizeof block)
            return ferror(file.get()) ? 0 : 1;
    }
}

int __f(int client, const char *path)
{
    tk::file_ptr file(fopen(path, "r"));
    if (!file) {
        TK_LOG("Cannot read : %s\n", path);
        return 0;
    }
    char line[piece];
    // fgets keeps the line break and reserves a byte for the terminator, so a piece has at most
    // 1023 characters. It gives null at the end and on an error alike, hence the ferror below.
    while (fgets(line, sizeof line, file.get()))
        if (!tk::send_all(client, line, strlen(line)))
            return 0;
    return ferror(file.get()) ? 0 : 1;
}

void redirect(int client, const char *url)
{
    __t(client, "<html><head><meta http-equiv=\"refresh\" content=\"0; url=%s\"></head><body></body></html>", url);
}

void unknow(int client)
{
    html(client);
    __t(client, "404 API not found");
}

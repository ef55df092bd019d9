/* The reference of the HTTP figures: the least a server can do to answer a
 * request on a new connection with a fixed response. Each thread has its
 * own listening socket on 127.0.0.1 (SO_REUSEPORT), accepts, reads the
 * request head, writes the response and closes.
 *
 *   tk_responder --port N [--threads T] [--mode lines|cork|one] [--response FILE]
 *
 * The response is the plugin's hello response, or the bytes of FILE (a
 * response of the plugin as received, so that both put the same bytes on
 * the wire in the same sends).
 * lines: one send per line (up to and including each line feed), as the
 *        plugin writes;
 * cork:  the same sends between TCP_CORK on and off;
 * one:   the whole response in one write. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char hello[] = "HTTP/1.0 200 OK\r\n"
                            "Server: tarn \r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n"
                            "\r\n"
                            "Hello, world!\r\n";

enum { max_response = 64 * 1024, max_lines = 4096 };
static char whole[max_response];
static size_t whole_len;
static size_t line_start[max_lines + 1];
static int line_count;

enum mode { mode_lines, mode_cork, mode_one };

static int port;
static enum mode mode = mode_lines;

/* Reads until the blank line that ends the request head (or EOF). */
static int read_head(int fd)
{
    char buf[8192];
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(fd, buf + have, sizeof buf - 1 - have, 0);
        if (n <= 0)
            return -1;
        have += (size_t)n;
        buf[have] = '\0';
        if (strstr(buf, "\r\n\r\n"))
            return 0;
        if (have == sizeof buf - 1)
            return -1;
    }
}

static void set_cork(int fd, int on) { setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

static void answer(int fd)
{
    if (read_head(fd) != 0)
        return;
    if (mode == mode_one) {
        (void)!send(fd, whole, whole_len, MSG_NOSIGNAL);
        return;
    }
    if (mode == mode_cork)
        set_cork(fd, 1);
    for (int i = 0; i < line_count; ++i)
        (void)!send(fd, whole + line_start[i], line_start[i + 1] - line_start[i], MSG_NOSIGNAL);
    if (mode == mode_cork)
        set_cork(fd, 0);
}

static void *serve(void *arg)
{
    (void)arg;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 4096) != 0) {
        perror("tk_responder: bind");
        exit(1);
    }
    for (;;) {
        int fd = accept(s, NULL, NULL);
        if (fd < 0)
            continue;
        answer(fd);
        close(fd);
    }
    return NULL;
}

/* Splits the response into its lines: each ends after a line feed. */
static void split_lines(void)
{
    line_count = 0;
    line_start[0] = 0;
    for (size_t i = 0; i < whole_len && line_count < max_lines; ++i)
        if (whole[i] == '\n' || i + 1 == whole_len)
            line_start[++line_count] = i + 1;
    line_start[line_count] = whole_len;
}

static int load_response(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    whole_len = fread(whole, 1, sizeof whole, f);
    int too_long = fgetc(f) != EOF;
    fclose(f);
    return too_long || whole_len == 0 ? -1 : 0;
}

int main(int argc, char **argv)
{
    int threads = 4;
    const char *response = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0)
            port = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--threads") == 0)
            threads = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--response") == 0)
            response = argv[i + 1];
        else if (strcmp(argv[i], "--mode") == 0)
            mode = strcmp(argv[i + 1], "one") == 0    ? mode_one
                   : strcmp(argv[i + 1], "cork") == 0 ? mode_cork
                                                      : mode_lines;
    }
    if (port <= 0 || port > 65535 || threads < 1 || threads > 256) {
        fprintf(stderr, "usage: tk_responder --port N [--threads T] [--mode lines|cork|one] [--response FILE]\n");
        return 2;
    }
    if (response) {
        if (load_response(response) != 0) {
            fprintf(stderr, "tk_responder: cannot use %s as response\n", response);
            return 1;
        }
    } else {
        whole_len = strlen(hello);
        memcpy(whole, hello, whole_len);
    }
    split_lines();
    fprintf(stderr, "tk_responder: listening on http://127.0.0.1:%d/\n", port);
    pthread_t t;
    for (int i = 1; i < threads; ++i)
        pthread_create(&t, NULL, serve, NULL);
    serve(NULL);
    return 0;
}

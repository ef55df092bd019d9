/* A stand-in plugin for measurements only: tarn loads it with --plugin, and
 * it hands every call on to the built lua.so, corking the client socket
 * (TCP_CORK) around each plain request. The plugin's sends stay what they
 * are; the kernel merely joins them into full segments until the uncork
 * after handler returns. WebSocket connections and requests that accept
 * text/event-stream (a browser's EventSource) stay uncorked, so that what
 * they stream leaves at once.
 *
 * It shows, in the same run, what corking in the host would gain. It is
 * never installed and is not part of the plugin. */
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "dictionary.h"

#define CORK_EXPORT __attribute__((visibility("default")))

static void (*real_init)(const char *, const char *, const char *, const char *, int);
static void (*real_handler)(int, const char *, const char *, dict_t);
static void (*real_pexit)(void);
static int (*real_ws_enable)(dict_t);
static void *(*real_dvalue)(dict_t, const char *);

static void *need(void *lib, const char *name)
{
    void *p = dlsym(lib, name);
    if (!p) {
        fprintf(stderr, "cork plugin: %s has no %s\n", LUA_SO_PATH, name);
        exit(1);
    }
    return p;
}

__attribute__((constructor)) static void load_real(void)
{
    void *lib = dlopen(LUA_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cork plugin: %s\n", dlerror());
        exit(1);
    }
    *(void **)&real_init = need(lib, "__init_plugin__");
    *(void **)&real_handler = need(lib, "handler");
    *(void **)&real_pexit = need(lib, "pexit");
    *(void **)&real_ws_enable = need(lib, "ws_enable");
    *(void **)&real_dvalue = need(lib, "dvalue");
}

/* Streams must stay live: no cork for WebSocket or event streams. */
static int corkable(dict_t request)
{
    if (real_ws_enable(request))
        return 0;
    const char *accept = real_dvalue(request, "HTTP_ACCEPT");
    return !(accept && strstr(accept, "text/event-stream"));
}

CORK_EXPORT void __init_plugin__(const char *name, const char *db_prefix, const char *htdocs_dir,
                                 const char *config_base, int host_number)
{
    real_init(name, db_prefix, htdocs_dir, config_base, host_number);
}

CORK_EXPORT void handler(int client, const char *method, const char *path, dict_t request)
{
    int on = 1, off = 0;
    int cork = corkable(request);
    if (cork)
        setsockopt(client, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    real_handler(client, method, path, request);
    if (cork)
        setsockopt(client, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

CORK_EXPORT void pexit(void)
{
    real_pexit();
}

// What the plugin adds to a request: `handler` with a hello script over a
// socketpair, against the bare interpreter cycle of the same script file in
// this binary (new state, standard libraries, load, run, close); and, each
// against that handler row, the same answer written with std.head, and the
// same request carrying the header fields a browser sends.
#include <lua.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "arena.h"
#include "bench.h"
#include "support/files.h"
#include "dictionary.h"
#include "plugin.h"

namespace bench {
namespace {

const char hello_script[] = "local std = modules.std()\n"
                            "std._text(REQUEST.id)\n"
                            "std._t(REQUEST.id, \"Hello, world!\")\n";

// The same answer through std.head, in one send instead of four.
const char head_script[] = "local std = modules.std()\n"
                           "std.head(REQUEST.id, 200, {[\"Content-Type\"] = \"text/plain; charset=utf-8\"})\n"
                           "std._t(REQUEST.id, \"Hello, world!\")\n";

// The plugin initialised over a temporary folder holding api.lua.
struct site {
    std::string root, script;
    site()
    {
        char tmpl[] = "/tmp/tk-bench-XXXXXX";
        root = mkdtemp(tmpl);
        mkdir((root + "/htdocs").c_str(), 0755);
        mkdir((root + "/config").c_str(), 0755);
        mkdir((root + "/config/lua").c_str(), 0755);
        script = root + "/config/lua/api.lua";
        use(hello_script);
        auto *init = fn<decltype(::__init_plugin__)>("__init_plugin__");
        // __init_plugin__ logs one line to standard output; keep it off the
        // benchmark's console.
        fflush(stdout);
        int saved = dup(1);
        FILE *null = freopen("/dev/null", "w", stdout);
        (void)null;
        init("lua", (root + "/db/").c_str(), (root + "/htdocs").c_str(), (root + "/config").c_str(), 0);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    // Each benchmark writes its script before it runs, as repetitions of
    // different rows interleave.
    void use(const char *text) const
    {
        FILE *f = fopen(script.c_str(), "w");
        fputs(text, f);
        fclose(f);
    }
    ~site()
    {
        if (tk::remove_tree(root.c_str(), true) != 0)
            fprintf(stderr, "tk_micro: could not remove %s\n", root.c_str());
    }
};

site &the_site()
{
    static site s;
    return s;
}

// Reads whatever the script sent, so that the socket never fills up.
void drain(int fd)
{
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// The header fields of a browser's GET, as tarn hands them to the plugin.
const char *const browser_fields[][2] = {
    {"HTTP_HOST", "127.0.0.1:8080"},
    {"HTTP_USER_AGENT", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"},
    {"HTTP_ACCEPT", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"HTTP_ACCEPT_LANGUAGE", "en-GB,en;q=0.9"},
    {"HTTP_ACCEPT_ENCODING", "gzip, deflate"},
    {"HTTP_CONNECTION", "keep-alive"},
    {"HTTP_UPGRADE_INSECURE_REQUESTS", "1"},
    {"HTTP_COOKIE", "visits=3; theme=dark"},
    {"REMOTE_ADDR", "127.0.0.1"},
    {"REMOTE_PORT", "51234"},
};

void run_handler(benchmark::State &st, const char *script, bool browser)
{
    auto *handler = fn<decltype(::handler)>("handler");
    auto *make = fn<decltype(::dict)>("dict");
    auto *put = fn<decltype(::dput)>("dput");
    auto *release = fn<decltype(::freedict)>("freedict");
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        st.SkipWithError("socketpair failed");
        return;
    }
    // A small request as a host hands it over.
    static char host[] = "127.0.0.1:8080", agent[] = "curl/7.88.1", accept[] = "*/*";
    dict_t request = make();
    put(request, "host", host);
    put(request, "user-agent", agent);
    put(request, "accept", accept);
    if (browser)
        for (const auto &f : browser_fields)
            put(request, f[0], const_cast<char *>(f[1]));
    the_site().use(script);
    // The peer's reading is not the plugin's work: it is done every 16
    // requests, well within what the socket buffers hold, so that its cost
    // hardly shows in the figure.
    unsigned n = 0;
    for (auto _ : st) {
        handler(sv[0], "GET", "", request);
        if (++n % 16 == 0)
            drain(sv[1]);
    }
    release(request);
    close(sv[0]);
    close(sv[1]);
}

// The same script file through the interpreter alone. It has no `modules`,
// so its first line fails: the cycle loads and compiles the whole file and
// stops at the first statement, which is what a bare interpreter can run.
void bare_cycle(benchmark::State &st, bool arena)
{
    the_site().use(hello_script);
    const std::string &script = the_site().script;
    for (auto _ : st) {
        lua_State *L = arena ? arena_newstate() : luaL_newstate();
        luaL_openlibs(L);
        if (luaL_loadfilex(L, script.c_str(), nullptr) == LUA_OK)
            lua_pcallk(L, 0, 0, 0, 0, nullptr);
        if (arena)
            arena_close(L);
        else
            lua_close(L);
    }
}

} // namespace

void register_request()
{
    if (!fn<decltype(::handler)>("handler"))
        return;
    // These three figures are close to one another and the machine may be
    // busy: more repetitions, interleaved by bench/run, steady the medians.
    // The bare cycle with the default allocator is the reference of both
    // rows (bench/table.py shares it).
    constexpr int reps = 7;
    pair_side("handler hello", true, "handler over a socketpair",
              [](benchmark::State &st) { run_handler(st, hello_script, false); })
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(reps);
    pair_side("handler hello", false, "bare cycle, default allocator",
              [](benchmark::State &st) { bare_cycle(st, false); })
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(reps);
    pair_side("bare cycle with the arena", true, "bare cycle, arena allocator",
              [](benchmark::State &st) { bare_cycle(st, true); })
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(reps);
    pair_side("handler std.head", true, "std.head and a line",
              [](benchmark::State &st) { run_handler(st, head_script, false); })
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(reps);
    pair_side("handler std.head", false, "_text and a line",
              [](benchmark::State &st) { run_handler(st, hello_script, false); })
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(reps);
    pair_side("handler with browser headers", true, "hello, 8 header fields and the peer",
              [](benchmark::State &st) { run_handler(st, hello_script, true); })
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(reps);
    pair_side("handler with browser headers", false, "hello, 3 fields",
              [](benchmark::State &st) { run_handler(st, hello_script, false); })
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(reps);
}

} // namespace bench

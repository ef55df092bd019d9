// What the plugin adds to a request: `handler` over a socketpair, against
// the bare interpreter cycle of the same script file in this binary (new
// state, standard libraries, load, run, close), and against a request
// served the way handler served every request before its image and kept
// chunks: a brand-new state and the script compiled from its files; and,
// each against the hello handler row, the same answer written with
// std.head, and the same request carrying the header fields a browser
// sends.
#include <dirent.h>
#include <lua.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "arena.h"
#include "bench.h"
#include "support/files.h"
#include "support/handles.h"
#include "dictionary.h"
#include "modules.h"
#include "plugin.h"
#include "utils.h"

namespace bench {
namespace {

// Writes `text` to `path`; the benchmark cannot go on without it.
void write_file(const std::string &path, const std::string &text)
{
    tk::file_ptr out(fopen(path.c_str(), "wb"));
    if (!out || fwrite(text.data(), 1, text.size(), out.get()) != text.size() || fclose(out.release()) != 0) {
        fprintf(stderr, "tk_micro: cannot write %s\n", path.c_str());
        exit(1);
    }
}

std::string read_file(const std::string &path)
{
    tk::file_ptr in(fopen(path.c_str(), "rb"));
    if (!in) {
        fprintf(stderr, "tk_micro: cannot read %s\n", path.c_str());
        exit(1);
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in.get())) > 0)
        text.append(buf, n);
    return text;
}

void copy_file(const std::string &from, const std::string &to) { write_file(to, read_file(from)); }

// The same answer as bench/scripts/hello.lua through std.head, in one send
// instead of four.
const char head_script[] = "local std = modules.std()\n"
                           "std.head(REQUEST.id, 200, {[\"Content-Type\"] = \"text/plain; charset=utf-8\"})\n"
                           "std._t(REQUEST.id, \"Hello, world!\")\n";

// A temporary configuration folder whose api.lua is a script of
// bench/scripts (or the text given), with the helper files of
// bench/scripts/lib beside it. Each row has a folder of its own, made
// before any runs, since the plugin keeps a compiled script only once the
// file has settled.
struct site {
    std::string root, config, script;
    explicit site(const char *script_name, const char *text = nullptr)
    {
        char tmpl[] = "/tmp/tk-bench-XXXXXX";
        root = mkdtemp(tmpl);
        config = root + "/config";
        mkdir((root + "/htdocs").c_str(), 0755);
        mkdir(config.c_str(), 0755);
        mkdir((config + "/lua").c_str(), 0755);
        mkdir((config + "/lua/lib").c_str(), 0755);
        script = config + "/lua/api.lua";
        if (text) {
            write_file(script, text);
        } else {
            copy_file(std::string(BENCH_SCRIPTS_DIR "/") + script_name, script);
        }
        std::string lib = BENCH_SCRIPTS_DIR "/lib";
        if (DIR *d = opendir(lib.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    copy_file(lib + "/" + e->d_name, config + "/lua/lib/" + e->d_name);
            closedir(d);
        }
    }
    ~site()
    {
        if (tk::remove_tree(root.c_str(), true) != 0)
            fprintf(stderr, "tk_micro: could not remove %s\n", root.c_str());
    }

    // Points the plugin at this site, as the host's start does.
    void use() const
    {
        auto *record = fn<plugin_header_t>("__plugin__");
        if (record->config_base && config == record->config_base)
            return;
        auto *init = fn<decltype(::__init_plugin__)>("__init_plugin__");
        // __init_plugin__ logs one line to standard output; keep it off the
        // benchmark's console.
        fflush(stdout);
        int saved = dup(1);
        FILE *null = freopen("/dev/null", "w", stdout);
        (void)null;
        init("lua", (root + "/db/").c_str(), (root + "/htdocs").c_str(), config.c_str(), 0);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

site &hello_site()
{
    static site s("hello.lua");
    return s;
}

site &helpers_site()
{
    static site s("helpers.lua");
    return s;
}

site &head_site()
{
    static site s("head", head_script);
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

// A connected socketpair and a small request as a host hands it over,
// with a browser's header fields when `browser` is set.
struct connection {
    int sv[2] = {-1, -1};
    dict_t request = nullptr;
    explicit connection(bool browser)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return;
        static char host[] = "127.0.0.1:8080", agent[] = "curl/7.88.1", accept[] = "*/*";
        request = fn<decltype(::dict)>("dict")();
        auto *put = fn<decltype(::dput)>("dput");
        put(request, "host", host);
        put(request, "user-agent", agent);
        put(request, "accept", accept);
        if (browser)
            for (const auto &f : browser_fields)
                put(request, f[0], const_cast<char *>(f[1]));
    }
    ~connection()
    {
        if (request)
            fn<decltype(::freedict)>("freedict")(request);
        if (sv[0] >= 0) {
            close(sv[0]);
            close(sv[1]);
        }
    }
};

// Runs `serve` once per iteration on a connection. The peer's reading is
// not the plugin's work, and it is not small: the receiving side of a
// socketpair copies and frees every segment, about a tenth of a hello
// request's time. It is done every 16 requests, well within what the
// socket buffers hold, with the clock stopped.
template <class F> void serve_requests(benchmark::State &st, const site &s, F serve, bool browser = false)
{
    s.use();
    connection c(browser);
    if (c.sv[0] < 0) {
        st.SkipWithError("socketpair failed");
        return;
    }
    unsigned n = 0;
    for (auto _ : st) {
        serve(c.sv[0], c.request);
        if (++n % 16 == 0) {
            st.PauseTiming();
            drain(c.sv[1]);
            st.ResumeTiming();
        }
    }
}

void run_handler(benchmark::State &st, const site &s, bool browser = false)
{
    auto *handler = fn<decltype(::handler)>("handler");
    serve_requests(
        st, s, [&](int client, dict_t request) { handler(client, "GET", "", request); }, browser);
}

void push_dict(lua_State *L, dict_t d, bool top_level)
{
    lua_createtable(L, 0, 0);
    if (!d)
        return;
    for (int i = 0; i < DICT_BUCKETS; ++i)
        for (dict_entry_t *e = d[i]; e; e = e->next) {
            lua_pushstring(L, e->key);
            if (top_level && strcmp(e->key, "cookie") == 0)
                push_dict(L, static_cast<dict_t>(e->value), false);
            else
                lua_pushstring(L, static_cast<const char *>(e->value));
            lua_settable(L, -3);
        }
}

struct fresh_args {
    int client;
    dict_t request;
    const char *apiroot;
};

int fresh_globals(lua_State *L)
{
    auto *args = static_cast<const fresh_args *>(lua_touserdata(L, 1));
    auto *record = fn<plugin_header_t>("__plugin__");
    static const luaL_Reg loaders[] = {
        {"sqlite", fn<decltype(::luaopen_sqlite)>("luaopen_sqlite")},
        {"std", fn<decltype(::luaopen_standard)>("luaopen_standard")},
        {"JSON", fn<decltype(::luaopen_json)>("luaopen_json")},
        {nullptr, nullptr},
    };
    lua_gc(L, LUA_GCSTOP, 0);
    luaL_openlibs(L);
    luaL_checkversion_(L, 503, LUAL_NUMSIZES);
    lua_createtable(L, 0, 3);
    luaL_setfuncs(L, loaders, 0);
    lua_setglobal(L, "modules");
    lua_createtable(L, 0, 0);
    lua_pushstring(L, record->name);
    lua_setfield(L, -2, "name");
    lua_pushstring(L, record->htdocs_dir);
    lua_setfield(L, -2, "root");
    lua_pushstring(L, args->apiroot);
    lua_setfield(L, -2, "apiroot");
    lua_setglobal(L, "__api__");
    lua_createtable(L, 0, 0);
    lua_pushnumber(L, static_cast<lua_Number>(args->client));
    lua_setfield(L, -2, "id");
    lua_pushstring(L, "GET");
    lua_setfield(L, -2, "method");
    lua_pushstring(L, "");
    lua_setfield(L, -2, "path");
    push_dict(L, args->request, true);
    lua_setfield(L, -2, "query");
    lua_setglobal(L, "REQUEST");
    lua_gc(L, LUA_GCRESTART, 0);
    return 0;
}

// One request as handler served it before the image: the same steps,
// with the plugin's own openers, file tests and arena allocator.
void fresh_request(int client, dict_t request)
{
    static auto *config_dir = fn<decltype(::config_dir)>("config_dir");
    static auto *format = fn<decltype(::__s)>("__s");
    static auto *is_file = fn<decltype(::is_file)>("is_file");
    char *dir = config_dir();
    char *script = format("%s/%s", dir, "api.lua");
    lua_State *L = arena_newstate();
    fresh_args args{client, request, dir};
    lua_pushcfunction(L, fresh_globals);
    lua_pushlightuserdata(L, &args);
    if (lua_pcall(L, 1, 0, 0) == LUA_OK && is_file(script) != 0 && luaL_loadfilex(L, script, nullptr) == LUA_OK &&
        lua_pcall(L, 0, 0, 0) == LUA_OK) {
    } else {
        fprintf(stderr, "tk_micro: %s\n", lua_tostring(L, -1));
    }
    arena_close(L);
    free(script);
    free(dir);
}

void run_fresh(benchmark::State &st, const site &s) { serve_requests(st, s, fresh_request); }

// The same script file through the interpreter alone. It has no `modules`,
// so its first line fails: the cycle loads and compiles the whole file and
// stops at the first statement, which is what a bare interpreter can run.
void bare_cycle(benchmark::State &st, bool arena)
{
    const std::string &script = hello_site().script;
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
    // The plugin keeps a compiled file only once its last change lies a
    // second in the past; the sites are made now so that they have settled
    // by the time their benchmarks run.
    hello_site();
    helpers_site();
    head_site();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // These figures are close to one another and the machine may be busy:
    // more repetitions, interleaved by bench/run, steady the medians. The
    // bare cycle with the default allocator is the reference of the first
    // three rows (bench/table.py shares it).
    constexpr int reps = 7;
    auto side = [&](const char *row, bool ours, const char *what, body f) {
        pair_side(row, ours, what, std::move(f))->Unit(benchmark::kMicrosecond)->Repetitions(reps);
    };
    side("handler hello", true, "handler over a socketpair",
         [](benchmark::State &st) { run_handler(st, hello_site()); });
    side("handler hello", false, "bare cycle, default allocator", [](benchmark::State &st) { bare_cycle(st, false); });
    side("bare cycle with the arena", true, "bare cycle, arena allocator",
         [](benchmark::State &st) { bare_cycle(st, true); });
    side("fresh state per request, hello", true, "as handler before the image",
         [](benchmark::State &st) { run_fresh(st, hello_site()); });
    side("handler three helpers", true, "handler, api.lua dofile-ing 3 files",
         [](benchmark::State &st) { run_handler(st, helpers_site()); });
    side("handler three helpers", false, "fresh state, files compiled (as before)",
         [](benchmark::State &st) { run_fresh(st, helpers_site()); });
    side("handler std.head", true, "std.head and a line", [](benchmark::State &st) { run_handler(st, head_site()); });
    side("handler std.head", false, "_text and a line", [](benchmark::State &st) { run_handler(st, hello_site()); });
    side("handler with browser headers", true, "hello, 8 header fields and the peer",
         [](benchmark::State &st) { run_handler(st, hello_site(), true); });
    side("handler with browser headers", false, "hello, 3 fields",
         [](benchmark::State &st) { run_handler(st, hello_site()); });
}

} // namespace bench

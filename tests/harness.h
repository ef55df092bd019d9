// Test harness: loads the built plugin with dlopen and drives it the way a
// host does. Requests run over a real socketpair; what the script sends is
// read off the peer end, what the plugin logs is read off standard output.
#pragma once

#include <dlfcn.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dictionary.h"

struct lua_State;

namespace harness {

// The plugin library, opened once per process.
void *library();

// Looks up an exported symbol of the plugin; throws when it is missing.
template <class T> T *sym(const char *name)
{
    void *p = dlsym(library(), name);
    if (!p)
        throw std::runtime_error(std::string("missing symbol ") + name);
    return reinterpret_cast<T *>(p);
}

// The plugin's exported function or variable `name`, typed by its
// declaration in the public header that the test includes: a signature that
// drifts from its header no longer builds. A function comes back as a
// function pointer, a variable as a pointer to it.
#define TK_SYM(name) (::harness::sym<decltype(::name)>(#name))

// Runs `f` with standard output redirected and returns what was printed.
std::string capture_stdout(const std::function<void()> &f);

// A fresh temporary folder, removed with its contents on destruction.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(std::string_view name) const { return path + "/" + std::string(name); }
};

void write_file(const std::string &path, std::string_view content);
std::string read_file(const std::string &path);

// A request dictionary built with the plugin's own dict/dput. It owns the
// value texts and a nested cookie dictionary, and releases all of it.
class Dict {
public:
    Dict();
    Dict(std::initializer_list<std::pair<std::string, std::string>> entries);
    ~Dict();
    Dict(const Dict &) = delete;
    Dict &operator=(const Dict &) = delete;

    Dict &put(const std::string &key, const std::string &value);
    Dict &put_null(const std::string &key);
    // Stores `nested` under key; the nested dictionary is owned by this one.
    Dict &put_dict(const std::string &key, std::unique_ptr<Dict> nested);
    dict_t get() const { return d_; }

private:
    dict_t d_;
    std::vector<std::unique_ptr<char[]>> values_;
    std::vector<std::unique_ptr<Dict>> nested_;
};

struct Result {
    std::string wire;               // every byte the peer received
    std::vector<std::string> sends; // one element per record (SOCK_SEQPACKET)
    std::string log;                // standard output during the request
};

struct Options {
    std::string method = "GET";
    std::string path = "";
    bool seqpacket = false; // keep send boundaries visible
    // When set, runs in its own thread with the peer's end of the socket
    // instead of the default reader, and may talk to the script (WebSocket).
    // What it returns becomes Result::wire.
    std::function<std::string(int fd)> peer;
};

// Runs writer(fd) on one end of a fresh socketpair while the other end is
// read (or handed to `peer`), capturing standard output meanwhile. With
// `seqpacket` every send arrives as its own element of Result::sends,
// empty sends included.
Result capture_sends(const std::function<void(int fd)> &writer, bool seqpacket = false,
                     const std::function<std::string(int fd)> &peer = {});

// The plugin initialised once per process with temporary folders:
// name "lua", htdocs {root}/htdocs, config_base {root}/config,
// db_prefix {root}/db/.
class Plugin {
public:
    static Plugin &get();

    std::string root, htdocs, config_base, db_prefix;
    std::string apiroot() const { return config_base + "/lua"; }
    std::string init_log; // what __init_plugin__ printed

    // Writes api.lua and runs one request.
    Result run(std::string_view script, const Dict *request = nullptr, const Options &opt = {});
    // Runs one request with whatever api.lua is in place.
    Result request(const Dict *request = nullptr, const Options &opt = {});

    void write_script(std::string_view script);

    // Runs whatever api.lua is in place `iterations` times on each of
    // queries.size() threads at once, as a threaded host does: thread t
    // passes queries[t], with "seq" set to the iteration before each
    // request. The threads start their first requests together. Nobody reads what the requests send, and standard output
    // is not captured (it is shared by the threads).
    void run_on_threads(std::vector<std::unique_ptr<Dict>> &queries, int iterations, const char *path);

private:
    Plugin();
};

// Sends every byte of `data` on fd.
void send_all(int fd, std::string_view data);
// Reads until end of stream.
std::string read_all(int fd);
// Reads exactly n bytes (fewer only at end of stream).
std::string read_n(int fd, size_t n);

} // namespace harness

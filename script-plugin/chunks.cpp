// Compiled chunks kept while their file is unchanged (see chunks-internal.h).
//
// Compiling a script costs far more than loading its compiled form, and the
// same few files are compiled for every request. So the first load of a text
// file compiles it as luaL_loadfilex would, from the same bytes under the same
// chunk name, and keeps lua_dump's unstripped output: loading that gives a
// function with the same source, lines and names. Later loads compare the
// file's identity by one stat and take the kept form while it matches.
//
// Identity alone is not enough right after a write: file times come from a
// clock that moves in ticks of a few milliseconds, so a second write of the
// same size within one tick leaves device, inode, size and both times as
// they were. A compiled form is therefore only kept when the file's change
// time lies well before the moment its bytes were read: any later write
// stamps a change time after that moment, so it changes the identity. A
// file changed in the last second is compiled on every load, as it would be
// without reuse.
#include "chunks-internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arena.h"
#include "support/handles.h"

namespace {

constexpr long long settle_ns = 1000000000LL;
// Enough for the compiled form of a large site; the host's "chunk-cache"
// setting gives another bound (0 keeps nothing).
constexpr size_t default_limit = 32u << 20;
std::atomic<size_t> kept_limit{default_limit};

struct identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
};

identity identity_of(const struct stat &st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same(const identity &a, const identity &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

long long nanoseconds(const timespec &t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// A kept form shared by the cache and the loads using it, freed by the last
// of them. (std::shared_ptr would do, but its control block's type
// information would leave the plugin as exported names.)
class code_ptr {
public:
    code_ptr() = default;
    explicit code_ptr(std::string bytes) : p_(new shared{{1}, std::move(bytes)}) {}
    code_ptr(const code_ptr &o) : p_(o.p_)
    {
        if (p_)
            p_->users.fetch_add(1, std::memory_order_relaxed);
    }
    code_ptr &operator=(code_ptr o)
    {
        std::swap(p_, o.p_);
        return *this;
    }
    ~code_ptr()
    {
        if (p_ && p_->users.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete p_;
    }
    explicit operator bool() const { return p_ != nullptr; }
    const std::string &operator*() const { return p_->bytes; }

private:
    struct shared {
        std::atomic<unsigned> users;
        std::string bytes;
    };
    shared *p_ = nullptr;
};

// The kept forms by path, least recently used dropped first when the bound
// is reached. Loads take a reference and undump outside the lock.
class chunk_cache {
public:
    size_t limit() const { return kept_limit.load(std::memory_order_relaxed); }

    code_ptr find(const char *path, const identity &id)
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto at = index_.find(path);
        if (at == index_.end() || !same(at->second->id, id))
            return {};
        order_.splice(order_.begin(), order_, at->second);
        return at->second->code;
    }

    void put(const char *path, const identity &id, code_ptr code)
    {
        std::lock_guard<std::mutex> hold(lock_);
        drop(path);
        size_t size = cost(path, *code);
        size_t bound = limit();
        if (size > bound)
            return;
        while (bytes_ + size > bound)
            erase(std::prev(order_.end()));
        order_.push_front({path, id, std::move(code)});
        try {
            index_.emplace(order_.front().path, order_.begin());
        } catch (...) {
            order_.pop_front();
            throw;
        }
        bytes_ += size;
    }

    void forget(const char *path)
    {
        std::lock_guard<std::mutex> hold(lock_);
        drop(path);
    }

private:
    struct entry {
        std::string path;
        identity id;
        code_ptr code;
    };
    using position = std::list<entry>::iterator;

    static size_t cost(std::string_view path, const std::string &code) { return path.size() + code.size(); }

    void drop(const char *path)
    {
        auto at = index_.find(path);
        if (at != index_.end())
            erase(at->second);
    }

    void erase(position p)
    {
        bytes_ -= cost(p->path, *p->code);
        index_.erase(p->path);
        order_.erase(p);
    }

    std::mutex lock_;
    std::list<entry> order_; // most recently used first
    std::unordered_map<std::string_view, position> index_;
    size_t bytes_ = 0;
};

chunk_cache &the_cache()
{
    static chunk_cache cache;
    return cache;
}

// luaL_loadfilex has no answer of its own to give here: the caller calls it.
constexpr int not_reused = -1;

// Reads a whole regular file of at most `limit` bytes; false when that
// cannot be done, and luaL_loadfilex is to say why.
bool read_file(const char *path, size_t limit, struct stat &st, std::string &bytes)
{
    // Non-blocking, so that a FIFO put in the file's place is seen by fstat
    // instead of waiting for a writer; reads of a regular file ignore it.
    tk::unique_fd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit)
        return false;
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (bytes.size() > limit)
                return false;
            bytes.resize(bytes.size() * 2);
        }
        ssize_t n = read(file.get(), &bytes[have], bytes.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    bytes.resize(have);
    return true;
}

// What luaL_loadfilex gives the parser of a file: a leading UTF-8 byte
// order mark dropped, a first line starting with '#' dropped but for its
// line break (so that line numbers hold), the rest as it is. The same
// steps over the file's bytes, down to their odd cases (a mark cut short
// stays). Returns false when what follows is a compiled chunk.
bool parser_input(const std::string &file, std::string &head, size_t &rest)
{
    size_t at = 0;
    auto next = [&]() -> int { return at < file.size() ? static_cast<unsigned char>(file[at++]) : EOF; };
    const char *mark = "\xEF\xBB\xBF";
    int c;
    for (;;) {
        c = next();
        if (c == EOF || c != static_cast<unsigned char>(*mark++))
            break;
        head += static_cast<char>(c);
        if (*mark == '\0') {
            head.clear();
            c = next();
            break;
        }
    }
    if (c == '#') {
        do
            c = next();
        while (c != EOF && c != '\n');
        c = next();
        head += '\n';
    }
    if (c == LUA_SIGNATURE[0])
        return false;
    if (c != EOF)
        head += static_cast<char>(c);
    rest = at;
    return true;
}

struct pieces {
    std::string_view parts[2];
    int next = 0;
};

const char *read_pieces(lua_State *, void *ud, size_t *size)
{
    auto *p = static_cast<pieces *>(ud);
    while (p->next < 2) {
        std::string_view part = p->parts[p->next++];
        if (!part.empty()) {
            *size = part.size();
            return part.data();
        }
    }
    *size = 0;
    return nullptr;
}

int append(lua_State *, const void *p, size_t n, void *ud)
{
    try {
        static_cast<std::string *>(ud)->append(static_cast<const char *>(p), n);
        return 0;
    } catch (...) {
        return 1;
    }
}

// Loads the kept form. The chunk name only names a broken compiled chunk,
// which this never is: the source name comes from the kept form itself.
int load_kept(lua_State *L, const std::string &code, const char *path)
{
    pieces input{{code, {}}};
    return lua_load(L, read_pieces, &input, path, "b");
}

// A thread's image also holds, ready to run, the kept files that its
// requests loaded before it was built, and taking one costs no undump at
// all. They wait on the stack of a coroutine of their own at the bottom of
// the image's main stack, where no script reaches them, and each is given
// out once per request (the image brings it back for the next), exactly as
// loading it would make it: a new closure whose first upvalue is the
// registry's globals table.
constexpr size_t warm_files = 32;
constexpr int warm_state_kb = 80; // keeps each thread's image under 96 KiB

struct known_file {
    std::string path;
    identity id;
};

struct thread_files {
    std::vector<known_file> recent; // loaded and kept since the image was built
    std::vector<known_file> warm;   // in the image, at slot i + 1 of the holder
    lua_State *holder = nullptr;
};

thread_local thread_files files;

void note_loaded(const char *path, const identity &id)
{
    try {
        for (known_file &f : files.recent)
            if (f.path == path) {
                f.id = id;
                return;
            }
        if (files.recent.size() < warm_files)
            files.recent.push_back({path, id});
    } catch (...) { // only a file fewer in the next image
    }
}

bool take_warm(lua_State *L, const char *path, const identity &id)
{
    lua_State *holder = files.holder;
    if (!holder || !arena_holds_image(L))
        return false;
    for (size_t i = 0; i < files.warm.size(); ++i) {
        int slot = static_cast<int>(i) + 1;
        if (files.warm[i].path != path || !same(files.warm[i].id, id))
            continue;
        if (lua_type(holder, slot) != LUA_TFUNCTION)
            return false; // given out already in this request
        lua_pushvalue(holder, slot);
        lua_xmove(holder, L, 1);
        lua_pushnil(holder);
        lua_replace(holder, slot);
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        if (!lua_setupvalue(L, -2, 1))
            lua_pop(L, 1);
        return true;
    }
    return false;
}

// Compiles the file from its bytes and keeps the result once the file has
// settled. Only lua_load and lua_dump touch the state, and neither raises.
int compile(lua_State *L, const char *path, const char *mode, chunk_cache &cache)
{
    timespec read_at;
    clock_gettime(CLOCK_REALTIME, &read_at);
    struct stat st;
    std::string bytes, head, name;
    size_t rest = 0;
    try {
        if (!read_file(path, cache.limit(), st, bytes) || !parser_input(bytes, head, rest))
            return not_reused;
        name = std::string("@") + path;
    } catch (...) {
        return not_reused;
    }
    pieces input{{head, std::string_view(bytes).substr(rest)}};
    int status = lua_load(L, read_pieces, &input, name.c_str(), mode);
    try {
        identity id = identity_of(st);
        if (status == LUA_OK && nanoseconds(id.ctime) + settle_ns < nanoseconds(read_at)) {
            std::string code;
            if (lua_dump(L, append, &code, 0) == 0) {
                cache.put(path, id, code_ptr(std::move(code)));
                note_loaded(path, id);
                return status;
            }
        }
        cache.forget(path);
    } catch (...) { // not kept, and loaded all the same
    }
    return status;
}

int reuse(lua_State *L, const char *path, const char *mode, const struct stat *seen)
{
    chunk_cache &cache = the_cache();
    if (!path || (mode && !strchr(mode, 't')) || cache.limit() == 0)
        return not_reused;
    struct stat st;
    if (!seen) {
        if (stat(path, &st) != 0)
            return not_reused;
        seen = &st;
    }
    if (!S_ISREG(seen->st_mode))
        return not_reused;
    identity id = identity_of(*seen);
    if (take_warm(L, path, id)) {
        note_loaded(path, id);
        return LUA_OK;
    }
    try {
        if (code_ptr code = cache.find(path, id)) {
            int status = load_kept(L, *code, path);
            if (status == LUA_OK)
                note_loaded(path, id);
            return status;
        }
    } catch (...) {
        return not_reused;
    }
    return compile(L, path, mode, cache);
}

// The package library's own search, taken from the first state this runs
// in: every state's package.searchpath is the same C function.
std::atomic<lua_CFunction> package_searchpath{nullptr};

int dofile_continue(lua_State *L, int, lua_KContext) { return lua_gettop(L) - 1; }

int chunk_dofile(lua_State *L)
{
    const char *path = luaL_optstring(L, 1, nullptr);
    lua_settop(L, 1);
    if (chunks_loadfile(L, path, nullptr) != LUA_OK)
        return lua_error(L);
    lua_callk(L, 0, LUA_MULTRET, 0, dofile_continue);
    return dofile_continue(L, 0, 0);
}

int chunk_loadfile(lua_State *L)
{
    const char *path = luaL_optstring(L, 1, nullptr);
    const char *mode = luaL_optstring(L, 2, nullptr);
    int env = !lua_isnone(L, 3) ? 3 : 0;
    if (chunks_loadfile(L, path, mode) != LUA_OK) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    if (env != 0) {
        lua_pushvalue(L, env);
        if (!lua_setupvalue(L, -2, 1))
            lua_pop(L, 1);
    }
    return 1;
}

// Upvalue 1 is the package table, as for the searcher it replaces.
int chunk_searcher(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    lua_getfield(L, lua_upvalueindex(1), "path");
    if (!lua_tostring(L, -1))
        return luaL_error(L, "'package.%s' must be a string", "path");
    lua_pushcfunction(L, package_searchpath.load(std::memory_order_relaxed));
    lua_pushstring(L, name);
    lua_pushvalue(L, -3);
    lua_pushliteral(L, ".");
    lua_pushliteral(L, LUA_DIRSEP);
    lua_call(L, 4, 2);
    if (lua_isnil(L, -2))
        return 1; // the list of files tried
    lua_pop(L, 1);
    const char *filename = lua_tostring(L, -1);
    if (chunks_loadfile(L, filename, nullptr) != LUA_OK)
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1), filename,
                          lua_tostring(L, -1));
    lua_pushstring(L, filename);
    return 2;
}

} // namespace

int chunks_loadfile(lua_State *L, const char *path, const char *mode)
{
    int status = reuse(L, path, mode, nullptr);
    return status != not_reused ? status : luaL_loadfilex(L, path, mode);
}

int chunks_loadfile_seen(lua_State *L, const char *path, const struct stat *seen)
{
    int status = seen ? reuse(L, path, nullptr, seen) : not_reused;
    return status != not_reused ? status : luaL_loadfilex(L, path, nullptr);
}

int chunks_warm(lua_State *L)
{
    files.holder = nullptr;
    files.warm.clear();
    lua_State *holder = lua_newthread(L);
    // Nothing below raises: lua_load reports its errors, lua_checkstack and
    // lua_gc neither raise nor collect (the collector is stopped).
    std::vector<known_file> recent;
    std::swap(recent, files.recent);
    chunk_cache &cache = the_cache();
    for (const known_file &f : recent) {
        if (lua_gc(L, LUA_GCCOUNT, 0) >= warm_state_kb || !lua_checkstack(holder, 2))
            break;
        try {
            code_ptr code = cache.find(f.path.c_str(), f.id);
            if (!code)
                continue;
            files.warm.reserve(files.warm.size() + 1);
            if (load_kept(holder, *code, f.path.c_str()) != LUA_OK) {
                lua_pop(holder, 1);
                continue;
            }
            files.warm.push_back(f);
        } catch (...) {
            break;
        }
    }
    files.warm.resize(static_cast<size_t>(lua_gettop(holder)));
    files.holder = holder;
    return 1;
}

void chunks_install(lua_State *L)
{
    lua_pushcfunction(L, chunk_dofile);
    lua_setglobal(L, "dofile");
    lua_pushcfunction(L, chunk_loadfile);
    lua_setglobal(L, "loadfile");
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    lua_getfield(L, -1, LUA_LOADLIBNAME);
    lua_getfield(L, -1, "searchpath");
    package_searchpath.store(lua_tocfunction(L, -1), std::memory_order_relaxed);
    lua_getfield(L, -2, "searchers");
    lua_pushvalue(L, -3);
    lua_pushcclosure(L, chunk_searcher, 1);
    lua_rawseti(L, -2, 2);
    lua_pop(L, 4);
}

void chunks_set_limit(size_t bytes) { kept_limit.store(bytes, std::memory_order_relaxed); }

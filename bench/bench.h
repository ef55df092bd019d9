// Shared pieces of the micro benchmarks: the plugin opened with dlopen, and
// the naming of benchmark pairs.
//
// Every benchmark is one side of a pair, named "ROW|SIDE|WHAT": ROW is the
// line of the final table, SIDE is "ours" or "ref", WHAT says what was run.
// bench/table.py puts the two sides of a row next to each other.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace bench {

// The built plugin, opened once, as the host opens it. Exits when it
// cannot be opened. libcrypto, linked here as a reference, exports
// SHA1_Init, SHA1_Update, SHA1_Final and SHA1_Transform too; the plugin's
// own calls between those names still stay inside it, since it is linked
// with -Bsymbolic-functions, so no RTLD_DEEPBIND is needed.
inline void *plugin()
{
    static void *handle = [] {
        void *h = dlopen(LUA_SO_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            fprintf(stderr, "tk_micro: %s\n", dlerror());
            exit(1);
        }
        return h;
    }();
    return handle;
}

// An exported function or variable of the plugin, or null while it has not
// been built yet (its benchmarks are then left out).
template <class T> T *fn(const char *name) { return reinterpret_cast<T *>(dlsym(plugin(), name)); }

using body = std::function<void(benchmark::State &)>;

// Registers one side of a table row.
inline benchmark::internal::Benchmark *pair_side(const std::string &row, bool ours, const std::string &what, body f)
{
    std::string name = row + "|" + (ours ? "ours" : "ref") + "|" + what;
    return benchmark::RegisterBenchmark(name.c_str(), [f](benchmark::State &st) { f(st); });
}

void register_digest();
void register_json();
void register_tables();
void register_request();
void register_ws();
void register_reader();
void register_db();

} // namespace bench

// __plugin_option__: the settings a host passes beyond __init_plugin__.
// Each option is a name and a setter that reads its value; a host calls
// the entry point once per option before the first request, and
// "stopping" also while requests run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "../plugins/internal.h"
#include "../plugins/plugin.h"
#include "chunks-internal.h"
#include "db-backend-internal.h"
#include "plugin-options-internal.h"

namespace {

std::atomic<bool> dev_mode{false};

// Scripts sleeping in std.sleep wait on `woken`; the host's stop notice
// ends every wait at once.
std::mutex stop_lock;
std::condition_variable woken;
bool stopping = false;

// "1" and "0" are the only texts of a switch.
bool read_switch(const char *value, bool &out)
{
    if (strcmp(value, "1") != 0 && strcmp(value, "0") != 0)
        return false;
    out = value[0] == '1';
    return true;
}

bool set_dev(const char *value)
{
    bool on;
    if (!read_switch(value, on))
        return false;
    dev_mode = on;
    return true;
}

bool set_stopping(const char *value)
{
    bool on;
    if (!read_switch(value, on))
        return false;
    {
        std::lock_guard<std::mutex> hold(stop_lock);
        stopping = on;
    }
    woken.notify_all();
    return true;
}

// A byte count: decimal digits only, within size_t.
bool set_chunk_cache(const char *value)
{
    size_t bytes = 0;
    if (!*value)
        return false;
    for (const char *p = value; *p; ++p) {
        if (*p < '0' || *p > '9' || bytes > (SIZE_MAX - 9) / 10)
            return false;
        bytes = bytes * 10 + static_cast<size_t>(*p - '0');
    }
    chunks_set_limit(bytes);
    return true;
}

// NAME=CONNINFO: a database name that goes to PostgreSQL. The host tells
// only that the setting was refused; the reason (passwords masked) goes to
// the plugin's log.
bool set_db(const char *value)
{
    std::string error;
    if (tk::db::map_postgres(value, error))
        return true;
    TK_LOG("--db refused: %s\n", error.c_str());
    fflush(stdout);
    return false;
}

bool set_db_timeout(const char *value) { return tk::db::set_server_wait(value); }

struct option {
    const char *name;
    bool (*set)(const char *value);
};

const option options[] = {
    {"dev", set_dev}, {"stopping", set_stopping},     {"chunk-cache", set_chunk_cache},
    {"db", set_db},   {"db-timeout", set_db_timeout},
};

} // namespace

int __plugin_option__(const char *name, const char *value)
{
    if (!name || !value)
        return 0;
    for (const option &o : options)
        if (strcmp(o.name, name) == 0)
            return o.set(value) ? 1 : 0;
    return 0;
}

namespace tk::options {

bool dev() { return dev_mode; }

bool sleep_unless_stopping(double seconds)
{
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> hold(stop_lock);
    return !woken.wait_for(hold, wait, [] { return stopping; });
}

} // namespace tk::options

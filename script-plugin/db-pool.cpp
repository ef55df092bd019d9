// The connections a worker thread keeps open between its requests.
//
// Opening a database costs a file open, the read of its schema and the WAL
// switch, more than a simple statement does; a thread that served a
// request on a database keeps its connection, reset, for the next request
// that opens the same name. A connection is in one thread's idle list or
// in the hands of one request, never both, so two requests never share one.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "db-backend-internal.h"
#include "support/ascii.h"

namespace tk::db {
namespace {

// Idle connections per thread; the one idle longest makes room for another.
constexpr size_t idle_per_thread = 8;

thread_local std::vector<std::unique_ptr<connection>> idle; // longest idle first

bool name_byte(char c) { return tk::is_alnum(c) || c == '_' || c == '-' || c == '.'; }

} // namespace

bool valid_name(std::string_view name, std::string &error) noexcept
{
    if (!name.empty() && name.size() <= max_name && name[0] != '.' && std::all_of(name.begin(), name.end(), name_byte))
        return true;
    char message[128];
    snprintf(message, sizeof message,
             "invalid database name: use 1 to %zu letters, digits, '_', '-' and '.', not '.' first", max_name);
    try {
        error = message;
    } catch (...) {
        error.clear();
    }
    return false;
}

std::unique_ptr<connection> open_connection(std::string_view name, int busy_ms, std::string &error) noexcept
{
    if (!valid_name(name, error))
        return nullptr;
    for (auto it = idle.end(); it != idle.begin();) {
        --it;
        if ((*it)->serves(name)) {
            std::unique_ptr<connection> c = std::move(*it);
            idle.erase(it);
            c->set_timeout(busy_ms);
            return c;
        }
        if ((*it)->gone())
            it = idle.erase(it);
    }
    // The operator's mapping (tarn --db) decides; other names are files.
    std::unique_ptr<connection> c = is_postgres(name) ? open_postgres(name, error) : open_sqlite(name, error);
    if (c)
        c->set_timeout(busy_ms);
    return c;
}

void release_connection(std::unique_ptr<connection> c) noexcept
{
    if (!c || !c->reset())
        return;
    try {
        if (idle.size() == idle_per_thread)
            idle.erase(idle.begin());
        idle.push_back(std::move(c));
    } catch (...) {
        // No room to keep it: it is closed instead.
    }
}

} // namespace tk::db

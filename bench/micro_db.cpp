// What keeping connections between requests saves: sql.open, a select of
// 10 rows and close, through the connection layer the handles use, with the
// connection the thread kept from the last time against a new connection
// each time. The layer is compiled into this binary for it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench.h"
#include "support/files.h"
#include "db-backend-internal.h"
#include "plugin.h"

// The plugin record that the connection layer reads its prefix from; this
// binary has its own, the plugin's is in lua.so.
plugin_header_t __plugin__;

namespace bench {
namespace {

namespace db = tk::db;

const char select_sql[] = "SELECT id, name, price FROM items WHERE id <= ?";

// A database of 100 rows in a temporary folder, removed at exit.
struct database {
    std::string root;
    bool ready = false;
    database()
    {
        char tmpl[] = "/tmp/tk-bench-db-XXXXXX";
        root = mkdtemp(tmpl) + std::string("/");
        __plugin__.db_prefix = root.data();
        std::string error;
        auto c = db::open_sqlite("bench", error);
        if (!c)
            return;
        ready = c->execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL)", {}) == db::step::done;
        for (int i = 1; ready && i <= 100; ++i) {
            std::string name = "item-" + std::to_string(i);
            db::value v[3];
            v[0].kind = db::value::integer, v[0].i = i;
            v[1].kind = db::value::text, v[1].s = name.data(), v[1].n = name.size();
            v[2].kind = db::value::real, v[2].d = i + 0.5;
            ready = c->execute("INSERT INTO items VALUES (?, ?, ?)", v) == db::step::done;
        }
    }
    ~database()
    {
        if (tk::remove_tree(root.c_str(), true) != 0)
            fprintf(stderr, "tk_micro: could not remove %s\n", root.c_str());
    }
};

database &the_database()
{
    static database d;
    return d;
}

// The select of one request on an open connection; false when it failed.
bool select_ten(db::connection &c)
{
    db::value limit;
    limit.kind = db::value::integer;
    limit.i = 10;
    int rows = 0;
    for (db::step r = c.execute(select_sql, {&limit, 1}); r == db::step::row; r = c.next()) {
        for (int i = 0; i < c.columns(); ++i)
            benchmark::DoNotOptimize(c.column(i));
        ++rows;
    }
    return rows == 10;
}

void per_request(benchmark::State &st, bool kept)
{
    if (!the_database().ready) {
        st.SkipWithError("cannot make the database");
        return;
    }
    std::string error;
    for (auto _ : st) {
        auto c = kept ? db::open_connection("bench", db::default_busy_ms, error) : db::open_sqlite("bench", error);
        if (!c || !select_ten(*c)) {
            st.SkipWithError("select failed");
            break;
        }
        if (kept)
            db::release_connection(std::move(c));
    }
}

} // namespace

void register_db()
{
    const std::string row = "sql.open, select 10 rows, close";
    pair_side(row, true, "connection kept by the thread", [](benchmark::State &st) { per_request(st, true); });
    pair_side(row, false, "new connection each time", [](benchmark::State &st) { per_request(st, false); });
}

} // namespace bench

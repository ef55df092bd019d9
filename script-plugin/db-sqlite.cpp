// SQLite behind the handles' connection interface: the database of a name
// is the file {db_prefix}{name}.db, in WAL mode so that readers go on while
// one request writes, with a busy timeout so that writers wait their turn.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../plugins/plugin.h"
#include "db-backend-internal.h"

namespace tk::db {
namespace {

// Compiled statements kept per connection: a script runs the same few
// statements on every request, and compiling one costs about as much as
// running a simple one.
constexpr size_t cached_statements = 16;

struct statement {
    std::string sql;
    sqlite3_stmt *stmt;
};

class sqlite_connection final : public connection {
public:
    sqlite_connection(sqlite3 *handle, std::string_view name, std::string path, const struct stat &st)
        : db(handle), name_(name), path_(std::move(path)), dev_(st.st_dev), ino_(st.st_ino)
    {
        sqlite3_set_authorizer(db, watch, this);
    }

    ~sqlite_connection() override
    {
        for (statement &s : cache)
            sqlite3_finalize(s.stmt);
        sqlite3_close_v2(db);
    }

    sqlite_connection(const sqlite_connection &) = delete;
    sqlite_connection &operator=(const sqlite_connection &) = delete;

    step execute(std::string_view sql, std::span<const value> params) noexcept override;
    step next() noexcept override;
    int columns() noexcept override { return current ? sqlite3_column_count(current) : 0; }
    std::string_view column_name(int i) noexcept override;
    value column(int i) noexcept override;
    void finish() noexcept override;
    int64_t changes() noexcept override { return changes_; }
    int64_t last_insert_id() noexcept override { return sqlite3_last_insert_rowid(db); }
    void set_timeout(int ms) noexcept override { sqlite3_busy_timeout(db, ms); }
    bool begin(int depth) noexcept override;
    bool commit(int depth) noexcept override;
    bool rollback(int depth) noexcept override;
    bool reset() noexcept override;
    bool serves(std::string_view name) noexcept override;
    bool gone() noexcept override { return false; }
    const char *engine() noexcept override { return "sqlite"; }
    const char *error() noexcept override { return message.c_str(); }

private:
    static int watch(void *self, int action, const char *, const char *value, const char *, const char *) noexcept;
    sqlite3_stmt *compiled(std::string_view sql) noexcept;
    step stepped(int rc) noexcept;
    bool run(const char *sql) noexcept;
    void note(const char *text) noexcept;
    void note_sqlite() noexcept { note(sqlite3_errmsg(db)); }

    sqlite3 *db;
    std::string name_, path_;
    dev_t dev_;
    ino_t ino_;
    std::vector<statement> cache; // least recently used first
    sqlite3_stmt *current = nullptr;
    sqlite3_int64 total_before = 0;
    int64_t changes_ = 0;
    std::string message;
    bool kept_state = false; // a statement changed the connection beyond its database
};

// Sees every statement as it is compiled. A connection that a statement
// changed for the rest of its life (a setting, an attached database, a
// temporary object) would carry that into a later request, so it is closed
// rather than reused.
int sqlite_connection::watch(void *self, int action, const char *, const char *value, const char *,
                             const char *) noexcept
{
    switch (action) {
    case SQLITE_PRAGMA:
        if (!value)
            break; // a pragma that only reads
        [[fallthrough]];
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_VTABLE:
        static_cast<sqlite_connection *>(self)->kept_state = true;
        break;
    default:
        break;
    }
    return SQLITE_OK;
}

void sqlite_connection::note(const char *text) noexcept
{
    try {
        message = text;
    } catch (...) {
        message.clear();
    }
}

// The compiled statement of `sql`, from the cache or compiled now; null
// with the message noted when it does not compile or is not exactly one
// statement.
sqlite3_stmt *sqlite_connection::compiled(std::string_view sql) noexcept
{
    auto hit = std::find_if(cache.rbegin(), cache.rend(), [&](const statement &s) { return s.sql == sql; });
    if (hit != cache.rend()) {
        std::rotate(hit.base() - 1, hit.base(), cache.end());
        return cache.back().stmt;
    }
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    if (sql.size() > static_cast<size_t>(INT32_MAX)) {
        note("statement too long");
        return nullptr;
    }
    // SQLite would stop reading at a zero byte and pass over what follows.
    if (sql.find('\0') != std::string_view::npos) {
        note("SQL text holds a zero byte");
        return nullptr;
    }
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail) !=
        SQLITE_OK) {
        note_sqlite();
        sqlite3_finalize(stmt);
        return nullptr;
    }
    if (!stmt) {
        note("no SQL statement");
        return nullptr;
    }
    // What follows the first statement may be white space and comments only.
    const char *end = sql.data() + sql.size();
    sqlite3_stmt *second = nullptr;
    int rc = tail && tail < end ? sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &second, nullptr) : 0;
    if (rc != SQLITE_OK || second) {
        sqlite3_finalize(second);
        sqlite3_finalize(stmt);
        note("one statement at a time: the text goes on after the first");
        return nullptr;
    }
    try {
        if (cache.size() == cached_statements) {
            sqlite3_finalize(cache.front().stmt);
            cache.erase(cache.begin());
        }
        cache.push_back({std::string(sql), stmt});
    } catch (...) {
        sqlite3_finalize(stmt);
        note("out of memory");
        return nullptr;
    }
    return stmt;
}

step sqlite_connection::execute(std::string_view sql, std::span<const value> params) noexcept
{
    finish();
    sqlite3_stmt *stmt = compiled(sql);
    if (!stmt)
        return step::error;
    const int wanted = sqlite3_bind_parameter_count(stmt);
    if (static_cast<size_t>(wanted) != params.size()) {
        char text[96];
        snprintf(text, sizeof text, "%zu value%s for %d parameter%s", params.size(), params.size() == 1 ? "" : "s",
                 wanted, wanted == 1 ? "" : "s");
        note(text);
        return step::error;
    }
    for (size_t k = 0; k < params.size(); ++k) {
        const value &v = params[k];
        const int at = static_cast<int>(k) + 1;
        int rc = SQLITE_OK;
        switch (v.kind) {
        case value::null:
            rc = sqlite3_bind_null(stmt, at);
            break;
        case value::integer:
            rc = sqlite3_bind_int64(stmt, at, v.i);
            break;
        case value::real:
            rc = sqlite3_bind_double(stmt, at, v.d);
            break;
        case value::text:
            rc = sqlite3_bind_text64(stmt, at, v.s, v.n, SQLITE_STATIC, SQLITE_UTF8);
            break;
        case value::blob:
            rc = sqlite3_bind_blob64(stmt, at, v.s, v.n, SQLITE_STATIC);
            break;
        }
        if (rc != SQLITE_OK) {
            note_sqlite();
            sqlite3_clear_bindings(stmt);
            return step::error;
        }
    }
    current = stmt;
    total_before = sqlite3_total_changes64(db);
    return stepped(sqlite3_step(stmt));
}

// After a step: a row stays current; at the end or on an error the
// statement is reset for its next use.
step sqlite_connection::stepped(int rc) noexcept
{
    if (rc == SQLITE_ROW)
        return step::row;
    step result = step::done;
    if (rc == SQLITE_DONE) {
        // sqlite3_changes keeps the count of the last INSERT, UPDATE or
        // DELETE, also across statements that change nothing.
        changes_ = sqlite3_total_changes64(db) != total_before ? sqlite3_changes64(db) : 0;
    } else {
        note_sqlite();
        result = step::error;
    }
    finish();
    return result;
}

step sqlite_connection::next() noexcept { return current ? stepped(sqlite3_step(current)) : step::done; }

std::string_view sqlite_connection::column_name(int i) noexcept
{
    const char *name = current ? sqlite3_column_name(current, i) : nullptr;
    return name ? name : "";
}

value sqlite_connection::column(int i) noexcept
{
    value v;
    if (!current)
        return v;
    switch (sqlite3_column_type(current, i)) {
    case SQLITE_INTEGER:
        v.kind = value::integer;
        v.i = sqlite3_column_int64(current, i);
        break;
    case SQLITE_FLOAT:
        v.kind = value::real;
        v.d = sqlite3_column_double(current, i);
        break;
    case SQLITE_TEXT:
        v.kind = value::text;
        v.s = reinterpret_cast<const char *>(sqlite3_column_text(current, i));
        v.n = static_cast<size_t>(sqlite3_column_bytes(current, i));
        break;
    case SQLITE_BLOB:
        v.kind = value::blob;
        v.s = static_cast<const char *>(sqlite3_column_blob(current, i));
        v.n = static_cast<size_t>(sqlite3_column_bytes(current, i));
        break;
    default:
        break;
    }
    if ((v.kind == value::text || v.kind == value::blob) && !v.s) {
        v.s = ""; // an empty blob, or memory ran out converting the text
        v.n = 0;
    }
    return v;
}

void sqlite_connection::finish() noexcept
{
    if (!current)
        return;
    sqlite3_reset(current);
    sqlite3_clear_bindings(current);
    current = nullptr;
}

bool sqlite_connection::run(const char *sql) noexcept
{
    finish();
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    note_sqlite();
    return false;
}

// Savepoint names carry the depth, so that each level ends its own.
bool sqlite_connection::begin(int depth) noexcept
{
    if (depth == 0)
        return run("BEGIN IMMEDIATE"); // take the write lock now: a reader that later writes cannot deadlock
    char sql[48];
    snprintf(sql, sizeof sql, "SAVEPOINT tarn_%d", depth);
    return run(sql);
}

bool sqlite_connection::commit(int depth) noexcept
{
    if (depth == 0)
        return run("COMMIT");
    char sql[48];
    snprintf(sql, sizeof sql, "RELEASE tarn_%d", depth);
    return run(sql);
}

bool sqlite_connection::rollback(int depth) noexcept
{
    finish();
    if (sqlite3_get_autocommit(db))
        return true; // SQLite has rolled back already (or the script ended it)
    if (depth == 0)
        return run("ROLLBACK");
    char sql[64];
    snprintf(sql, sizeof sql, "ROLLBACK TO tarn_%d; RELEASE tarn_%d", depth, depth);
    return run(sql);
}

bool sqlite_connection::reset() noexcept
{
    finish();
    if (!sqlite3_get_autocommit(db))
        run("ROLLBACK");
    message.clear();
    changes_ = 0;
    sqlite3_set_last_insert_rowid(db, 0);
    return !kept_state && sqlite3_get_autocommit(db) != 0;
}

bool sqlite_connection::serves(std::string_view name) noexcept
{
    struct stat st;
    return name == name_ && stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

// Puts the database in WAL mode (before the watch is set: the pragma is
// the connection's own). While other connections open the same new file,
// the switch can fail at once with SQLITE_BUSY, without waiting in the busy
// handler; it is tried again for as long as a statement would wait.
int switch_to_wal(sqlite3 *db)
{
    int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    for (int waited = 0, pause = 1; rc == SQLITE_BUSY && waited < default_busy_ms; waited += pause) {
        pause = std::min(pause * 2, 50);
        sqlite3_sleep(pause);
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    }
    return rc;
}

} // namespace

std::unique_ptr<connection> open_sqlite(std::string_view name, std::string &error) noexcept
{
    try {
        std::string path(__plugin__.db_prefix ? __plugin__.db_prefix : "");
        path.append(name).append(".db");
        sqlite3 *opened = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &opened,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(opened, sqlite3_close_v2);
        if (rc == SQLITE_OK)
            sqlite3_busy_timeout(db.get(), default_busy_ms);
        if (rc == SQLITE_OK)
            rc = switch_to_wal(db.get());
        struct stat st;
        if (rc == SQLITE_OK && stat(path.c_str(), &st) != 0)
            rc = SQLITE_CANTOPEN;
        if (rc != SQLITE_OK) {
            error.assign("cannot open database ").append(name).append(": ");
            error.append(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
            return nullptr;
        }
        auto c = std::make_unique<sqlite_connection>(db.get(), name, std::move(path), st);
        db.release();
        return c;
    } catch (...) {
        error = "out of memory";
        return nullptr;
    }
}

} // namespace tk::db

// The database connections behind the scripts' handles (sql.open).
//
// A handle talks to one connection through this interface and knows
// nothing of the engine behind it; a new engine is a new implementation of
// `connection` and a case in `open_connection`. No function here throws or
// raises a Lua error, so the bindings may call them at any point.
//
// A connection belongs to one request at a time. When the request is done
// with it, `release_connection` resets it and keeps it for a later request
// of the same thread, so that a script that opens its database on every
// request finds it open, its statements compiled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tk::db {

// A statement parameter, or a column of the current row.
struct value {
    enum kind_t { null, integer, real, text, blob } kind = null;
    int64_t i = 0;
    double d = 0;
    // text and blob: the bytes, valid until the connection steps, finishes
    // or executes again. A parameter's bytes are followed by a zero byte
    // (as a Lua string's are).
    const char *s = nullptr;
    size_t n = 0;
    // A parameter's integer 1 or 0 that was a boolean: SQLite stores it as
    // the integer, PostgreSQL lets the server read it as the column's type.
    bool boolean = false;
};

enum class step { row, done, error };

class connection {
public:
    virtual ~connection() = default;

    // Compiles exactly one statement, binds `params` to its parameters in
    // order (their count must be the statement's) and runs it up to its
    // first row: `row` when there is one, `done` when it ran to its end,
    // `error` with error() set. A statement still current from before is
    // finished first. The parameter texts must stay valid until the
    // statement is finished.
    virtual step execute(std::string_view sql, std::span<const value> params) noexcept = 0;

    // Moves the current statement to its next row.
    virtual step next() noexcept = 0;

    // The columns of the current statement, their names and the values of
    // the current row.
    virtual int columns() noexcept = 0;
    virtual std::string_view column_name(int i) noexcept = 0;
    virtual value column(int i) noexcept = 0;

    // Releases the current statement, if any.
    virtual void finish() noexcept = 0;

    // Rows inserted, changed or deleted by the last statement that ran to
    // its end (0 for one that changes nothing), and the key of the last
    // row inserted on this connection.
    virtual int64_t changes() noexcept = 0;
    virtual int64_t last_insert_id() noexcept = 0;

    // Transactions: depth 0 is the outermost one, deeper ones nest inside
    // it (savepoints). rollback leaves the transaction of that depth ended
    // whether or not it succeeds.
    virtual bool begin(int depth) noexcept = 0;
    virtual bool commit(int depth) noexcept = 0;
    virtual bool rollback(int depth) noexcept = 0;

    // How long a statement waits for another connection's lock before it
    // fails.
    virtual void set_timeout(int ms) noexcept = 0;

    // Ends whatever the last request left behind (a statement, an open
    // transaction); false when the connection cannot be reused.
    virtual bool reset() noexcept = 0;

    // Whether this connection is the one `open_connection(name)` would
    // give now: the same database, still the same file.
    virtual bool serves(std::string_view name) noexcept = 0;

    // Whether the connection can never serve again (its server went
    // away): the pool drops it.
    virtual bool gone() noexcept = 0;

    // "sqlite" or "postgresql", for scripts whose statements differ.
    virtual const char *engine() noexcept = 0;

    // The message of the last failure.
    virtual const char *error() noexcept = 0;
};

// Longest database name that open_connection takes, and how long a
// statement waits for another writer unless the script says otherwise.
constexpr size_t max_name = 128;
constexpr int default_busy_ms = 5000;

// A connection to the database of `name` (letters, digits, '_', '-' and
// '.', not '.' first): an idle one of this thread when there is one, else
// a new one. Null with `error` set when the name is refused or the database
// cannot be opened. `busy_ms` is how long a statement waits for another
// writer before it fails.
std::unique_ptr<connection> open_connection(std::string_view name, int busy_ms, std::string &error) noexcept;

// Hands back a connection its request is done with: reset and kept for
// the thread's later requests, or closed. Null is ignored.
void release_connection(std::unique_ptr<connection> c) noexcept;

// Whether `name` is one open_connection takes; `error` says why not.
bool valid_name(std::string_view name, std::string &error) noexcept;

// The engines. Each opens a new connection, or gives null with `error`.
std::unique_ptr<connection> open_sqlite(std::string_view name, std::string &error) noexcept;
std::unique_ptr<connection> open_postgres(std::string_view name, std::string &error) noexcept;

// PostgreSQL's settings, made before the first request (the host's --db
// and --timeout). `setting` is NAME=CONNINFO: scripts' sql.open(NAME)
// goes to the server of CONNINFO (a libpq connection string or
// postgresql:// URI), checked by libpq's parser now (libpq is loaded with
// the first one); false with `error` (passwords masked) when it is refused.
// A later mapping of the same name replaces the earlier one.
bool map_postgres(const char *setting, std::string &error) noexcept;
// The longest wait on a server, in seconds (1 to 86400): connecting, each
// statement, the reset between requests; default 15.
bool set_server_wait(const char *seconds) noexcept;
// Whether `name` is mapped to PostgreSQL.
bool is_postgres(std::string_view name) noexcept;

} // namespace tk::db

// PostgreSQL behind the handles' connection interface, through libpq.
//
// The host maps database names to connection strings (tarn --db
// NAME=CONNINFO, the plugin setting "db"); a handle on a mapped name talks
// to that server. libpq is loaded with dlopen when the first mapping is
// set, so a plugin without one never maps it (nor OpenSSL and the rest
// that it brings). Every wait on the server (connecting, each statement,
// the reset between requests) is bounded by the host's --timeout (the
// setting "db-timeout"): libpq's asynchronous calls and poll() with a
// deadline, never a blocking PQexec. A connection whose server went away,
// or that did not answer in time, is closed; the request that met it gets
// nil and a message, the next one opens a new connection.
#include <dlfcn.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../plugins/utf8.h"
#include "db-backend-internal.h"
#include "db-postgres-internal.h"
#include "support/ascii.h"

namespace tk::db {
namespace {

// The libpq functions used here, found in the library loaded at run time.
struct libpq_api {
    decltype(&PQconninfoParse) conninfoParse;
    decltype(&PQconninfoFree) conninfoFree;
    decltype(&PQfreemem) freemem;
    decltype(&PQconnectStartParams) connectStartParams;
    decltype(&PQconnectPoll) connectPoll;
    decltype(&PQstatus) status;
    decltype(&PQtransactionStatus) transactionStatus;
    decltype(&PQsocket) socket;
    decltype(&PQerrorMessage) errorMessage;
    decltype(&PQfinish) finish;
    decltype(&PQsetnonblocking) setnonblocking;
    decltype(&PQsetNoticeProcessor) setNoticeProcessor;
    decltype(&PQsendQueryParams) sendQueryParams;
    decltype(&PQflush) flush;
    decltype(&PQconsumeInput) consumeInput;
    decltype(&PQisBusy) isBusy;
    decltype(&PQgetResult) getResult;
    decltype(&PQresultStatus) resultStatus;
    decltype(&PQresultErrorField) resultErrorField;
    decltype(&PQresultErrorMessage) resultErrorMessage;
    decltype(&PQntuples) ntuples;
    decltype(&PQnfields) nfields;
    decltype(&PQfname) fname;
    decltype(&PQftype) ftype;
    decltype(&PQgetvalue) getvalue;
    decltype(&PQgetlength) getlength;
    decltype(&PQgetisnull) getisnull;
    decltype(&PQcmdStatus) cmdStatus;
    decltype(&PQcmdTuples) cmdTuples;
    decltype(&PQclear) clear;
};

libpq_api pq; // set once, before the first request, by load_libpq
bool pq_loaded = false;

template <class F> bool find(void *lib, const char *name, F &f)
{
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

bool load_libpq(std::string &error)
{
    if (pq_loaded)
        return true;
    // Never closed: connections live in threads until the process ends.
    void *lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = dlerror();
        error = std::string("cannot load libpq (Debian's libpq5): ") + (why ? why : "");
        return false;
    }
    libpq_api a{};
    bool ok = find(lib, "PQconninfoParse", a.conninfoParse) && find(lib, "PQconninfoFree", a.conninfoFree) &&
              find(lib, "PQfreemem", a.freemem) && find(lib, "PQconnectStartParams", a.connectStartParams) &&
              find(lib, "PQconnectPoll", a.connectPoll) && find(lib, "PQstatus", a.status) &&
              find(lib, "PQtransactionStatus", a.transactionStatus) && find(lib, "PQsocket", a.socket) &&
              find(lib, "PQerrorMessage", a.errorMessage) && find(lib, "PQfinish", a.finish) &&
              find(lib, "PQsetnonblocking", a.setnonblocking) &&
              find(lib, "PQsetNoticeProcessor", a.setNoticeProcessor) &&
              find(lib, "PQsendQueryParams", a.sendQueryParams) && find(lib, "PQflush", a.flush) &&
              find(lib, "PQconsumeInput", a.consumeInput) && find(lib, "PQisBusy", a.isBusy) &&
              find(lib, "PQgetResult", a.getResult) && find(lib, "PQresultStatus", a.resultStatus) &&
              find(lib, "PQresultErrorField", a.resultErrorField) &&
              find(lib, "PQresultErrorMessage", a.resultErrorMessage) && find(lib, "PQntuples", a.ntuples) &&
              find(lib, "PQnfields", a.nfields) && find(lib, "PQfname", a.fname) && find(lib, "PQftype", a.ftype) &&
              find(lib, "PQgetvalue", a.getvalue) && find(lib, "PQgetlength", a.getlength) &&
              find(lib, "PQgetisnull", a.getisnull) && find(lib, "PQcmdStatus", a.cmdStatus) &&
              find(lib, "PQcmdTuples", a.cmdTuples) && find(lib, "PQclear", a.clear);
    if (!ok) {
        error = "libpq lacks a function that tarn needs";
        return false;
    }
    pq = a;
    pq_loaded = true;
    return true;
}

// A database name mapped to a server: the connection string's settings as
// libpq parsed them, with tarn's own added, and the passwords to mask.
struct mapping {
    std::string name;
    std::vector<std::string> keywords, values;
    std::vector<std::string> secrets;
};

// Written by the host's settings before the first request, only read after.
// A connection keeps its mapping alive, and serves only while the name
// still maps to it.
std::vector<std::shared_ptr<const mapping>> mappings;
int wait_seconds = 15;

std::shared_ptr<const mapping> mapped(std::string_view name)
{
    for (const auto &m : mappings)
        if (m->name == name)
            return m;
    return nullptr;
}

// The type identifiers of pg_type that come back as numbers or bytes.
enum : Oid {
    bool_oid = 16,
    bytea_oid = 17,
    int8_oid = 20,
    int2_oid = 21,
    int4_oid = 23,
    oid_oid = 26,
    float4_oid = 700,
    float8_oid = 701,
    numeric_oid = 1700,
};

using clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes; false on
// the deadline or a failure of poll.
bool wait_for(int fd, short events, clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0 || fd < 0)
            return false;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// A message of libpq's: its first line, without the severity.
std::string first_line(const char *text)
{
    std::string_view s = text ? text : "";
    for (std::string_view prefix : {"ERROR:  ", "FATAL:  ", "PANIC:  "})
        if (s.starts_with(prefix))
            s.remove_prefix(prefix.size());
    size_t nl = s.find('\n');
    return std::string(s.substr(0, nl));
}

void ignore_notice(void *, const char *) {}

bool parse_integer(const char *s, size_t n, int64_t &out)
{
    auto r = std::from_chars(s, s + n, out);
    return r.ec == std::errc() && r.ptr == s + n;
}

bool parse_double(const char *s, size_t n, double &out)
{
    auto r = std::from_chars(s, s + n, out);
    return r.ec == std::errc() && r.ptr == s + n;
}

// A numeric's text ([-]digits[.digits]) as a number when that is exact: an
// integer within 64 bits, else a double that is exactly the decimal value.
// Anything else (more precision than a double has, NaN, infinities) stays
// text.
bool numeric_value(const char *s, size_t n, value &v)
{
    std::string_view t(s, n);
    size_t dot = t.find('.');
    std::string_view whole = t.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
    while (!frac.empty() && frac.back() == '0')
        frac.remove_suffix(1);
    if (frac.empty() && parse_integer(whole.data(), whole.size(), v.i)) {
        v.kind = value::integer;
        return true;
    }
    double d;
    if (whole.size() > 400 || frac.size() > 1100 || !parse_double(s, n, d) || !std::isfinite(d))
        return false;
    // A double of m * 2^-j (m odd) has exactly j decimal places; printed
    // with as many places as the text has, it then shows its exact value.
    if (d != 0) {
        int e;
        double m = std::frexp(std::fabs(d), &e);
        auto bits = static_cast<uint64_t>(std::ldexp(m, 53));
        int places = 53 - e - std::countr_zero(bits);
        if (places > static_cast<int>(frac.size()))
            return false;
    }
    char buf[1600];
    int len = snprintf(buf, sizeof buf, "%.*f", static_cast<int>(frac.size()), d);
    std::string wanted(whole);
    if (!frac.empty())
        wanted.append(".").append(frac);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof buf || wanted != std::string_view(buf, static_cast<size_t>(len)))
        return false;
    v.kind = value::real;
    v.d = d;
    return true;
}

// The bytes of bytea's hex form (\x0a1b...); false for another form.
bool unhex(const char *s, size_t n, std::string &out)
{
    if (n < 2 || s[0] != '\\' || s[1] != 'x' || n % 2)
        return false;
    out.resize((n - 2) / 2);
    for (size_t i = 2, k = 0; i < n; i += 2, ++k) {
        int hi = tk::hex_value(s[i]), lo = tk::hex_value(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[k] = static_cast<char>(hi * 16 + lo);
    }
    return true;
}

class postgres_connection final : public connection {
public:
    postgres_connection(PGconn *c, std::shared_ptr<const mapping> m) : conn(c), map(std::move(m)) {}

    ~postgres_connection() override
    {
        finish();
        close();
    }

    postgres_connection(const postgres_connection &) = delete;
    postgres_connection &operator=(const postgres_connection &) = delete;

    step execute(std::string_view sql, std::span<const value> params) noexcept override;
    step next() noexcept override;
    int columns() noexcept override { return current ? pq.nfields(current) : 0; }
    std::string_view column_name(int i) noexcept override;
    value column(int i) noexcept override;
    void finish() noexcept override;
    int64_t changes() noexcept override { return changes_; }
    int64_t last_insert_id() noexcept override { return last_id; }
    void set_timeout(int ms) noexcept override;
    bool begin(int depth) noexcept override;
    bool commit(int depth) noexcept override;
    bool rollback(int depth) noexcept override;
    bool reset() noexcept override;
    bool serves(std::string_view name) noexcept override;
    bool gone() noexcept override { return !conn; }
    const char *engine() noexcept override { return "postgresql"; }
    const char *error() noexcept override { return message.c_str(); }

private:
    PGresult *run(const char *sql, int n, const Oid *types, const char *const *values, const int *lengths,
                  const int *formats) noexcept;
    bool command(const char *sql) noexcept;
    void close() noexcept;
    void note(std::string_view text) noexcept;
    void note_result(const PGresult *r) noexcept;
    void lost(const char *why) noexcept;

    PGconn *conn;
    std::shared_ptr<const mapping> map;
    PGresult *current = nullptr;
    int row = 0, rows = 0;
    int64_t changes_ = 0, last_id = 0;
    int session_lock_ms = default_busy_ms; // the lock_timeout the session has now
    bool used = false;                     // a statement ran since the last reset
    std::string message;
    // The current call's statement and values in libpq's form, kept for
    // the next call.
    std::string text;
    std::vector<Oid> types;
    std::vector<const char *> values;
    std::vector<int> lengths, formats;
    std::vector<std::array<char, 32>> numbers;
    std::vector<std::string> bytes; // the current row's bytea columns, decoded
};

void postgres_connection::note(std::string_view text_) noexcept
{
    try {
        message = pg::mask(text_, map->secrets);
    } catch (...) {
        message.clear();
    }
}

void postgres_connection::note_result(const PGresult *r) noexcept
{
    const char *primary = r ? pq.resultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    try {
        note(primary ? std::string(primary) : first_line(r ? pq.resultErrorMessage(r) : pq.errorMessage(conn)));
    } catch (...) {
        message.clear();
    }
}

void postgres_connection::close() noexcept
{
    if (conn)
        pq.finish(conn);
    conn = nullptr;
}

// The connection can no longer be trusted: closed, and the message says
// why; the pool drops it and the next request opens another.
void postgres_connection::lost(const char *why) noexcept
{
    try {
        std::string text_ = "connection to PostgreSQL lost: ";
        text_ += why && *why ? why : first_line(conn ? pq.errorMessage(conn) : "");
        note(text_);
    } catch (...) {
        message.clear();
    }
    close();
}

// Sends one statement and waits for its result, at most the host's
// timeout; null with the message noted on any failure. The first result
// is kept and any other one dropped.
PGresult *postgres_connection::run(const char *sql, int n, const Oid *types_, const char *const *values_,
                                   const int *lengths_, const int *formats_) noexcept
{
    if (!conn) {
        note("connection to PostgreSQL lost");
        return nullptr;
    }
    const auto deadline = clock::now() + std::chrono::seconds(wait_seconds);
    used = true;
    if (!pq.sendQueryParams(conn, sql, n, types_, values_, lengths_, formats_, 0)) {
        if (pq.status(conn) == CONNECTION_BAD)
            lost(nullptr);
        else
            note(first_line(pq.errorMessage(conn)));
        return nullptr;
    }
    char waited[96];
    snprintf(waited, sizeof waited, "PostgreSQL did not answer within %d s", wait_seconds);
    for (int f; (f = pq.flush(conn)) != 0;) {
        if (f < 0) {
            lost(nullptr);
            return nullptr;
        }
        if (!wait_for(pq.socket(conn), POLLIN | POLLOUT, deadline)) {
            lost(waited);
            return nullptr;
        }
        if (!pq.consumeInput(conn)) {
            lost(nullptr);
            return nullptr;
        }
    }
    PGresult *first = nullptr;
    for (;;) {
        while (pq.isBusy(conn)) {
            if (!wait_for(pq.socket(conn), POLLIN, deadline)) {
                if (first)
                    pq.clear(first);
                lost(waited);
                return nullptr;
            }
            if (!pq.consumeInput(conn)) {
                // Read no further: PQgetResult would block on a busy connection.
                if (first)
                    pq.clear(first);
                lost(nullptr);
                return nullptr;
            }
        }
        PGresult *r = pq.getResult(conn);
        if (!r)
            break;
        ExecStatusType s = pq.resultStatus(r);
        if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) {
            // The protocol would wait for data that no script sends.
            pq.clear(r);
            if (first)
                pq.clear(first);
            lost("COPY to or from the client is not supported");
            return nullptr;
        }
        if (first)
            pq.clear(r);
        else
            first = r;
    }
    if (pq.status(conn) == CONNECTION_BAD) {
        std::string why;
        try {
            why = first_line(first && pq.resultStatus(first) == PGRES_FATAL_ERROR ? pq.resultErrorMessage(first)
                                                                                  : pq.errorMessage(conn));
        } catch (...) {
        }
        if (first)
            pq.clear(first);
        lost(why.c_str());
        return nullptr;
    }
    if (!first) {
        note("no result from PostgreSQL");
        return nullptr;
    }
    ExecStatusType s = pq.resultStatus(first);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
        note_result(first);
        pq.clear(first);
        return nullptr;
    }
    return first;
}

// A statement without parameters whose rows do not matter.
bool postgres_connection::command(const char *sql) noexcept
{
    finish();
    PGresult *r = run(sql, 0, nullptr, nullptr, nullptr, nullptr);
    if (!r)
        return false;
    pq.clear(r);
    return true;
}

step postgres_connection::execute(std::string_view sql, std::span<const value> params) noexcept
{
    finish();
    try {
        int count = 0;
        std::string why;
        if (!pg::translate(sql, text, count, why)) {
            note(why);
            return step::error;
        }
        if (static_cast<size_t>(count) != params.size()) {
            char t[96];
            snprintf(t, sizeof t, "%zu value%s for %d parameter%s", params.size(), params.size() == 1 ? "" : "s", count,
                     count == 1 ? "" : "s");
            note(t);
            return step::error;
        }
        const size_t n = params.size();
        types.assign(n, 0);
        values.assign(n, nullptr);
        lengths.assign(n, 0);
        formats.assign(n, 0);
        numbers.resize(n);
        for (size_t k = 0; k < n; ++k) {
            const value &v = params[k];
            char *num = numbers[k].data();
            switch (v.kind) {
            case value::null:
                break;
            case value::integer:
                if (v.boolean) {
                    // Of unknown type, so that it fits a boolean column as
                    // well as an integer one.
                    values[k] = v.i ? "1" : "0";
                } else {
                    *std::to_chars(num, num + 31, v.i).ptr = '\0';
                    values[k] = num;
                    types[k] = int8_oid;
                }
                break;
            case value::real:
                if (std::isnan(v.d))
                    values[k] = "NaN";
                else if (std::isinf(v.d))
                    values[k] = v.d > 0 ? "Infinity" : "-Infinity";
                else {
                    *std::to_chars(num, num + 31, v.d).ptr = '\0';
                    values[k] = num;
                }
                types[k] = float8_oid;
                break;
            case value::text:
                // UTF-8 without zero bytes goes as text of a type the server
                // infers; other bytes can only be bytea.
                if (memchr(v.s, 0, v.n) == nullptr &&
                    utf8_check(UTF8_ACCEPT, reinterpret_cast<const uint8_t *>(v.s), v.n) == UTF8_ACCEPT) {
                    values[k] = v.s;
                    break;
                }
                [[fallthrough]];
            case value::blob:
                values[k] = v.n ? v.s : "";
                lengths[k] = static_cast<int>(std::min<size_t>(v.n, INT32_MAX));
                formats[k] = 1;
                types[k] = bytea_oid;
                break;
            }
        }
        PGresult *r =
            run(text.c_str(), static_cast<int>(n), types.data(), values.data(), lengths.data(), formats.data());
        if (!r)
            return step::error;
        std::string_view tag = pq.cmdStatus(r);
        std::string_view verb = tag.substr(0, tag.find(' '));
        changes_ = 0;
        if (verb == "INSERT" || verb == "UPDATE" || verb == "DELETE" || verb == "MERGE") {
            const char *t = pq.cmdTuples(r);
            if (!parse_integer(t, strlen(t), changes_))
                changes_ = 0;
        }
        rows = pq.resultStatus(r) == PGRES_TUPLES_OK ? pq.ntuples(r) : 0;
        if (verb == "INSERT") {
            // The key of a row inserted ... RETURNING it first.
            last_id = 0;
            if (rows > 0 && pq.nfields(r) > 0) {
                current = r;
                row = 0;
                value first = column(0);
                current = nullptr;
                if (first.kind == value::integer)
                    last_id = first.i;
            }
        }
        if (rows == 0) {
            pq.clear(r);
            return step::done;
        }
        current = r;
        row = 0;
        bytes.resize(static_cast<size_t>(pq.nfields(r)));
        return step::row;
    } catch (...) {
        note("out of memory");
        return step::error;
    }
}

step postgres_connection::next() noexcept
{
    if (!current)
        return step::done;
    if (++row < rows)
        return step::row;
    finish();
    return step::done;
}

std::string_view postgres_connection::column_name(int i) noexcept
{
    const char *name = current ? pq.fname(current, i) : nullptr;
    return name ? name : "";
}

value postgres_connection::column(int i) noexcept
{
    value v;
    if (!current || i < 0 || i >= pq.nfields(current) || pq.getisnull(current, row, i))
        return v;
    const char *s = pq.getvalue(current, row, i);
    const auto n = static_cast<size_t>(pq.getlength(current, row, i));
    switch (pq.ftype(current, i)) {
    case int2_oid:
    case int4_oid:
    case int8_oid:
    case oid_oid:
        if (parse_integer(s, n, v.i)) {
            v.kind = value::integer;
            return v;
        }
        break;
    case float4_oid:
    case float8_oid:
        if (parse_double(s, n, v.d)) {
            v.kind = value::real;
            return v;
        }
        break;
    case bool_oid:
        v.kind = value::integer;
        v.i = n == 1 && s[0] == 't';
        return v;
    case numeric_oid:
        if (numeric_value(s, n, v))
            return v;
        break;
    case bytea_oid:
        try {
            std::string &b = bytes.at(static_cast<size_t>(i));
            if (unhex(s, n, b)) {
                v.kind = value::blob;
                v.s = b.data();
                v.n = b.size();
                return v;
            }
        } catch (...) {
        }
        break;
    default:
        break;
    }
    v.kind = value::text;
    v.s = s;
    v.n = n;
    return v;
}

void postgres_connection::finish() noexcept
{
    if (current)
        pq.clear(current);
    current = nullptr;
    row = rows = 0;
}

// The handle's wait for other sessions' locks: lock_timeout, set for the
// session while it differs from the one the connection has (its startup
// value after every reset). 0 would mean no limit to PostgreSQL, so the
// shortest wait stands for it.
void postgres_connection::set_timeout(int ms) noexcept
{
    ms = std::max(ms, 1);
    if (ms == session_lock_ms || !conn)
        return;
    char sql[64];
    snprintf(sql, sizeof sql, "SET lock_timeout = %d", ms);
    if (command(sql))
        session_lock_ms = ms;
}

bool postgres_connection::begin(int depth) noexcept
{
    if (depth == 0)
        return command("BEGIN");
    char sql[48];
    snprintf(sql, sizeof sql, "SAVEPOINT tarn_%d", depth);
    return command(sql);
}

bool postgres_connection::commit(int depth) noexcept
{
    finish();
    PGTransactionStatusType s = conn ? pq.transactionStatus(conn) : PQTRANS_UNKNOWN;
    if (s == PQTRANS_IDLE) {
        note("cannot commit - no transaction is active");
        return false;
    }
    if (s == PQTRANS_INERROR) {
        // PostgreSQL would answer COMMIT with a rollback.
        note("cannot commit - a statement in the transaction failed");
        return false;
    }
    if (depth == 0)
        return command("COMMIT");
    char sql[48];
    snprintf(sql, sizeof sql, "RELEASE SAVEPOINT tarn_%d", depth);
    return command(sql);
}

bool postgres_connection::rollback(int depth) noexcept
{
    finish();
    if (!conn || pq.transactionStatus(conn) == PQTRANS_IDLE)
        return true; // nothing open (the script ended it, or the connection is gone)
    if (depth == 0)
        return command("ROLLBACK");
    char sql[64];
    snprintf(sql, sizeof sql, "ROLLBACK TO SAVEPOINT tarn_%d", depth);
    if (!command(sql))
        return false;
    snprintf(sql, sizeof sql, "RELEASE SAVEPOINT tarn_%d", depth);
    return command(sql);
}

// Between two requests: no open transaction, and DISCARD ALL puts every
// setting, temporary table, prepared statement, cursor, listen and
// advisory lock of the session back as a new session has them.
bool postgres_connection::reset() noexcept
{
    finish();
    if (!conn)
        return false;
    bool ok = true;
    PGTransactionStatusType s = pq.transactionStatus(conn);
    if (s == PQTRANS_INTRANS || s == PQTRANS_INERROR)
        ok = command("ROLLBACK");
    if (ok && used)
        ok = command("DISCARD ALL");
    used = false;
    message.clear();
    changes_ = last_id = 0;
    session_lock_ms = default_busy_ms;
    return ok && conn && pq.transactionStatus(conn) == PQTRANS_IDLE;
}

// An idle connection has nothing to read. When it has, the server spoke
// first: most often it is ending the session (shut down, restarted,
// terminated), which the reads below see through to the close.
bool postgres_connection::serves(std::string_view name) noexcept
{
    if (!conn || name != map->name || mapped(name) != map)
        return false;
    for (int reads = 0; reads < 8; ++reads) {
        pollfd p{pq.socket(conn), POLLIN, 0};
        int r = poll(&p, 1, 0);
        if (r == 0)
            break;
        if (r < 0 || !pq.consumeInput(conn)) {
            close();
            return false;
        }
    }
    if (pq.status(conn) != CONNECTION_OK) {
        close();
        return false;
    }
    return true;
}

void append_option(mapping &m, const std::string &keyword, const std::string &value, bool replace)
{
    for (size_t k = 0; k < m.keywords.size(); ++k) {
        if (m.keywords[k] == keyword) {
            if (replace)
                m.values[k] = value;
            else if (keyword == "options")
                m.values[k] += " " + value;
            return;
        }
    }
    m.keywords.push_back(keyword);
    m.values.push_back(value);
}

} // namespace

bool map_postgres(const char *setting, std::string &error) noexcept
{
    try {
        std::string_view s = setting ? setting : "";
        size_t eq = s.find('=');
        std::string name(s.substr(0, eq));
        if (eq == std::string_view::npos) {
            error = "a mapping is NAME=CONNINFO";
            return false;
        }
        if (!valid_name(name, error))
            return false;
        std::string conninfo(s.substr(eq + 1));
        mapping m;
        m.name = name;
        m.secrets = pg::secrets_of(conninfo);
        if (conninfo.empty()) {
            error = "database " + name + ": empty connection string";
            return false;
        }
        if (!load_libpq(error))
            return false;
        char *why = nullptr;
        PQconninfoOption *parsed = pq.conninfoParse(conninfo.c_str(), &why);
        if (!parsed) {
            error = "database " + name + ": " + pg::mask(first_line(why ? why : "out of memory"), m.secrets);
            if (why)
                pq.freemem(why);
            return false;
        }
        for (PQconninfoOption *o = parsed; o->keyword; ++o) {
            if (!o->val)
                continue;
            m.keywords.emplace_back(o->keyword);
            m.values.emplace_back(o->val);
            if (strcmp(o->keyword, "password") == 0 && *o->val)
                m.secrets.emplace_back(o->val);
        }
        pq.conninfoFree(parsed);
        mappings.erase(std::remove_if(mappings.begin(), mappings.end(), [&](auto &x) { return x->name == name; }),
                       mappings.end());
        mappings.push_back(std::make_shared<const mapping>(std::move(m)));
        return true;
    } catch (...) {
        error = "out of memory";
        return false;
    }
}

bool set_server_wait(const char *seconds) noexcept
{
    if (!seconds || !*seconds)
        return false;
    int v = 0;
    auto r = std::from_chars(seconds, seconds + strlen(seconds), v);
    if (r.ec != std::errc() || *r.ptr || v < 1 || v > 86400)
        return false;
    wait_seconds = v;
    return true;
}

bool is_postgres(std::string_view name) noexcept { return mapped(name) != nullptr; }

std::unique_ptr<connection> open_postgres(std::string_view name, std::string &error) noexcept
{
    std::shared_ptr<const mapping> m = mapped(name);
    if (!m) {
        error = "no PostgreSQL database is mapped to this name";
        return nullptr;
    }
    try {
        // tarn's settings under the operator's: a connect timeout, UTF-8,
        // and the server's own bounds on a statement and a lock wait.
        mapping with = *m;
        append_option(with, "connect_timeout", std::to_string(wait_seconds), false);
        append_option(with, "client_encoding", "UTF8", false);
        append_option(with, "fallback_application_name", "tarn", true);
        append_option(with, "options",
                      "-c statement_timeout=" + std::to_string(wait_seconds * 1000) +
                          " -c lock_timeout=" + std::to_string(default_busy_ms),
                      false);
        std::vector<const char *> keys, values;
        for (size_t k = 0; k < with.keywords.size(); ++k) {
            keys.push_back(with.keywords[k].c_str());
            values.push_back(with.values[k].c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        const auto deadline = clock::now() + std::chrono::seconds(wait_seconds);
        PGconn *c = pq.connectStartParams(keys.data(), values.data(), 0);
        if (!c) {
            error = "out of memory";
            return nullptr;
        }
        PostgresPollingStatusType st = PGRES_POLLING_WRITING;
        bool late = false;
        while (pq.status(c) != CONNECTION_BAD && st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
            if (!wait_for(pq.socket(c), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
                late = true;
                break;
            }
            st = pq.connectPoll(c);
        }
        if (late || st != PGRES_POLLING_OK || pq.status(c) != CONNECTION_OK) {
            std::string why = late ? "PostgreSQL did not answer within " + std::to_string(wait_seconds) + " s"
                                   : first_line(pq.errorMessage(c));
            pq.finish(c);
            error = "cannot open database " + std::string(name) + ": " + pg::mask(why, m->secrets);
            return nullptr;
        }
        pq.setNoticeProcessor(c, ignore_notice, nullptr);
        pq.setnonblocking(c, 1);
        return std::make_unique<postgres_connection>(c, std::move(m));
    } catch (...) {
        error = "out of memory";
        return nullptr;
    }
}

} // namespace tk::db

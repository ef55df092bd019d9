// Database handles on PostgreSQL: the methods of tests/test_db_handle.cpp
// driven against a real server, which tests/e2e/pgserver.py starts for
// this program in a temporary folder and removes when the program ends
// (also when it crashes: the fixture ends at the end of its input).
#include <gtest/gtest.h>

#include <string>

#include "db_scripts.h"
#include "harness.h"
#include "pgfixture.h"
#include "plugin.h"

using harness::Plugin;
using pgfixture::server;

namespace {

// Gives 1 when the plugin takes the setting and 0 when it refuses it, as the mapping test below
// relies on. The pointer passed on is valid only during the call.
int option(const char *name, const std::string &value) { return TK_SYM(__plugin_option__)(name, value.c_str()); }

// The plugin with the name "pg" mapped to the fixture's database.
Plugin &mapped()
{
    Plugin &p = Plugin::get();
    // Done again for each script, so that a test can run alone or in any order without a setup
    // step of its own.
    pgfixture::map_pg(TK_SYM(__plugin_option__));
    return p;
}

// Has the prelude and the result of its SQLite counterpart, but goes through mapped(), so the name
// "pg" leads to the server before the script opens it.
std::string run(const std::string &body) { return mapped().run(std::string(db_scripts::prelude) + body).log; }

} // namespace

// Two rules matter most here. A numeric becomes a Lua number only if nothing is lost, and a
// parameter gets its type partly from the Lua value and partly from the statement around it.
TEST(DbPostgres, BindsAndReadsEveryType)
{
    // Rows are sorted by id, so the one inserted last, with math.mininteger, comes first. The
    // numeric 1.25 is exact in a double and comes back as a float, 0.1 is not and stays text, and
    // -7.00 becomes the integer -7. The sum 2^53 + 1 gives 9007199254740993, which no double can
    // hold, so the parameter must have travelled as an integer. A boolean with no type around it
    // comes back as the text "1", but as integer 1 after a cast to boolean. The update counts 2
    // because the negative id is not above 0.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("pg"))
say(db:engine())
db:exec("DROP TABLE IF EXISTS types")
say(db:exec([[CREATE TABLE types (id bigint PRIMARY KEY, i int, s smallint, r float8, f real, t text,
  b bytea, n numeric, ok boolean, j jsonb, d date)]]))
say(db:exec("INSERT INTO types VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
  1, 42, 7, 2.5, 0.5, "O'Brien", "a\0b", 1.25, true, '{"a": [1, 2]}', "2024-02-29"))
say(db:exec("INSERT INTO types (id, i, r, t, b, n, ok) VALUES (?, ?, ?, ?, ?, ?, ?)",
  math.maxinteger, false, 1e300, "", "\255", "0.1", false))
say(db:exec("INSERT INTO types (id, j) VALUES (?, ?)", math.mininteger, J.null))
say(db:rows("SELECT * FROM types ORDER BY id"))
say(db:row("SELECT t, length(b) AS len FROM types WHERE id = ?", 1))
say(db:row("SELECT * FROM types WHERE id = ?", 99))
say(db:exec("UPDATE types SET s = ? WHERE id > ?", 3, 0), db:exec("SELECT * FROM types"),
  db:exec("DELETE FROM types WHERE false"))
-- Numbers come back as numbers when exact, numerics past a double as text.
say(db:row([[SELECT 'Infinity'::float8 AS a, 2^63::numeric AS b, 123456789012345678901234567890::numeric AS c,
  0.5::numeric AS d, 0.00001::numeric AS e, (-7)::numeric(5,2) AS f, 12345678901234567::numeric AS g,
  'NaN'::numeric AS h, 1.5::real AS k, 42::oid AS m]]))
-- Parameters: integers as bigint, floats as double precision, texts and
-- booleans of the type the statement gives them.
say(db:row("SELECT ? + 1 AS a, ? AS b, ? AS c, ? AS d, ?::int AS e, ?::boolean AS f, ? AS g",
  2^53 | 0, 1.5, "x", true, "12", true, nil))
say(db:row("SELECT pg_typeof(?)::text AS a, pg_typeof(?)::text AS b", 1, 1.0))
say(db:close(), db:close())
)lua"),
              "\"postgresql\"\n"
              "integer:0\n"
              "integer:1\n"
              "integer:1\n"
              "integer:1\n"
              "{1={b=null d=null f=null i=null id=integer:-9223372036854775808 "
              "j=null n=null ok=null r=null s=null t=null} "
              "2={b=\"a\\0b\" d=\"2024-02-29\" f=float:0.5 i=integer:42 id=integer:1 j=\"{\\\"a\\\": [1, 2]}\" "
              "n=float:1.25 ok=integer:1 r=float:2.5 s=integer:7 t=\"O'Brien\"} "
              "3={b=\"\xff\" d=null f=null i=integer:0 id=integer:9223372036854775807 j=null n=\"0.1\" "
              "ok=integer:0 r=float:1e+300 s=null t=\"\"}}\n"
              "{len=integer:3 t=\"O'Brien\"}\n"
              "nil\n"
              "integer:2 integer:0 integer:0\n"
              "{a=float:inf b=float:9.2233720368548e+18 c=\"123456789012345678901234567890\" d=float:0.5 "
              "e=\"0.00001\" f=integer:-7 g=integer:12345678901234567 h=\"NaN\" k=float:1.5 m=integer:42}\n"
              "{a=integer:9007199254740993 b=float:1.5 c=\"x\" d=\"1\" e=integer:12 f=integer:1 g=null}\n"
              "{a=\"bigint\" b=\"double precision\"}\n"
              "true true\n");
}

// Adds one case to the SQLite test: the value "$1", which is PostgreSQL's own way to write a
// parameter, must be compared as two plain characters.
TEST(DbPostgres, ValuesNeverBecomeSql)
{
    // Only the first insert may add a row. The refused text would have made the last count 2 by
    // its INSERT, or removed the table by its DROP, so a count of 1 rules out both.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("pg"))
db:exec("DROP TABLE IF EXISTS inject")
db:exec("CREATE TABLE inject (s TEXT)")
local evil = "x'); DROP TABLE inject; --"
say(db:exec("INSERT INTO inject VALUES (?)", evil))
say(db:rows("SELECT s FROM inject WHERE s = ?", evil))
say(db:row("SELECT count(*) AS n FROM inject WHERE s = ?", "' OR '1'='1"))
say(db:row("SELECT count(*) AS n FROM inject WHERE s = ?", "$1"))
say(db:exec("INSERT INTO inject VALUES ('a'); DROP TABLE inject"))
say(db:row("SELECT count(*) AS n FROM inject"))
db:close()
)lua"),
              "integer:1\n"
              "{1={s=\"x'); DROP TABLE inject; --\"}}\n"
              "{n=integer:0}\n"
              "{n=integer:0}\n"
              "nil \"one statement at a time: the text goes on after the first\"\n"
              "{n=integer:1}\n");
}

// Finding the parameters means following PostgreSQL's quoting rules, since a question mark may
// also stand in a literal, a quoted name or a comment. For the jsonb operators that contain one, a
// script writes it twice.
TEST(DbPostgres, QuestionMarksInQuotedTextStay)
{
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("pg"))
say(db:row([[SELECT '?' AS a, E'\' ?' AS b, $$ ? $$ AS c, $t$ ?'$$ $t$ AS d, "?"  -- ?
  FROM (SELECT ? /* ? /* ? */ */ AS "?") AS q]], "e"))
say(db:row([[SELECT '{"a": 1, "b": 2}'::jsonb ?? ? AS a, '{"a": 1}'::jsonb ??| ? AS b,
  '{"a": 1}'::jsonb ??& ARRAY['a', 'b'] AS c]], "b", "{c,a}"))
)lua"),
              "{?=\"e\" a=\"?\" b=\"' ?\" c=\" ? \" d=\" ?'$$ \"}\n"
              "{a=integer:1 b=integer:1 c=integer:0}\n");
}

// The same contract as on SQLite, with the server's own wording in the messages. Some texts are
// refused with fixed messages that do not come from the server, such as a wrong count of values or
// a parameter written as $1.
TEST(DbPostgres, FailuresGiveNilAndAMessage)
{
    // A bound nil reaches the server and breaks the NOT NULL rule, while a missing value is caught
    // by the count. The text "x" for an integer column is turned down by the server, because a
    // text parameter takes the column's type. COPY costs the handle its connection, so the count
    // after it fails too; only the handle opened next reads 1, the row from the setup. After the
    // close even engine() gives nil.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("pg"))
db:exec("DROP TABLE IF EXISTS fail")
db:exec("CREATE TABLE fail (id serial PRIMARY KEY, s TEXT UNIQUE NOT NULL)")
db:exec("INSERT INTO fail (s) VALUES ('a')")
say(db:exec("SELEC 1"))
say(db:rows("SELECT * FROM missing"))
say(db:row("SELECT * FROM missing"))
say(db:exec("INSERT INTO fail (s) VALUES (?)", "a"))
say(db:exec("INSERT INTO fail (s) VALUES (?)", nil))
say(db:exec("INSERT INTO fail (s) VALUES (?)"))
say(db:exec("INSERT INTO fail (s) VALUES (?)", 1, 2))
say(db:exec("INSERT INTO fail (id, s) VALUES (?, ?)", "x", "b"))
say(db:exec("   -- nothing"))
say(db:exec("SELECT 1; -- a comment after one statement is fine"))
say(db:exec("SELECT 1\0; DROP TABLE fail"))
say(db:exec("SELECT $1", 1))
say(db:exec("COPY fail TO STDOUT"))
-- After each failure the handle goes on working (COPY's connection was
-- closed: the next statement opens none, the next request does).
say(db:row("SELECT count(*) AS n FROM fail"))
db:close()
db = assert(sql.open("pg"))
say(db:row("SELECT count(*) AS n FROM fail"))
db:close()
say(db:exec("SELECT 1"))
say(db:engine())
)lua"),
              "nil \"syntax error at or near \\\"SELEC\\\"\"\n"
              "nil \"relation \\\"missing\\\" does not exist\"\n"
              "nil \"relation \\\"missing\\\" does not exist\"\n"
              "nil \"duplicate key value violates unique constraint \\\"fail_s_key\\\"\"\n"
              "nil \"null value in column \\\"s\\\" of relation \\\"fail\\\" violates not-null constraint\"\n"
              "nil \"0 values for 1 parameter\"\n"
              "nil \"2 values for 1 parameter\"\n"
              "nil \"invalid input syntax for type integer: \\\"x\\\"\"\n"
              "nil \"no SQL statement\"\n"
              "integer:0\n"
              "nil \"SQL text holds a zero byte\"\n"
              "nil \"write parameters as ?, not $N\"\n"
              "nil \"connection to PostgreSQL lost: COPY to or from the client is not supported\"\n"
              "nil \"connection to PostgreSQL lost\"\n"
              "{n=integer:1}\n"
              "nil \"database handle is closed\"\n"
              "nil \"database handle is closed\"\n");
}

// PostgreSQL has no counterpart to SQLite's last rowid on the connection, so the key must come
// from the RETURNING clause of the insert itself.
TEST(DbPostgres, LastInsertIdIsTheKeyAnInsertReturned)
{
    // Each say relies on Lua evaluating its arguments from left to right, so last_insert_id is
    // read after the insert beside it. Id 40 is given by hand, which BY DEFAULT allows, and does
    // not move the sequence: "d" and "e" get 3 and 4. The last insert then copies five rows, with
    // ids 5 to 9, and the result is 5, the first key returned and not the last. Returning only the
    // text s sets 0.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("pg"))
db:exec("DROP TABLE IF EXISTS keys")
db:exec("CREATE TABLE keys (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, s text)")
say(db:last_insert_id())
say(db:exec("INSERT INTO keys (s) VALUES (?) RETURNING id", "a"), db:last_insert_id())
say(db:exec("INSERT INTO keys (s) VALUES (?) RETURNING id", "b"), db:last_insert_id())
-- Other statements leave it; an insert that returns no key sets 0.
say(db:exec("UPDATE keys SET s = 'c' WHERE id = 1 RETURNING id"), db:row("SELECT max(id) AS m FROM keys"),
  db:last_insert_id())
say(db:row("INSERT INTO keys (id, s) VALUES (?, ?) RETURNING id, s", 40, "x"), db:last_insert_id())
say(db:exec("INSERT INTO keys (s) VALUES ('d')"), db:last_insert_id())
say(db:exec("INSERT INTO keys (s) VALUES ('e') RETURNING s"), db:last_insert_id())
say(db:exec("INSERT INTO keys (s) SELECT s FROM keys RETURNING id"), db:last_insert_id())
db:close()
)lua"),
              "integer:0\n"
              "integer:1 integer:1\n"
              "integer:1 integer:2\n"
              "integer:1 {m=integer:2} integer:2\n"
              "{id=integer:40 s=\"x\"} integer:40\n"
              "integer:1 integer:0\n"
              "integer:1 integer:0\n"
              "integer:5 integer:5\n");
}

// Differs from SQLite in one main point: after a failed statement PostgreSQL refuses further work
// in the transaction, and a COMMIT then ends it as a rollback. The handle must report that as nil
// and a message, or a script would believe its rows were stored.
TEST(DbPostgres, Transactions)
{
    // Row 9 goes with its inner transaction while the outer one still commits 4 and 6. PostgreSQL
    // has no nested transactions, so only a savepoint can give this result. Of the last group just
    // 7 is found: the script's own COMMIT stored it before the call gave nil. Row 10 is lost to
    // the division by zero, and row 8 to the close.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("pg"))
db:exec("DROP TABLE IF EXISTS txn")
db:exec("CREATE TABLE txn (x INTEGER)")
local function count() return db:row("SELECT count(*) AS n FROM txn").n end
say(db:transaction(function(h)
  assert(h == db)
  db:exec("INSERT INTO txn VALUES (1)")
  return "done", 2
end))
say(count())
local err = {}
local ok, got = pcall(db.transaction, db, function() db:exec("INSERT INTO txn VALUES (2)") error(err) end)
say(ok, got == err, count())
say(pcall(db.transaction, db, function() db:exec("INSERT INTO txn VALUES (3)") error("plain", 0) end))
say(count())
say(db:transaction(function()
  db:exec("INSERT INTO txn VALUES (4)")
  say(pcall(db.transaction, db, function() db:exec("INSERT INTO txn VALUES (5)") error("inner", 0) end))
  say(db:transaction(function() db:exec("INSERT INTO txn VALUES (6)") end))
  -- A failed statement spoils an inner transaction: it alone is rolled back.
  say(db:transaction(function() db:exec("INSERT INTO txn VALUES (9)") db:exec("SELEC") end))
end))
say(db:rows("SELECT x FROM txn ORDER BY x"))
say(db:transaction(function() db:exec("INSERT INTO txn VALUES (7)") db:exec("COMMIT") end))
say(db:transaction(function() db:exec("INSERT INTO txn VALUES (10)") db:exec("SELECT 1/0") end))
say(db:transaction(function() db:exec("INSERT INTO txn VALUES (8)") db:close() end))
local again = assert(sql.open("pg"))
say(again:rows("SELECT x FROM txn WHERE x >= 7 ORDER BY x"))
again:close()
)lua"),
              "true \"done\" integer:2\n"
              "integer:1\n"
              "false true integer:1\n"
              "false \"plain\"\n"
              "integer:1\n"
              "false \"inner\"\n"
              "true\n"
              "nil \"cannot commit - a statement in the transaction failed\"\n"
              "true\n"
              "{1={x=integer:1} 2={x=integer:4} 3={x=integer:6}}\n"
              "nil \"cannot commit - no transaction is active\"\n"
              "nil \"cannot commit - a statement in the transaction failed\"\n"
              "nil \"database handle was closed inside the transaction\"\n"
              "{1={x=integer:7}}\n");
}

// The process id printed by both requests proves that the session was kept and cleaned, since a
// new connection would pass the other checks as well. The table is made before BEGIN, so it is
// still there to be counted once the insert is rolled back.
TEST(DbPostgres, RequestEndResetsTheSession)
{
    // The first request leaves a transaction open, settings changed, a
    // temporary table, a prepared statement and an advisory lock, and its
    // handle unclosed.
    std::string first = run(R"lua(
local db = assert(sql.open("pg"))
db:exec("DROP TABLE IF EXISTS left_open")
db:exec("CREATE TABLE left_open (x int)")
db:exec("SET application_name = 'spoiled'")
db:exec("CREATE TEMP TABLE scratch (y int)")
db:exec("PREPARE kept AS SELECT 1")
db:exec("SELECT pg_advisory_lock(8259)")
db:exec("BEGIN")
db:exec("INSERT INTO left_open VALUES (1)")
LEFT = db
print(db:row("SELECT pg_backend_pid() AS pid").pid)
)lua");
    // The next one gets the same session back, as a new one would be.
    std::string second = run(R"lua(
say(LEFT)
local db = assert(sql.open("pg", {timeout = 0}))
print(db:row("SELECT pg_backend_pid() AS pid").pid)
say(db:last_insert_id())
say(db:row("SELECT count(*) AS n FROM left_open"))
say(db:row("SELECT current_setting('application_name') AS a, current_setting('lock_timeout') AS l"))
say(db:row("SELECT to_regclass('pg_temp.scratch') AS t"))
say(db:row("SELECT count(*) AS n FROM pg_prepared_statements"))
say(db:row("SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory'"))
db:close()
db = assert(sql.open("pg"))
say(db:row("SELECT current_setting('lock_timeout') AS l, current_setting('statement_timeout') AS s"))
db:close()
)lua");
    // Finds the end of the second line, which splits the nil and the process id from the rest.
    // With no newline at all, the inner find gives npos, adding 1 wraps to 0, and the outer find
    // gives npos again, which the next check catches.
    size_t nl = second.find('\n', second.find('\n') + 1);
    ASSERT_NE(nl, std::string::npos) << second;
    // The first output is the process id with its newline, so this holds only if both requests
    // were served by the same backend.
    EXPECT_EQ(second.substr(0, nl + 1), "nil\n" + first);
    // Timeout 0 shows up as a lock_timeout of 1ms because PostgreSQL takes 0 to mean no limit, the
    // opposite of not waiting. The handle opened afterwards without options has 5s again, so the
    // short wait does not stick to the session.
    EXPECT_EQ(second.substr(nl + 1), "integer:0\n"
                                     "{n=integer:0}\n"
                                     "{a=\"tarn\" l=\"1ms\"}\n"
                                     "{t=null}\n"
                                     "{n=integer:0}\n"
                                     "{n=integer:0}\n"
                                     "{l=\"5s\" s=\"20s\"}\n");
}

// The wait is limited per handle: only b is opened with 50 ms, and a holds the row lock in a
// session of its own.
TEST(DbPostgres, LockWaitsEndAtTheHandlesTimeout)
{
    // The reader sees the old value 1, because PostgreSQL shows the last committed version instead
    // of waiting for the writer. The update that timed out was not inside a transaction, so
    // nothing has to be rolled back on b, and the same statement changes 1 row once a has let go.
    EXPECT_EQ(run(R"lua(
local a = assert(sql.open("pg"))
a:exec("DROP TABLE IF EXISTS locked")
a:exec("CREATE TABLE locked (x int)")
a:exec("INSERT INTO locked VALUES (1)")
local b = assert(sql.open("pg", {timeout = 50}))
say(a:exec("BEGIN"), a:exec("UPDATE locked SET x = 2"))
-- A reader goes on; a writer of the same row waits 50 ms and gives up.
say(b:row("SELECT x FROM locked"))
say(b:exec("UPDATE locked SET x = 3"))
a:exec("ROLLBACK")
say(b:exec("UPDATE locked SET x = 3"))
a:close() b:close()
)lua"),
              "integer:0 integer:1\n"
              "{x=integer:1}\n"
              "nil \"canceling statement due to lock timeout\"\n"
              "integer:1\n");
}

// Expects the same JSON as the SQLite test, so an application can move between the two engines
// without its answers changing shape.
TEST(DbPostgres, RowsAreAnApiAnswer)
{
    // The table is dropped and made anew so that the serial ids start at 1 and can be compared.
    // The last insert needs RETURNING id, since last_insert_id would otherwise give 0 and the row
    // after it would not be found.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("pg"))
db:exec("DROP TABLE IF EXISTS api")
db:exec("CREATE TABLE api (id serial PRIMARY KEY, title TEXT, done INTEGER, note TEXT, weight float8)")
print(J.encode(db:rows("SELECT * FROM api")))
db:exec("INSERT INTO api (title, done, note, weight) VALUES (?, ?, ?, ?)", "write \"tests\"", false, nil, 0.5)
db:exec("INSERT INTO api (title, done, note, weight) VALUES (?, ?, ?, ?)", "ship", true, "soon", 2.0)
print(J.encode(db:rows("SELECT * FROM api ORDER BY id"), {sort_keys = true}))
print(J.encode(db:row("SELECT 1 AS a, 2 AS a")))
local body = J.decode('{"title": "from JSON", "note": null, "done": true}')
db:exec("INSERT INTO api (title, done, note) VALUES (?, ?, ?) RETURNING id", body.title, body.done, body.note)
print(J.encode(db:row("SELECT title, done, note FROM api WHERE id = ?", db:last_insert_id()), {sort_keys = true}))
db:close()
)lua"),
              "[]\n"
              "[{\"done\":0,\"id\":1,\"note\":null,\"title\":\"write \\\"tests\\\"\",\"weight\":0.5},"
              "{\"done\":1,\"id\":2,\"note\":\"soon\",\"title\":\"ship\",\"weight\":2.0}]\n"
              "{\"a\":1}\n"
              "{\"done\":1,\"note\":null,\"title\":\"from JSON\"}\n");
}

// Separates a connection lost between requests, which the next request replaces without an error,
// from one lost during a request, which stays lost until that request ends.
TEST(DbPostgres, ALostConnectionIsReopenedByTheNextRequest)
{
    // Prints the error instead of raising it, so the same script serves while the server is down
    // as well as when it is up.
    const char *pid = R"lua(
local db, err = sql.open("pg")
if not db then say(nil, err) return end
print(db:row("SELECT pg_backend_pid() AS pid").pid)
db:close()
)lua";
    std::string before = run(pid);
    EXPECT_EQ(run(pid), before); // kept and reused
    // A server restarted between two requests: the idle connection is seen
    // closed, and a new one opened.
    ASSERT_EQ(server().command("stop"), "ok");
    std::string down = run(pid);
    // Only the start is compared, because the socket path that follows depends on the fixture's
    // folder.
    EXPECT_EQ(down.rfind("nil \"cannot open database pg: connection to server on socket \\\"", 0), 0) << down;
    ASSERT_EQ(server().command("start"), "ok");
    std::string after = run(pid);
    // A different process id shows that a new session was opened. Empty output would differ too,
    // so the next check also asks for a digit.
    EXPECT_NE(after, before);
    EXPECT_NE(after.find_first_of("0123456789"), std::string::npos) << after;
    // A session that ends under a running request: nil and a message, for
    // that statement and the rest of the request; the next request works.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("pg"))
say(db:exec("SELECT pg_terminate_backend(pg_backend_pid())"))
say(db:row("SELECT 1 AS one"))
db:close()
db = assert(sql.open("pg"))
say(db:row("SELECT 1 AS one"))
db:close()
)lua"),
              "nil \"connection to PostgreSQL lost: terminating connection due to administrator command\"\n"
              "nil \"connection to PostgreSQL lost\"\n"
              "{one=integer:1}\n");
}

// The password in each setting begins with s3, including those in malformed settings, where the
// text quoted back in the error could carry it along.
TEST(DbPostgres, MappingsAreCheckedAndHidePasswords)
{
    // Called for its effect alone: the plugin is in place and "pg" is mapped before other settings
    // are tried.
    mapped();
    // Pairs each setting with the message it must log. The name ends at the first equals sign, so
    // "bad/name=host=x" is the name "bad/name" with the connection string "host=x". Where the
    // parser's message would quote the password, *** stands in its place.
    const struct {
        const char *setting;
        const char *logged;
    } refused[] = {
        {"nothing", "a mapping is NAME=CONNINFO"},
        {"bad/name=host=x", "invalid database name: use 1 to 128 letters, digits, '_', '-' and '.', not '.' first"},
        {"empty=", "database empty: empty connection string"},
        {"q=postgresql://ann:s3cret@db/app?foo=bar", "database q: invalid URI query parameter: \"foo\""},
        {"u=postgresql://ann:s3cret@[::1/app",
         "database u: end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
         "\"postgresql://ann:***@[::1/app\""},
        {"k=host=db password='s3cret", "database k: unterminated quoted string in connection info string"},
        {"p=postgresql://ann:s3%zzcret@db/app", "database p: invalid percent-encoded token: \"***\""},
    };
    for (const auto &c : refused) {
        // Starts at 1, the value for success, so that the check below passes only if the call
        // really returned 0.
        int ok = 1;
        std::string log = harness::capture_stdout([&] { ok = option("db", c.setting); });
        EXPECT_EQ(ok, 0) << c.setting;
        // The newline belongs to the search text, so the message must also end there and cannot
        // carry more of the setting behind it.
        EXPECT_NE(log.find(std::string("--db refused: ") + c.logged + "\n"), std::string::npos) << log;
        // Searching for the first two characters also finds a password that was cut short or only
        // partly masked.
        EXPECT_EQ(log.find("s3"), std::string::npos) << log;
    }
    // The value must be digits from end to end. A plain strtol would read 5 from both "5s" and "
    // 5", so these two show that the whole text is checked, and 0, -1 and 86401 lie outside the
    // accepted range.
    for (const char *wait : {"", "0", "-1", "86401", "5s", " 5"})
        EXPECT_EQ(option("db-timeout", wait), 0) << wait;
    // A server that is not there is no reason to refuse a mapping; opening
    // fails, and the message keeps the password out.
    ASSERT_EQ(option("db", "gone=postgresql://ann:s3cret@/app?host=/nonexistent/folder&port=1"), 1);
    // The socket path is built from the host folder and the port in the mapping, hence the ending
    // .s.PGSQL.1. The whole message is compared, so a password anywhere in it would fail the test.
    EXPECT_EQ(run(R"lua(say(sql.open("gone")))lua"),
              "nil \"cannot open database gone: connection to server on socket "
              "\\\"/nonexistent/folder/.s.PGSQL.1\\\" failed: No such file or directory\"\n");
    // Names not mapped stay SQLite files.
    EXPECT_EQ(run(R"lua(local db = assert(sql.open("plain")) say(db:engine()) db:close())lua"), "\"sqlite\"\n");
}

// Database handles (sql.open), driven by scripts that the built plugin runs.
#include <gtest/gtest.h>
#include <dirent.h>

#include <set>
#include <string>

#include "db_scripts.h"
#include "harness.h"

using harness::Plugin;

namespace {

// The bodies use sql, J and say without declaring them, so db_scripts::prelude has to come first.
// Only the log is returned, which makes what a script prints the whole result that a test
// compares.
std::string run(const std::string &body) { return Plugin::get().run(std::string(db_scripts::prelude) + body).log; }

// Collects names into a set because readdir gives them in no fixed order, and a set can be
// compared with == and searched by name. Names that start with a dot are left out, "." and ".."
// among them. A folder that cannot be opened gives an empty set.
std::set<std::string> files_in(const std::string &dir)
{
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

} // namespace

// Checks the mapping in both directions. say prints integer: or float: before a number, so a value
// that comes back equal but in the other Lua number type fails the comparison. Booleans are stored
// as 1 and 0, and both nil and J.null are stored as NULL.
TEST(DbHandle, BindsAndReadsEveryType)
{
    // The expression 2^40 | 0 turns a Lua float into the integer 1099511627776, which an INTEGER
    // PRIMARY KEY needs. The third insert names only id and i, so its other columns read as null,
    // and its id is also what last_insert_id gives. The length is taken of a BLOB cast because
    // SQLite's length() of a text stops at a zero byte; the cast gives 3 for "a\0b". The update
    // counts 1 because only id 1 is below 100, while a SELECT counts 0. A second close still gives
    // true.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("types"))
say(db:exec("DROP TABLE IF EXISTS t"))
say(db:exec("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB, n)"))
say(db:exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", 1, 42, 2.5, "O'Brien", "a\0b", nil))
say(db:exec("INSERT INTO t VALUES (?, ?, ?, ?, CAST(? AS BLOB), ?)", 2^40 | 0, true, 1e300, "", "\255", J.null))
say(db:exec("INSERT INTO t (id, i) VALUES (?, ?)", math.maxinteger, false))
say(db:last_insert_id())
say(db:rows("SELECT * FROM t ORDER BY id"))
say(db:row("SELECT s, length(CAST(b AS BLOB)) AS len FROM t WHERE id = ?", 1))
say(db:row("SELECT * FROM t WHERE id = ?", 99))
say(db:exec("UPDATE t SET n = ? WHERE id < ?", 7, 100), db:exec("SELECT * FROM t"), db:exec("DELETE FROM t WHERE 0"))
say(db:row("SELECT typeof(?) AS a, typeof(?) AS b, typeof(?) AS c, typeof(?) AS d", 1, 1.0, "1", true))
say(db:close(), db:close())
)lua"),
              "integer:0\n"
              "integer:0\n"
              "integer:1\n"
              "integer:1\n"
              "integer:1\n"
              "integer:9223372036854775807\n"
              "{1={b=\"a\\0b\" i=integer:42 id=integer:1 n=null r=float:2.5 s=\"O'Brien\"} "
              "2={b=\"\xff\" i=integer:1 id=integer:1099511627776 n=null r=float:1e+300 s=\"\"} "
              "3={b=null i=integer:0 id=integer:9223372036854775807 n=null r=null s=null}}\n"
              "{len=integer:3 s=\"O'Brien\"}\n"
              "nil\n"
              "integer:1 integer:0 integer:0\n"
              "{a=\"integer\" b=\"real\" c=\"text\" d=\"integer\"}\n"
              "true true\n");
}

// Each text here would change the statement if it were pasted between quotes: the first would end
// the literal and drop the table, the second would make the condition true for every row.
TEST(DbHandle, ValuesNeverBecomeSql)
{
    // The hostile text is stored whole and found again by equality, while the "' OR '1'='1" text
    // matches 0 rows because it is compared as plain text. The last count of 1 covers both halves
    // of the refused text: it would be 2 if the INSERT had run, and there would be no row at all
    // if the DROP had.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("inject"))
db:exec("DROP TABLE IF EXISTS t")
db:exec("CREATE TABLE t (s TEXT)")
local evil = "x'); DROP TABLE t; --"
say(db:exec("INSERT INTO t VALUES (?)", evil))
say(db:rows("SELECT s FROM t WHERE s = ?", evil))
say(db:row("SELECT count(*) AS n FROM t WHERE s = ?", "' OR '1'='1"))
-- A text holding two statements is refused whole, so nothing of it runs.
say(db:exec("INSERT INTO t VALUES ('a'); DROP TABLE t"))
say(db:row("SELECT count(*) AS n FROM t"))
db:close()
)lua"),
              "integer:1\n"
              "{1={s=\"x'); DROP TABLE t; --\"}}\n"
              "{n=integer:0}\n"
              "nil \"one statement at a time: the text goes on after the first\"\n"
              "{n=integer:1}\n");
}

// Keeps two kinds of failure apart. What goes wrong with the SQL or the database comes back as nil
// and a message, and a wrong argument type raises a Lua error, which the script catches with
// pcall.
TEST(DbHandle, FailuresGiveNilAndAMessage)
{
    // An explicit nil counts as a value, so it reaches SQLite and breaks the NOT NULL rule,
    // whereas a missing argument gives "0 values for 1 parameter". The gsub cuts the script
    // position off an error, and the extra parentheses drop gsub's second result. Argument numbers
    // leave out the handle in a call with a colon, so v is #2 in db:exec("SELECT ?", v); in
    // db.exec("SELECT 1") the string stands in the handle's place and is #1.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("fail"))
db:exec("DROP TABLE IF EXISTS t")
db:exec("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT UNIQUE NOT NULL)")
db:exec("INSERT INTO t (s) VALUES ('a')")
say(db:exec("SELEC 1"))
say(db:rows("SELECT * FROM missing"))
say(db:row("SELECT * FROM missing"))
say(db:exec("INSERT INTO t (s) VALUES (?)", "a"))
say(db:exec("INSERT INTO t (s) VALUES (?)", nil))
say(db:exec("INSERT INTO t (s) VALUES (?)"))
say(db:exec("INSERT INTO t (s) VALUES (?)", 1, 2))
say(db:exec("   -- nothing"))
say(db:exec("SELECT 1; -- a comment after one statement is fine"))
say(db:exec("SELECT 1\0; DROP TABLE t"))
-- After each failure the handle goes on working.
say(db:row("SELECT count(*) AS n FROM t"))
-- Values without an SQL form are argument errors, raised before anything runs.
for _, v in ipairs({{}, print, io.stdout}) do
  say((select(2, pcall(function() return db:exec("SELECT ?", v) end)):gsub("^.-: ", "")))
end
say((select(2, pcall(function() return db.exec("SELECT 1") end)):gsub("^.-: ", "")))
say((select(2, pcall(function() return db:exec() end)):gsub("^.-: ", "")))
db:close()
say(db:exec("SELECT 1"))
say(db:rows("SELECT 1"))
say(db:last_insert_id())
say(db:transaction(function() end))
say(tostring(db))
)lua"),
              "nil \"near \\\"SELEC\\\": syntax error\"\n"
              "nil \"no such table: missing\"\n"
              "nil \"no such table: missing\"\n"
              "nil \"UNIQUE constraint failed: t.s\"\n"
              "nil \"NOT NULL constraint failed: t.s\"\n"
              "nil \"0 values for 1 parameter\"\n"
              "nil \"2 values for 1 parameter\"\n"
              "nil \"no SQL statement\"\n"
              "integer:0\n"
              "nil \"SQL text holds a zero byte\"\n"
              "{n=integer:1}\n"
              "\"bad argument #2 to 'exec' (cannot bind a table)\"\n"
              "\"bad argument #2 to 'exec' (cannot bind a function)\"\n"
              "\"bad argument #2 to 'exec' (cannot bind a userdata)\"\n"
              "\"bad argument #1 to 'exec' (database handle expected, got string)\"\n"
              "\"bad argument #1 to 'exec' (string expected, got no value)\"\n"
              "nil \"database handle is closed\"\n"
              "nil \"database handle is closed\"\n"
              "nil \"database handle is closed\"\n"
              "nil \"database handle is closed\"\n"
              "\"database handle (closed)\"\n");
}

// Names are checked by what they may hold and by length, with both sides of the limit tried: 128
// characters pass and 129 do not.
TEST(DbHandle, NamesStayInsideTheDatabaseFolder)
{
    Plugin &p = Plugin::get();
    const std::string parent = p.root;
    // Taken before the script runs, so that an entry added to this folder by a name such as
    // "../escape" shows up as a difference afterwards.
    auto before = files_in(parent);
    // Each name prints one line, holding whether the outcome was the expected one and then the
    // message, so a single wrong name shows at its own place in the output. Accepted handles are
    // closed at once.
    std::string out = run(R"lua(
local names = {"", ".hidden", "..", "../escape", "a/b", "/etc/passwd", "a b", "a\0b", "caf\195\169", "a;b",
  string.rep("x", 129)}
for _, name in ipairs(names) do
  local db, err = sql.open(name)
  print(db == nil, err)
end
for _, name in ipairs({"a", "a.b", "A-9_z", "x.", string.rep("y", 128)}) do
  local db, err = sql.open(name)
  print(db ~= nil, err)
  if db then db:close() end
end
)lua");
    const std::string refused =
        "true\tinvalid database name: use 1 to 128 letters, digits, '_', '-' and '.', not '.' first\n";
    std::string expected;
    // One line for each of the 11 names in the script's first list. The count has to change
    // together with that list, as the 5 below does with the second one.
    for (int i = 0; i < 11; ++i)
        expected += refused;
    for (int i = 0; i < 5; ++i)
        expected += "true\tnil\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(files_in(parent), before);
    auto dbs = files_in(p.db_prefix);
    // The suffix is added to the whole name, whatever dots it holds: "a.b" becomes "a.b.db" and
    // "x." becomes "x..db". The longest name makes a file name of 131 characters.
    for (const std::string &name : {std::string("a.db"), std::string("a.b.db"), std::string("A-9_z.db"),
                                    std::string("x..db"), std::string(128, 'y') + ".db"})
        EXPECT_TRUE(dbs.count(name)) << name;

    // A database that cannot be opened.
    harness::write_file(p.db_prefix + "blocked.db", std::string(4096, 'x'));
    // SQLite itself opens a file lazily and notices a bad header only when it first reads. Getting
    // the message from sql.open, before any statement, shows that opening already reads the file.
    EXPECT_EQ(run(R"lua(say(sql.open("blocked")))lua"),
              "nil \"cannot open database blocked: file is not a database\"\n");
}

// Both handles are open on one name within one request and must be separate connections, or the
// second would be inside the first one's transaction and meet no lock.
TEST(DbHandle, OpenedInWalModeWithABusyTimeout)
{
    // With timeout 0 the second handle gives up at once instead of waiting for the lock. Its count
    // is 0 because the row with 1 is not committed, and that row is rolled back later, so the
    // count also holds if the table is left from an earlier run. Bad options raise an error rather
    // than giving nil, hence the pcall.
    EXPECT_EQ(run(R"lua(
local a = assert(sql.open("wal"))
say(a:row("PRAGMA journal_mode"))
a:exec("CREATE TABLE IF NOT EXISTS t (x)")
-- A reader goes on while another connection holds the write lock.
local b = assert(sql.open("wal", {timeout = 0}))
say(a:exec("BEGIN IMMEDIATE"), a:exec("INSERT INTO t VALUES (1)"))
say(b:row("SELECT count(*) AS n FROM t WHERE x = 1"))
say(b:exec("INSERT INTO t VALUES (2)"))
a:exec("ROLLBACK")
say(b:exec("INSERT INTO t VALUES (2)"))
say((select(2, pcall(sql.open, "wal", {timeout = -1})):gsub("^.-: ", "")))
say((select(2, pcall(sql.open, "wal", {wait = 1})):gsub("^.-: ", "")))
a:close() b:close()
)lua"),
              "{journal_mode=\"wal\"}\n"
              "integer:0 integer:1\n"
              "{n=integer:0}\n"
              "nil \"database is locked\"\n"
              "integer:1\n"
              "\"timeout must be a count of milliseconds from 0 to 600000\"\n"
              "\"unknown option wait\"\n");
}

// Covers the ways out of a transaction: return, error, nesting, a commit that cannot happen, and a
// handle closed on the way.
TEST(DbHandle, Transactions)
{
    // The error is a table so that got == err proves the very same object is raised again, and
    // level 0 keeps a position out of the text errors. Rows 2, 3 and 5 are rolled back, which
    // leaves 1, 4 and 6. Row 7 stays although its call gives nil, since the script's own COMMIT
    // had already stored it. Row 8 is lost because closing the handle drops the open transaction.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("txn"))
db:exec("DROP TABLE IF EXISTS t")
db:exec("CREATE TABLE t (x INTEGER)")
local function count() return db:row("SELECT count(*) AS n FROM t").n end
-- Commit when the function returns; its results follow true.
say(db:transaction(function(h)
  assert(h == db)
  db:exec("INSERT INTO t VALUES (1)")
  return "done", 2
end))
say(count())
-- Roll back and raise the same error again.
local err = {}
local ok, got = pcall(db.transaction, db, function() db:exec("INSERT INTO t VALUES (2)") error(err) end)
say(ok, got == err, count())
say(pcall(db.transaction, db, function() db:exec("INSERT INTO t VALUES (3)") error("plain", 0) end))
say(count())
-- Nested: the inner one rolls back alone, the outer one commits.
say(db:transaction(function()
  db:exec("INSERT INTO t VALUES (4)")
  say(pcall(db.transaction, db, function() db:exec("INSERT INTO t VALUES (5)") error("inner", 0) end))
  say(db:transaction(function() db:exec("INSERT INTO t VALUES (6)") end))
end))
say(db:rows("SELECT x FROM t ORDER BY x"))
-- A commit that fails gives nil and SQLite's message, and rolls back.
say(db:transaction(function() db:exec("INSERT INTO t VALUES (7)") db:exec("COMMIT") end))
say(db:transaction(function() db:exec("INSERT INTO t VALUES (8)") db:close() end))
local again = assert(sql.open("txn"))
say(again:rows("SELECT x FROM t WHERE x >= 7 ORDER BY x"))
say((select(2, pcall(function() return again:transaction(5) end)):gsub("^.-: ", "")))
again:close()
)lua"),
              "true \"done\" integer:2\n"
              "integer:1\n"
              "false true integer:1\n"
              "false \"plain\"\n"
              "integer:1\n"
              "false \"inner\"\n"
              "true\n"
              "true\n"
              "{1={x=integer:1} 2={x=integer:4} 3={x=integer:6}}\n"
              "nil \"cannot commit - no transaction is active\"\n"
              "nil \"database handle was closed inside the transaction\"\n"
              "{1={x=integer:7}}\n"
              "\"bad argument #1 to 'transaction' (function expected, got number)\"\n");
}

TEST(DbHandle, RequestEndClosesWhatTheScriptLeftOpen)
{
    // The first request leaves a transaction open and its handle unclosed.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("left"))
db:exec("DROP TABLE IF EXISTS t")
db:exec("CREATE TABLE t (x)")
db:exec("BEGIN IMMEDIATE")
db:exec("INSERT INTO t VALUES (1)")
LEFT = db
print(db:last_insert_id())
)lua"),
              "1\n");
    // The next one finds no lock, none of that row, no leftover state, and
    // no handle.
    EXPECT_EQ(run(R"lua(
say(LEFT)
local db = assert(sql.open("left", {timeout = 0}))
say(db:last_insert_id())
say(db:row("SELECT count(*) AS n FROM t"))
say(db:exec("INSERT INTO t VALUES (2)"))
db:exec("CREATE TEMP TABLE scratch (y)")
db:exec("PRAGMA foreign_keys = ON")
db:close()
)lua"),
              "nil\ninteger:0\n{n=integer:0}\ninteger:1\n");
    // A connection that a script changed is not handed to another request.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("left"))
say(db:row("SELECT count(*) AS n FROM sqlite_temp_master"), db:row("PRAGMA foreign_keys"))
db:close()
)lua"),
              "{n=integer:0} {foreign_keys=integer:0}\n");
}

// Rows go to the JSON encoder with no step between. An empty result must encode as [] and not as
// {}, and a NULL must keep its key, which a Lua nil in a table could not do.
TEST(DbHandle, RowsAreAnApiAnswer)
{
    // Keys are sorted because Lua tables have no fixed order. SQLite has no boolean type, so done
    // comes back as 1 or 0 even when true or false was bound. The decoded null is bound as NULL
    // again.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("api"))
db:exec("DROP TABLE IF EXISTS tasks")
db:exec("CREATE TABLE tasks (id INTEGER PRIMARY KEY, title TEXT, done INTEGER, note TEXT, weight REAL)")
print(J.encode(db:rows("SELECT * FROM tasks")))
db:exec("INSERT INTO tasks (title, done, note, weight) VALUES (?, ?, ?, ?)", "write \"tests\"", false, nil, 0.5)
db:exec("INSERT INTO tasks (title, done, note, weight) VALUES (?, ?, ?, ?)", "ship", true, "soon", 2.0)
print(J.encode(db:rows("SELECT * FROM tasks ORDER BY id"), {sort_keys = true}))
print(J.encode(db:row("SELECT id, title FROM tasks WHERE id = ?", 2), {sort_keys = true}))
-- Two columns of one name: the first wins.
print(J.encode(db:row("SELECT 1 AS a, 2 AS a")))
-- A decoded body goes back in as it came.
local body = J.decode('{"title": "from JSON", "note": null, "done": true}')
db:exec("INSERT INTO tasks (title, done, note) VALUES (?, ?, ?)", body.title, body.done, body.note)
print(J.encode(db:row("SELECT title, done, note FROM tasks WHERE id = ?", db:last_insert_id()), {sort_keys = true}))
db:close()
)lua"),
              "[]\n"
              "[{\"done\":0,\"id\":1,\"note\":null,\"title\":\"write \\\"tests\\\"\",\"weight\":0.5},"
              "{\"done\":1,\"id\":2,\"note\":\"soon\",\"title\":\"ship\",\"weight\":2.0}]\n"
              "{\"id\":2,\"title\":\"ship\"}\n"
              "{\"a\":1}\n"
              "{\"done\":1,\"note\":null,\"title\":\"from JSON\"}\n");
}

// On POSIX systems a deleted file stays usable through descriptors that are still open, so a
// connection kept from the first run could go on reading the old data without any error.
TEST(DbHandle, ReusedConnectionSeesAFileReplacedUnderIt)
{
    Plugin &p = Plugin::get();
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("replaced"))
db:exec("CREATE TABLE IF NOT EXISTS t (x)")
db:exec("INSERT INTO t VALUES (1)")
db:close()
)lua"),
              "");
    // The write-ahead log and its index go too, so that nothing of the old database remains beside
    // the new file. Results are ignored because these two may not exist.
    for (const char *suffix : {".db", ".db-wal", ".db-shm"})
        unlink((p.db_prefix + "replaced" + suffix).c_str());
    // An empty list means a new file was opened; the old connection would still list table t.
    EXPECT_EQ(run(R"lua(
local db = assert(sql.open("replaced"))
say(db:rows("SELECT name FROM sqlite_master"))
db:close()
)lua"),
              "{}\n");
}

// The older functions answer in their own style: success is the float 1.0 and rows are counted
// from 0. The value 5 is written through the handle and read through the module's connection,
// which proves that both reach one database while both are open.
TEST(DbHandle, TheSharedConnectionIsUntouched)
{
    // The module's own connection and a handle on the same database side by side.
    EXPECT_EQ(run(R"lua(
print(sql.getdb("side"))
sql.query("CREATE TABLE IF NOT EXISTS t (x)")
local db = assert(sql.open("side"))
db:exec("INSERT INTO t VALUES (?)", 5)
print(sql.select("t", "1=1")[0].x, sql.hasTable("t"))
db:close()
sql.dbclose()
)lua"),
              "1.0\n5\t1.0\n");
}

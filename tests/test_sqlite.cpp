// The sqlite script module, driven by scripts that the built plugin runs.
// Scripts print what they see; the plugin's log lines land in between.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "harness.h"

using harness::Plugin;

namespace {

// Runs the script after a prelude that loads the module as `sql`, and
// returns standard output with line numbers of log lines replaced by N.
std::string run(const std::string &script)
{
    // The script shares one chunk with the prelude, so it can use the local `sql` directly. What
    // lasts from one call to the next is held by the plugin, not by the script.
    std::string log = Plugin::get().run("local sql = modules.sqlite()\n" + script).log;
    // "dbhelper.cpp:57: " at the start of a line becomes "dbhelper.cpp:N: ", so moving code inside
    // the plugin does not break the expected texts. The first group puts back the line break that
    // the match took in.
    return std::regex_replace(log, std::regex("(^|\n)([a-z-]+\\.cpp):[0-9]+: "), "$1$2:N: ");
}

// Prints the rows of a select from 0 up, columns in name order.
const std::string dump = R"lua(
local function dump(rows)
  local n = 0
  for k in pairs(rows) do n = n + 1 end
  print("rows " .. n)
  for i = 0, n - 1 do
    local names = {}
    for name in pairs(rows[i]) do names[#names + 1] = name end
    table.sort(names)
    local parts = {}
    for _, name in ipairs(names) do
      parts[#parts + 1] = name .. "=" .. rows[i][name] .. ":" .. type(rows[i][name])
    end
    print(math.type(i), table.concat(parts, " "))
  end
end
)lua";

} // namespace

// Follows one connection from getdb to dbclose. Status answers reach Lua as floats, hence 1.0 and
// 0.0, and column values as strings: a NULL note prints as an empty one. A query may hold several
// statements, so one call takes the last insert id from 1 to 3. dbclose returns no value, which
// prints an empty line.
TEST(SqliteModule, EveryFunctionOnAnOpenDatabase)
{
    EXPECT_EQ(run(dump + R"lua(
print(sql.getdb("every"))
print(sql.query("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER, note TEXT)"))
print(sql.query("INSERT INTO t (name, n) VALUES ('O''Brien', 5)"), sql.lastInsertID())
print(sql.query("INSERT INTO t (name, n, note) VALUES ('b', 6.5, 'x'); INSERT INTO t (name) VALUES ('c')"),
      sql.lastInsertID())
dump(sql.select("t", "1=1"))
dump(sql.select("t", "n > 5"))
dump(sql.select("t", "name = 'nobody'"))
print(sql.hasTable("t"), sql.hasTable("T2"), sql.hasTable(42))
print(sql.dbclose())
)lua"),
              "1.0\n"
              "1.0\n"
              "1.0\t1.0\n"
              "1.0\t3.0\n"
              "rows 3\n"
              "integer\tid=1:string n=5:string name=O'Brien:string note=:string\n"
              "integer\tid=2:string n=6.5:string name=b:string note=x:string\n"
              "integer\tid=3:string n=:string name=c:string note=:string\n"
              "rows 1\n"
              "integer\tid=2:string n=6.5:string name=b:string note=x:string\n"
              "rows 0\n"
              "1.0\t0.0\t0.0\n"
              "\n");
}

// ipairs begins at index 1 and stops at the first nil, so of three rows it yields 1r1 and 2r2;
// scripts have to loop from 0. rows[0.0] finds row 0 because Lua turns a float key with a whole
// value into an integer key.
TEST(SqliteModule, RowsStartAtZeroSoIpairsSkipsTheFirst)
{
    EXPECT_EQ(run(R"lua(
sql.getdb("rows")
sql.query("CREATE TABLE t (v); INSERT INTO t VALUES ('r0'), ('r1'), ('r2')")
local rows = sql.select("t", "1=1")
local seen = {}
for i, r in ipairs(rows) do seen[#seen + 1] = i .. r.v end
print("ipairs", table.concat(seen, " "))
seen = {}
for i = 0, 2 do seen[#seen + 1] = i .. rows[i].v end
print("from 0", table.concat(seen, " "), rows[0.0] == rows[0], rows[3])
)lua"),
              "ipairs\t1r1 2r2\nfrom 0\t0r0 1r1 2r2\ttrue\tnil\n");
}

// Guards against the condition being used as a printf format, where %d would be replaced and %n
// would write to memory. 'a%%d' must match nothing: were %% shortened to %, it would find the
// stored name a%d.
TEST(SqliteModule, ConditionTextReachesSqliteUnchanged)
{
    EXPECT_EQ(run(R"lua(
sql.getdb("like")
sql.query("CREATE TABLE fruit (name); INSERT INTO fruit VALUES ('apple'), ('banana'), ('avocado'), ('a%d')")
local function names(cond)
  local out = {}
  local rows = sql.select("fruit", cond)
  for i = 0, 9 do if rows[i] then out[#out + 1] = rows[i].name end end
  print(table.concat(out, ","))
end
names("name LIKE 'a%'")
names("name = 'a%d'")
names("name = 'a%%d'")
names("name LIKE '%s%n%x'")
)lua"),
              "apple,avocado,a%d\na%d\n\n\n");
}

// SQLite row ids have 64 bits, the answer here 32. 2147483648 is 2^31 and wraps to -2147483648;
// 4294967297 is 2^32 + 1 and leaves 1. The ids are strings so that the SQL gets their exact
// digits.
TEST(SqliteModule, LastInsertIdIsCutTo32BitsSigned)
{
    EXPECT_EQ(run(R"lua(
sql.getdb("rowid")
sql.query("CREATE TABLE t (id INTEGER PRIMARY KEY)")
for _, id in ipairs({"2147483647", "2147483648", "4294967297", "-7"}) do
  sql.query("INSERT INTO t VALUES (" .. id .. ")")
  print(id, sql.lastInsertID(), math.type(sql.lastInsertID()))
end
)lua"),
              "2147483647\t2147483647.0\tfloat\n"
              "2147483648\t-2147483648.0\tfloat\n"
              "4294967297\t1.0\tfloat\n"
              "-7\t-7.0\tfloat\n");
}

// SELECT * over the join returns two columns named x, while a row table has one slot per name. The
// first column stays, so the order of the tables decides.
TEST(SqliteModule, DuplicateColumnKeepsTheLeftHandValue)
{
    EXPECT_EQ(run(R"lua(
sql.getdb("join")
sql.query("CREATE TABLE a (x); CREATE TABLE b (x); INSERT INTO a VALUES ('left'); INSERT INTO b VALUES ('right')")
print(sql.select("a, b", "1=1")[0].x)
)lua"),
              "left\n");
}

// Insert id 2 in the second request shows that it goes on with the first one's connection. Another
// getdb gives a fresh connection, whose last insert id is 0, yet both rows are still in the
// database.
TEST(SqliteModule, ConnectionOutlivesTheRequestAndGetdbReopens)
{
    EXPECT_EQ(run(R"lua(
print(sql.getdb("kept"))
print(sql.query("CREATE TABLE t (v); INSERT INTO t VALUES ('first')"))
)lua"),
              "1.0\n1.0\n");
    // The next request finds the connection without calling getdb.
    EXPECT_EQ(run(R"lua(
print(sql.query("INSERT INTO t VALUES ('second')"), sql.lastInsertID())
print(sql.getdb("kept"), sql.getdb("kept"), sql.lastInsertID())
local rows = sql.select("t", "1=1")
print(rows[0].v, rows[1].v)
)lua"),
              "1.0\t2.0\n1.0\t1.0\t0.0\nfirst\tsecond\n");
}

// A connection outlives its request, so the first probe needs a plugin in which no earlier script
// left one open.
TEST(SqliteModule, NoConnectionMeansNothingDoneAndNothingLogged)
{
    // select answers with an empty table rather than nil, so a script can index the result without
    // testing it first.
    const std::string probe = R"lua(
local rows = sql.select("t", "1=1")
print(sql.query("CREATE TABLE t (v)"), sql.hasTable("t"), sql.lastInsertID(), type(rows), next(rows))
)lua";
    // At load, after dbclose, and after a getdb whose open failed (which
    // closed the connection before it).
    EXPECT_EQ(run(probe), "0.0\t0.0\t0.0\ttable\tnil\n");
    // The second dbclose has nothing left to close and must pass quietly. The leading pair of 1.0
    // proves that a connection was open before.
    EXPECT_EQ(
        run("print(sql.getdb('closing'), sql.query('CREATE TABLE t (v)'))\nsql.dbclose()\nsql.dbclose()\n" + probe),
        "1.0\t1.0\n0.0\t0.0\t0.0\ttable\tnil\n");
    std::string missing = Plugin::get().db_prefix + "no/such/x.db";
    EXPECT_EQ(run("sql.getdb('closing')\nprint(sql.getdb('no/such/x'))\n" + probe),
              "dbhelper.cpp:N: Cannot open database: " + missing + " unable to open database file\n0.0\n" +
                  "0.0\t0.0\t0.0\ttable\tnil\n");
}

// Failed SQL gives 0.0 or an empty table plus one log line, and the script runs on. select puts
// the condition in parentheses: "v =" becomes WHERE (v =), so SQLite complains near ")".
TEST(SqliteModule, FailedStatementsAreLoggedNotRaised)
{
    EXPECT_EQ(run(R"lua(
sql.getdb("fail")
print(sql.query("CREATE TABLE t (v UNIQUE); INSERT INTO t VALUES (1)"))
print(sql.query("INSERT INTO t VALUES (1)"))
print(next(sql.select("missing", "1=1")))
print(next(sql.select("t", "v =")))
print(sql.query("SELECT 1"), "still usable")
)lua"),
              "1.0\n"
              "dbhelper.cpp:N: Cannot query : 'INSERT INTO t VALUES (1)' [UNIQUE constraint failed: t.v]\n"
              "0.0\n"
              "dbhelper.cpp:N: Can not select:SELECT * FROM missing WHERE (1=1) [no such table: missing]\n"
              "nil\n"
              "dbhelper.cpp:N: Can not select:SELECT * FROM t WHERE (v =) [near \")\": syntax error]\n"
              "nil\n"
              "1.0\tstill usable\n");
}

// A wrong argument type raises a Lua error, unlike failed SQL, and so ends the script.
TEST(SqliteModule, ArgumentErrorsEndTheScriptAndReleaseNothingHeld)
{
    struct Case {
        const char *call, *message;
    } cases[] = {
        {"sql.getdb()", "bad argument #1 to 'getdb' (string expected, got no value)"},
        {"sql.query({})", "bad argument #1 to 'query' (string expected, got table)"},
        {"sql.select('t')", "bad argument #2 to 'select' (string expected, got no value)"},
        {"sql.select(true, '1=1')", "bad argument #1 to 'select' (string expected, got boolean)"},
        {"sql.hasTable(nil)", "bad argument #1 to 'hasTable' (string expected, got nil)"},
    };
    // Column v has no UNIQUE constraint, so the same insert can succeed after each of the cases.
    run("sql.getdb('args')\nsql.query('CREATE TABLE t (v)')");
    for (const auto &k : cases) {
        std::string log = run(std::string(k.call) + "\nprint('not reached')");
        EXPECT_NE(log.find(k.message), std::string::npos) << log;
        EXPECT_EQ(log.find("not reached"), std::string::npos) << log;
        // The next request still gets the connection: no lock was left held.
        EXPECT_EQ(run("print(sql.query('INSERT INTO t VALUES (1)'))"), "1.0\n") << k.call;
    }
}

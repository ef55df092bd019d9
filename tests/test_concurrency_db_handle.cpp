// Many requests on many threads, each opening a database by name with
// sql.open, writing and reading it, as a threaded host runs them. Two
// threads share each database, so that writers meet. Run also under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using harness::Dict;
using harness::Plugin;

namespace {

// Each request reports "tag ok" or "tag fail why" to the file named in the
// request, since standard output is shared by all threads.
const char *const script = R"lua(
local sql = modules.sqlite()
local q = REQUEST.query
local tag = q.thread .. ":" .. q.seq
local why
local function check(ok, err, what)
  if not ok and not why then why = what .. ": " .. tostring(err) end
  return ok
end
local db, err = sql.open(q.db)
if check(db, err, "open") then
  local marker = db:row("SELECT name FROM marker")
  check(marker and marker.name == q.db, marker and marker.name, "marker")
  check(db:exec("INSERT INTO t (tag, db) VALUES (?, ?)", tag, q.db) == 1, db:last_insert_id(), "insert")
  local id = db:last_insert_id()
  local mine = db:row("SELECT tag FROM t WHERE rowid = ?", id)
  check(mine and mine.tag == tag, mine and mine.tag, "last id")
  check(db:transaction(function()
    db:exec("INSERT INTO t (tag, db) VALUES (?, ?)", tag .. "+", q.db)
    db:exec("UPDATE counter SET n = n + 1")
  end), "", "transaction")
  local rows, e = db:rows("SELECT db FROM t WHERE rowid > ? - 20", id)
  if check(rows, e, "rows") then
    for _, r in ipairs(rows) do check(r.db == q.db, r.db, "other database") end
  end
  if tonumber(q.seq) % 2 == 0 then db:close() end -- the others close at the end of the request
end
local f = assert(io.open(q.out, "a"))
f:write(tag, " ", why and ("fail " .. why) or "ok", "\n")
f:close()
)lua";

} // namespace

// Thread t works on database t % 4, so threads 0 and 4 meet on many0, 1 and 5 on many1, and so on.
// What each request claims in its answer file is kept per database and then compared with the
// tables, so a lost row, a stray row and a row in the wrong database each show up.
TEST(ConcurrencyDbHandle, OwnConnectionsLoseNothingAndSeeNoOtherDatabase)
{
    // threads has to stay a multiple of databases: the counter check below expects exactly two
    // threads, and so 2 * 150 = 300 transactions, on each database.
    constexpr int threads = 8, databases = 4, iterations = 150;
    Plugin &p = Plugin::get();
    harness::TempDir out;
    // One do ... end block per database. The tables are dropped first because tags are UNIQUE and
    // the counter must start at 0, so rows left from an earlier run would spoil both. The marker
    // row holds the database's own name, which lets a request tell whether open gave it the file
    // it asked for.
    std::string setup = "local sql = modules.sqlite()\n";
    for (int d = 0; d < databases; ++d)
        setup += "do local db = assert(sql.open('many" + std::to_string(d) +
                 "'))\n"
                 "db:exec('DROP TABLE IF EXISTS t') db:exec('DROP TABLE IF EXISTS marker')\n"
                 "db:exec('DROP TABLE IF EXISTS counter')\n"
                 "db:exec('CREATE TABLE t (tag TEXT UNIQUE, db TEXT)')\n"
                 "db:exec('CREATE TABLE marker (name TEXT)') db:exec('INSERT INTO marker VALUES (?)', 'many" +
                 std::to_string(d) +
                 "')\n"
                 "db:exec('CREATE TABLE counter (n INTEGER)') db:exec('INSERT INTO counter VALUES (0)')\n"
                 "db:close() end\n";
    // The setup prints nothing, so any text in the log is a failure, and without these tables the
    // rest has no meaning.
    ASSERT_EQ(p.run(setup).log, "");
    p.write_script(script);

    // One query per thread, kept alive here until the threads are done. The script also reads seq,
    // which is not set below: run_on_threads has to supply it per request, or the tags would
    // repeat and break the UNIQUE column.
    std::vector<std::unique_ptr<Dict>> queries;
    for (int t = 0; t < threads; ++t) {
        auto d = std::make_unique<Dict>();
        d->put("thread", std::to_string(t))
            .put("db", "many" + std::to_string(t % databases))
            .put("out", out.file(std::to_string(t)));
        queries.push_back(std::move(d));
    }
    p.run_on_threads(queries, iterations, "/handles");

    // Every request answered, and every one of them succeeded.
    std::map<std::string, std::set<std::string>> acknowledged; // database -> tags
    // Counted apart from the sets, where a tag reported twice would collapse into one.
    size_t answers = 0;
    for (int t = 0; t < threads; ++t) {
        std::ifstream in(out.file(std::to_string(t)));
        for (std::string line; std::getline(in, line);) {
            ++answers;
            // "3:17 ok" gives the tag "3:17". A line such as "3:17 fail insert: ..." gives the
            // same tag but fails the comparison, which then prints the reason.
            std::string tag = line.substr(0, line.find(' '));
            EXPECT_EQ(line, tag + " ok");
            acknowledged["many" + std::to_string(t % databases)].insert(tag);
        }
    }
    // 8 * 150 = 1200. A request that died before it wrote its line makes the count fall short.
    EXPECT_EQ(answers, size_t(threads * iterations));

    // Each database holds exactly the rows of its own requests, both rows
    // of every request, and a counter that every transaction raised.
    for (int d = 0; d < databases; ++d) {
        std::string name = "many" + std::to_string(d);
        // The log starts with the counter line, followed by one "tag<TAB>db" line per row, since
        // Lua's print puts a tab between its arguments.
        std::string log = p.run("local db = assert(modules.sqlite().open('" + name +
                                "'))\n"
                                "print('counter', db:row('SELECT n FROM counter').n)\n"
                                "for _, r in ipairs(db:rows('SELECT tag, db FROM t')) do print(r.tag, r.db) end\n")
                              .log;
        std::istringstream lines(log);
        std::string first;
        std::getline(lines, first);
        // A smaller number than 300 would mean that two transactions read the same n and one
        // update was lost.
        EXPECT_EQ(first, "counter\t" + std::to_string(2 * iterations)) << name;
        // Each request inserts its tag directly and the tag with "+" inside the transaction.
        // "3:17+" is stored in plus as "3:17", so both sets can be held against the same
        // acknowledged tags.
        std::set<std::string> plain, plus;
        for (std::string line; std::getline(lines, line);) {
            std::string tag = line.substr(0, line.find('\t'));
            EXPECT_EQ(line.substr(line.find('\t') + 1), name);
            if (!tag.empty() && tag.back() == '+')
                plus.insert(tag.substr(0, tag.size() - 1));
            else
                plain.insert(tag);
        }
        // Equality works both ways: it catches a row that was reported but is missing, and one
        // that is there but was never reported.
        EXPECT_EQ(plain, acknowledged[name]) << name;
        EXPECT_EQ(plus, acknowledged[name]) << name;
    }
}

// Sixteen threads race to create one file and one table. Success is checked twice: by what each
// thread reported, and by counting the threads found in each file.
TEST(ConcurrencyDbHandle, ManyOpenANewDatabaseAtOnce)
{
    // Every round, all threads start together to open, create and write
    // the same new file.
    constexpr int threads = 16, rounds = 40;
    Plugin &p = Plugin::get();
    harness::TempDir out;
    // CREATE TABLE returns 0 changed rows, which is true in Lua, so the chain goes on to the
    // insert; only the insert's count of 1 is written as "ok". A failed open writes its own
    // message, a failed statement the words "statement failed".
    p.write_script(R"lua(
local q = REQUEST.query
local db, err = modules.sqlite().open("fresh" .. q.round)
local ok = db and db:exec("CREATE TABLE IF NOT EXISTS t (thread TEXT)")
ok = ok and db:exec("INSERT INTO t VALUES (?)", q.thread)
local f = assert(io.open(q.out, "a"))
f:write(q.round, " ", ok == 1 and "ok" or tostring(err or (db and "statement failed")), "\n")
f:close()
)lua");
    std::vector<std::unique_ptr<Dict>> queries;
    for (int t = 0; t < threads; ++t) {
        auto d = std::make_unique<Dict>();
        d->put("thread", std::to_string(t)).put("out", out.file(std::to_string(t)));
        queries.push_back(std::move(d));
    }
    for (int r = 0; r < rounds; ++r) {
        // The same queries serve every round and are changed in place, which relies on
        // run_on_threads having ended its requests before it returns.
        for (auto &q : queries)
            q->put("round", std::to_string(r));
        // One iteration per call, so that the threads are together on the same name and none runs
        // ahead to the next file.
        p.run_on_threads(queries, 1, "/fresh");
    }
    for (int t = 0; t < threads; ++t) {
        std::ifstream in(out.file(std::to_string(t)));
        // Each thread appends one line per round to its own file, such as "7 ok", so the line
        // count must equal rounds as well.
        int seen = 0;
        for (std::string line; std::getline(in, line); ++seen)
            EXPECT_EQ(line.substr(line.find(' ') + 1), "ok") << line;
        EXPECT_EQ(seen, rounds);
    }
    // DISTINCT makes the number stand for threads rather than rows: every file must give 16, so
    // the expected text is "16 " forty times.
    std::string counts = p.run("local sql = modules.sqlite()\n"
                               "for i = 0, " +
                               std::to_string(rounds - 1) +
                               " do\n"
                               "  local db = assert(sql.open('fresh' .. i))\n"
                               "  io.write(db:row('SELECT count(DISTINCT thread) AS n FROM t').n, ' ')\n"
                               "  db:close()\n"
                               "end\n")
                             .log;
    std::string expected;
    for (int r = 0; r < rounds; ++r)
        expected += std::to_string(threads) + " ";
    EXPECT_EQ(counts, expected);
}

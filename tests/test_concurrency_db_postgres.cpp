// Many requests on many threads, each opening the PostgreSQL database by
// name, writing and reading it, as a threaded host runs them: every thread
// keeps one connection of its own between its requests, no two threads
// ever use the same one, and no acknowledged write is lost. Run also
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "pgfixture.h"
#include "plugin.h"

using harness::Dict;
using harness::Plugin;

namespace {

// Each request reports "tag pid ok" or "tag pid fail why" to the file
// named in the request, since standard output is shared by all threads.
const char *const script = R"lua(
local sql = modules.sqlite()
local q = REQUEST.query
local tag = q.thread .. ":" .. q.seq
local why, pid = nil, "-"
local function check(ok, err, what)
  if not ok and not why then why = what .. ": " .. tostring(err) end
  return ok
end
local db, err = sql.open("pg")
if check(db, err, "open") then
  local row = db:row("SELECT pg_backend_pid() AS pid, current_setting('application_name') AS app")
  if check(row, "no row", "pid") then pid = row.pid check(row.app == "tarn", row.app, "reset") end
  check(db:exec("INSERT INTO many (tag) VALUES (?) RETURNING id", tag) == 1, "", "insert")
  local id = db:last_insert_id()
  local mine = db:row("SELECT tag FROM many WHERE id = ?", id)
  check(mine and mine.tag == tag, mine and mine.tag, "last id")
  check(db:transaction(function()
    db:exec("INSERT INTO many (tag) VALUES (?)", tag .. "+")
    db:exec("UPDATE counter SET n = n + 1")
  end), "", "transaction")
  -- Spoil the session; the next request on this connection must not see it.
  db:exec("SET application_name = 'spoiled'")
  if tonumber(q.seq) % 2 == 0 then db:close() end -- the others close at the end of the request
end
local f = assert(io.open(q.out, "a"))
f:write(tag, " ", pid, " ", why and ("fail " .. why) or "ok", "\n")
f:close()
)lua";

} // namespace

TEST(ConcurrencyDbPostgres, EachThreadKeepsItsOwnConnectionAndLosesNothing)
{
    constexpr int threads = 8, iterations = 100;
    Plugin &p = Plugin::get();
    pgfixture::map_pg(TK_SYM(__plugin_option__));
    harness::TempDir out;
    ASSERT_EQ(p.run("local db = assert(modules.sqlite().open('pg'))\n"
                    "db:exec('DROP TABLE IF EXISTS many') db:exec('DROP TABLE IF EXISTS counter')\n"
                    "assert(db:exec('CREATE TABLE many (id bigserial PRIMARY KEY, tag text UNIQUE NOT NULL)'))\n"
                    "assert(db:exec('CREATE TABLE counter (n int)')) db:exec('INSERT INTO counter VALUES (0)')\n"
                    "db:close()\n")
                  .log,
              "");
    p.write_script(script);
    std::vector<std::unique_ptr<Dict>> queries;
    for (int t = 0; t < threads; ++t) {
        auto d = std::make_unique<Dict>();
        d->put("thread", std::to_string(t)).put("out", out.file(std::to_string(t)));
        queries.push_back(std::move(d));
    }
    p.run_on_threads(queries, iterations, "/pg");

    std::set<std::string> acknowledged;
    std::map<std::string, int> owner; // backend -> the thread that used it
    size_t answers = 0;
    for (int t = 0; t < threads; ++t) {
        std::ifstream in(out.file(std::to_string(t)));
        std::set<std::string> pids;
        for (std::string line; std::getline(in, line);) {
            ++answers;
            std::istringstream words(line);
            std::string tag, pid;
            words >> tag >> pid;
            EXPECT_EQ(line, tag + " " + pid + " ok");
            acknowledged.insert(tag);
            pids.insert(pid);
            auto [at, fresh] = owner.emplace(pid, t);
            EXPECT_EQ(at->second, t) << "backend " << pid << " served two threads";
        }
        // The thread's connection was opened once and kept.
        EXPECT_EQ(pids.size(), 1u) << "thread " << t;
    }
    EXPECT_EQ(answers, size_t(threads * iterations));

    std::string log = p.run("local db = assert(modules.sqlite().open('pg'))\n"
                            "print('counter', db:row('SELECT n FROM counter').n)\n"
                            "for _, r in ipairs(db:rows('SELECT tag FROM many')) do print(r.tag) end\n"
                            "db:close()\n")
                          .log;
    std::istringstream lines(log);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first, "counter\t" + std::to_string(threads * iterations));
    std::set<std::string> plain, plus;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '+')
            plus.insert(line.substr(0, line.size() - 1));
        else
            plain.insert(line);
    }
    EXPECT_EQ(plain, acknowledged);
    EXPECT_EQ(plus, acknowledged);
}

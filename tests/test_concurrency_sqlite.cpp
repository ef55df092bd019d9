// Many requests on many threads sharing the sqlite module's one connection,
// as a threaded host runs them: some reopen it, some close it, all insert
// and select. Run also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "plugin.h"

using harness::Dict;
using harness::Plugin;

namespace {

// Each request writes "tag ok" or "tag fail" for its insert to the file
// named in the request, since stdout is shared by all threads.
const char *const script = R"lua(
local sql = modules.sqlite()
local q = REQUEST.query
local tag = q.thread .. ":" .. q.seq
if q.kind == "reopen" then
  sql.getdb("shared")
  sql.query("PRAGMA synchronous=OFF")
end
local ok = 0
if q.kind ~= "read" then
  ok = sql.query("INSERT INTO t (tag) VALUES ('" .. tag .. "')")
end
local recent = sql.select("t", "rowid > (SELECT max(rowid) - 5 FROM t)")
for i = 0, 5 do if recent[i] then assert(type(recent[i].tag) == "string") end end
sql.hasTable("t")
sql.lastInsertID()
if q.kind == "close" then sql.dbclose() end
if q.kind ~= "read" then
  local f = assert(io.open(q.out, "a"))
  f:write(tag, " ", ok == 1 and "ok" or "fail", "\n")
  f:close()
end
)lua";

} // namespace

TEST(ConcurrencySqlite, SharedConnectionLosesNoInsert)
{
    Plugin &p = Plugin::get();
    harness::TempDir out;
    Plugin::get().run(R"lua(
local sql = modules.sqlite()
sql.getdb("shared")
sql.query("CREATE TABLE t (tag TEXT UNIQUE)")
)lua");
    p.write_script(script);

    constexpr int threads = 8, iterations = 400;
    const char *kinds[] = {"reopen", "insert", "close", "read"};
    std::vector<std::unique_ptr<Dict>> queries;
    for (int t = 0; t < threads; ++t) {
        auto d = std::make_unique<Dict>();
        d->put("thread", std::to_string(t)).put("kind", kinds[t % 4]).put("out", out.file(std::to_string(t)));
        queries.push_back(std::move(d));
    }
    p.run_on_threads(queries, iterations, "/shared");

    // Every insert that reported success is in the table, and nothing else.
    std::set<std::string> reported;
    size_t answers = 0;
    for (int t = 0; t < threads; ++t) {
        std::ifstream in(out.file(std::to_string(t)));
        std::string tag, outcome;
        while (in >> tag >> outcome) {
            ++answers;
            if (outcome == "ok")
                reported.insert(tag);
        }
    }
    EXPECT_EQ(answers, size_t(threads / 4 * 3 * iterations));
    EXPECT_FALSE(reported.empty());

    std::string log = Plugin::get()
                          .run(R"lua(
local sql = modules.sqlite()
sql.getdb("shared")
local rows = sql.select("t", "1=1")
for i = 0, math.maxinteger do
  if not rows[i] then break end
  print(rows[i].tag)
end
sql.dbclose()
)lua")
                          .log;
    std::set<std::string> stored;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(stored.insert(line).second) << line;
    EXPECT_EQ(stored, reported);
}

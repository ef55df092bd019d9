// The stack of a stream's thread: the deepest scripts a stream can run,
// through the built lua.so on a thread with exactly stream_stack_size of
// stack, leave a margin of it untouched. The stack is painted before the
// script runs; what is still painted afterwards was never touched.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "stream.h"

namespace {

// Left untouched at the far end of the stack by every script.
constexpr size_t margin = 512 * 1024;
constexpr unsigned char paint = 0xa5;

struct Probe {
    std::string script;
    size_t stack = 0;
    harness::Result result;
    size_t untouched = 0, size = 0;
};

#if defined(__clang__)
#define TK_UNCHECKED __attribute__((noinline, no_sanitize("address", "thread")))
#else
#define TK_UNCHECKED __attribute__((noinline, no_sanitize_address, no_sanitize_thread))
#endif

TK_UNCHECKED void paint_range(volatile unsigned char *low, volatile unsigned char *high)
{
    for (volatile unsigned char *p = low; p < high; ++p)
        *p = paint;
}

TK_UNCHECKED size_t painted_run(const volatile unsigned char *low, const volatile unsigned char *high)
{
    const volatile unsigned char *p = low;
    while (p < high && *p == paint)
        ++p;
    return static_cast<size_t>(p - low);
}

void *thread_main(void *arg)
{
    Probe &run = *static_cast<Probe *>(arg);
    pthread_attr_t attr;
    void *bottom = nullptr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstack(&attr, &bottom, &size);
    pthread_attr_destroy(&attr);
    auto *low = static_cast<unsigned char *>(bottom);
    // Everything below this frame, but for a little room for the painting
    // call itself.
    auto *high = static_cast<unsigned char *>(__builtin_frame_address(0)) - 4096;
    paint_range(low, high);
    run.result = harness::Plugin::get().run(run.script);
    run.untouched = painted_run(low, high);
    run.size = size;
    return nullptr;
}

// Runs `script` as api.lua on a new thread made as a stream's is.
Probe run_on_stream_stack(const std::string &script)
{
    Probe run;
    run.script = script;
    run.stack = tarn::stream_stack_size;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    EXPECT_EQ(pthread_attr_setstacksize(&attr, run.stack), 0);
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attr, thread_main, &run), 0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return run;
}

// Nests calls of `level` (a function of one argument that calls back
// `nest`) until Lua refuses the next one, then calls `leaf` at the deepest
// level that allows it, and sends "DEPTH RESULT".
std::string nesting(const std::string &level, const std::string &leaf)
{
    return R"(
local std = modules.std()
local sql = modules.sqlite()
local JSON = modules.JSON()
local depth, target = 0, 1000
local nest
local level = )" +
           level +
           R"(
local function leaf() )" +
           leaf + R"( end
nest = function(x)
  depth = depth + 1
  if depth >= target then return leaf() end
  return level(x)
end
-- The deepest level is found first; then the leaf runs at the deepest
-- level that lets it run at all.
local ok, err = pcall(nest, "x")
local deepest = depth
local result
for t = deepest, 1, -1 do
  depth, target = 0, t
  ok, result = pcall(nest, "x")
  if ok then break end
end
std._t(REQUEST.id, deepest .. " " .. target .. " " .. (ok and "ran " or "failed ") .. tostring(result))
)";
}

// What each level of nesting holds on the C stack while it calls the next.
const char *const levels[] = {
    // A luaL_Buffer and the pattern's state, then the replacement function.
    R"lua(function(x) return (string.gsub(x, ".", function(c) return tostring(nest(c)) end)) end)lua",
    // A luaL_Buffer, then a __tostring for %s.
    R"lua(function(x)
  local mt = {__tostring = function() return tostring(nest(x)) end}
  return string.format("%99.99f%s", -1e308, setmetatable({}, mt))
end)lua",
    // A luaL_Buffer, then an __index for each element.
    R"lua(function(x)
  return table.concat(setmetatable({}, {__index = function() return tostring(nest(x)) end}), "", 1, 1)
end)lua",
    // The sort's partition, then the comparator.
    R"lua(function(x) local r table.sort({3, 1, 2}, function(a, b) r = nest(x) return a < b end) return r end)lua",
    // A coroutine resumed within a coroutine.
    R"lua(function(x) return coroutine.wrap(function() return nest(x) end)() end)lua",
    // require's search, holding its message's luaL_Buffer, then a searcher.
    R"lua(function(x)
  package.searchers = {function() return tostring(nest(x)) end}
  return (pcall(require, "m"))
end)lua",
    // The parser, then its reader.
    R"lua(function(x)
  local given = false
  return load(function()
    if given then return nil end
    given = true
    return "return " .. tostring(nest(x))
  end)
end)lua",
    // A protected call within a protected call.
    R"lua(function(x) return select(2, pcall(nest, x)) end)lua",
    // An error's message handler that fails again.
    R"lua(function(x) return select(2, xpcall(error, function() return (string.gsub(x, ".", function(c) return tostring(nest(c)) end)) end)) end)lua",
};

// The deepest a leaf function that calls no Lua takes the C stack.
const char *const leaves[] = {
    "return 0",
    // SQLite's expression depth limit is 1000; its parser's stack takes
    // only left-nested operators that deep, and 18 subqueries.
    R"lua(local db = assert(sql.open("stack"))
local row = assert(db:row("SELECT " .. string.rep("1 + ", 998) .. "1 AS v"))
db:close()
return row.v)lua",
    R"lua(local db = assert(sql.open("stack"))
local row = assert(db:row("SELECT 1 AS v WHERE " .. string.rep("1 AND ", 998) .. "1"))
db:close()
return row.v)lua",
    R"lua(local db = assert(sql.open("stack"))
local row = assert(db:row("SELECT 1 AS v WHERE " .. string.rep("0 OR ", 998) .. "1"))
db:close()
return row.v)lua",
    R"lua(local db = assert(sql.open("stack"))
local row = assert(db:row("SELECT " .. string.rep("'x' || ", 998) .. "'x' AS v"))
db:close()
return #row.v)lua",
    R"lua(local db = assert(sql.open("stack"))
local row = assert(db:row("SELECT " .. string.rep("(SELECT ", 18) .. "1" .. string.rep(")", 18) .. " AS v"))
db:close()
return row.v)lua",
    // Lua's pattern matcher nests up to 200 levels.
    R"lua(return assert(string.find(string.rep("a", 195), string.rep("a?", 195) .. "$")))lua",
    R"lua(return string.format("%99.99f %99.99g %99.99a", -1e308, -1e308, -1e308))lua",
    R"lua(return #JSON.encode(JSON.decode(string.rep("[", 1000) .. string.rep("]", 1000)), {indent = " "}))lua",
    R"lua(return JSON.decodeString(string.rep("[", 1023) .. string.rep("]", 1023)) and "decoded")lua",
    R"lua(return #tostring(assert(load("return " .. string.rep("(", 190) .. "1" .. string.rep(")", 190)))))lua",
    R"lua(return #tostring(assert(load("return " .. string.rep("{", 190) .. string.rep("}", 190)))))lua",
    R"lua(return #tostring(assert(load(string.rep("return function() ", 95) .. string.rep(" end", 95)))))lua",
    R"lua(return #tostring(assert(load("return " .. string.rep("a.b[", 190) .. "1" .. string.rep("]", 190)))))lua",
};

// Past Lua's limit only an error's message handler runs, up to 225 nested
// C calls: here each of them a string.gsub, with the deepest leaf tried
// at every one.
std::string handling(const std::string &leaf)
{
    return R"lua(
local std = modules.std()
local sql = modules.sqlite()
local JSON = modules.JSON()
local depth, deepest, leaves = 0, 0, 0
local function leaf() )lua" +
           leaf + R"lua( end
local function inner(x)
  depth = depth + 1
  deepest = depth
  if pcall(leaf) then leaves = leaves + 1 end
  return (string.gsub(x, ".", inner))
end
local function outer(x)
  depth = depth + 1
  return (string.gsub(x, ".", outer))
end
local ok, err = xpcall(outer, function() return inner("x") end, "x")
std._t(REQUEST.id, deepest .. " " .. leaves .. " " .. tostring(err))
)lua";
}

TEST(HostStreamStack, DeepestScriptsLeaveAMargin)
{
    harness::Plugin::get(); // initialised here, not on the measured thread
    size_t deepest = 0;
    std::vector<std::string> scripts;
    for (const char *level : levels)
        for (const char *leaf : leaves)
            scripts.push_back(nesting(level, leaf));
    for (const char *leaf : leaves)
        scripts.push_back(handling(leaf));
    for (const std::string &script : scripts) {
        {
            SCOPED_TRACE(script);
            Probe run = run_on_stream_stack(script);
            // The script ran to its end and nested deep.
            ASSERT_NE(run.result.wire.find("\r\n"), std::string::npos) << run.result.log;
            int deepest_level = 0;
            ASSERT_EQ(sscanf(run.result.wire.c_str(), "%d", &deepest_level), 1) << run.result.wire;
            EXPECT_GE(deepest_level, 60) << run.result.wire;
            // Every leaf ran at some depth: at the deepest that allowed it.
            EXPECT_EQ(run.result.wire.find(" failed "), std::string::npos) << run.result.wire;
            EXPECT_GE(run.untouched, margin) << run.result.wire;
            size_t used = run.size - run.untouched;
            deepest = std::max(deepest, used);
            printf("%8zu bytes used, %.70s\n", used, run.result.wire.c_str());
        }
    }
    printf("deepest: %zu of %zu bytes\n", deepest, tarn::stream_stack_size);
}

} // namespace

// The JSON script module, run from api.lua through the request handler.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"

using harness::Dict;
using harness::Plugin;

namespace {

// Lua helpers for every script: dump(v) writes a value in one canonical
// line (keys sorted, integer keys as [0], floats with their decimal point,
// strings quoted with %q); results(...) writes how many values a call
// returned and the dump of the first.
const char *prelude = R"lua(
local J = modules.JSON()
local function dump(v)
  if type(v) == "table" then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b)
      if type(a) ~= type(b) then return type(a) == "number" end
      return a < b
    end)
    local parts = {}
    for _, k in ipairs(keys) do
      local key = math.type(k) == "integer" and "[" .. k .. "]" or string.format("%q", k)
      parts[#parts + 1] = key .. "=" .. dump(v[k])
    end
    return "{" .. table.concat(parts, ",") .. "}"
  elseif type(v) == "string" then
    return (string.format("%q", v):gsub("\\\n", "\\n"))
  end
  return tostring(v)
end
local function results(...)
  return "=> " .. select("#", ...) .. ":" .. dump((...))
end
local function slurp(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("a")
  f:close()
  return s
end
)lua";

// The two parts of a script's log. result has the form count:dump, such as 1:nil for a single nil
// and 0:nil for no value at all.
struct Outcome {
    std::string result; // what results() wrote, without "=> "
    std::string log;    // every other line
};

// Runs the prelude and `body`, which prints one results() line.
Outcome run(const std::string &body, const Dict *request = nullptr)
{
    std::string log = Plugin::get().run(std::string(prelude) + body, request).log;
    Outcome out;
    // Takes the last marker and accepts it only at the start of a line. A script that stopped with
    // an error prints none, so the caller gets the placeholder and the whole log.
    size_t at = log.rfind("=> ");
    if (at == std::string::npos || (at > 0 && log[at - 1] != '\n'))
        return {"(no result line)", log};
    out.log = log.substr(0, at);
    // Everything after the marker belongs to the result, so a script has to print its results()
    // line last.
    out.result = log.substr(at + 3);
    // Drops the newline that print adds.
    if (!out.result.empty() && out.result.back() == '\n')
        out.result.pop_back();
    return out;
}

// decodeString on a text handed over in the request (no zero bytes).
Outcome decode(const std::string &text)
{
    // Passing the text as data spares the tests from quoting it as Lua source.
    Dict request{{"text", text}};
    return run("print(results(J.decodeString(REQUEST.query.text)))\n", &request);
}

// A regular expression for the one line logged when the tokenizer refuses a text. The source line
// number is left open so that edits to the module do not break the tests.
std::string failure_line(int result)
{
    return "json-wrapper\\.cpp:[0-9]+: Failed to parse JSON: " + std::to_string(result) + "\n";
}

// The whole text has to match, so an extra log line makes the check fail.
bool matches(const std::string &text, const std::string &pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

// A JSON text and the dump of what it decodes to. The dump is quoted by %q, so a backslash kept in
// a string appears twice.
struct Mapping {
    std::string text;
    std::string value;
};

// Each text must give exactly one value, even when that value is nil, and must log nothing.
void expect_decodes(const std::vector<Mapping> &cases)
{
    for (const Mapping &c : cases) {
        Outcome out = decode(c.text);
        EXPECT_EQ(out.result, "1:" + c.value) << c.text;
        EXPECT_EQ(out.log, "") << c.text;
    }
}

} // namespace

TEST(JsonModule, MapsTokensToValues)
{
    // Arrays become tables that start at index 0, and numbers become floats. Strings keep their
    // escapes as written: \n stays a backslash and an n, which %q then shows as \\n. Shortened
    // literals pass too, as tru and fals show. Infinity gives nil, but -Infinity starts with a
    // sign and is read as a number.
    expect_decodes({
        {R"({"a":1})", R"({"a"=1.0})"},
        {"[10,20]", "{[0]=10.0,[1]=20.0}"},
        {R"("a\nb")", R"("a\\nb")"},
        {R"("\u00e9")", R"("\\u00e9")"},
        {R"("\"q\" \\ \/")", R"("\\\"q\\\" \\\\ \\/")"},
        {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
        {"true", "true"},
        {"false", "false"},
        {"null", "nil"},
        {"tru", "true"},
        {"fals", "false"},
        {"nan", "nil"},
        {"nope", "nil"},
        {"Infinity", "nil"},
        {"-x", "0.0"},
        {"+5", "5.0"},
        {"-0", "-0.0"},
        {"007", "7.0"},
        {"1.5", "1.5"},
        {"-2.5e-3", "-0.0025"},
        {"1E3", "1000.0"},
        {"1e999", "inf"},
        {"-Infinity", "-inf"},
        {"0x10", "16.0"}, // what atof reads
        {"1.5.6", "1.5"}, // the longest leading number
        {R"({"x":{"y":[1,{"z":"w"}]}})", R"({"x"={"y"={[0]=1.0,[1]={"z"="w"}}}})"},
        {R"({"k\"q":1})", R"({"k\\\"q"=1.0})"},
        {"{a:true, 1:2}", R"({"1"=2.0,"a"=true})"},
        {" {\n\t\"a\" : [ 1 , 2 ] \r\n} ", R"({"a"={[0]=1.0,[1]=2.0}})"},
        {"{}", "{}"},
        {"[]", "{}"},
        {"[[],{}]", "{[0]={},[1]={}}"},
    });
}

TEST(JsonModule, NumbersAreWhatAtofReads)
{
    // Compared in full precision; every number is a float.
    struct {
        // The JSON text and the Lua literal it must equal.
        const char *text, *lua;
    } cases[] = {
        {"123456789012345", "123456789012345.0"},
        {"-999999999999999", "-999999999999999.0"},
        {"9007199254740993", "9007199254740992.0"}, // rounded as atof rounds
        {"12345678901234567890", "1.2345678901234567e19"},
        {"0.1", "0.1"},
        {"-1.25e-300", "-1.25e-300"},
        {"4e", "4.0"},
        {"-", "0.0"},
        {"+", "0.0"},
    };
    for (const auto &c : cases) {
        Dict request{{"text", c.text}};
        // Compares inside Lua, since a printed float may be rounded. The type is checked
        // separately because == also holds between an integer and an equal float. For example,
        // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it must equal 2^53.
        Outcome out = run(std::string("local v = J.decodeString(REQUEST.query.text)\n"
                                      "print(results(math.type(v) .. ' ' .. tostring(v == ") +
                              c.lua + ")))\n",
                          &request);
        EXPECT_EQ(out.result, "1:\"float true\"") << c.text;
    }
}

TEST(JsonModule, NullLeavesNoEntry)
{
    // A null still uses up its array index, so in [1,null,3] the 3 lands at index 2. For a
    // repeated key the last value wins, and a null there removes the earlier one. Of several
    // top-level values only the first is returned.
    expect_decodes({
        {R"({"a":null,"b":1})", R"({"b"=1.0})"},
        {"[1,null,3]", "{[0]=1.0,[2]=3.0}"},
        {"[null,null,7]", "{[2]=7.0}"},
        {"[null]", "{}"},
        {R"({"a":1,"a":2})", R"({"a"=2.0})"},
        {R"({"a":1,"a":null})", "{}"},
        {"1 2", "1.0"},
        {R"({"a":1} [2])", R"({"a"=1.0})"},
        {"[1,]", "{[0]=1.0}"},
        {"[,]", "{}"},
    });
}

// A text without tokens is no failure: the call returns one nil and logs nothing, whereas a
// rejected text returns no value.
TEST(JsonModule, NoValueAtAllIsNil) { expect_decodes({{"", "nil"}, {" \t\r\n", "nil"}, {",", "nil"}, {":", "nil"}}); }

// The tokenizer accepts all of these, so the walk over its tokens has to cope with them. In
// ["a":1,2] the colon puts 1 below "a" and the comma returns to the array, so 2 becomes element 1.
// In {"a":1 2,"b":3} the key holds two values and keeps the first.
TEST(JsonModule, SequencesTheWalkCannotFollow)
{
    // Keys without values and values without keys leave no entry; the rest
    // of the text still decodes.
    expect_decodes({
        {R"({"a"})", "{}"},
        {R"({"a":})", "{}"},
        {R"({"a","b":1})", R"({"b"=1.0})"},
        {R"({"a":1,2})", R"({"a"=1.0})"},
        {R"({"a":1,[2],"b":3})", R"({"a"=1.0,"b"=3.0})"},
        {R"({"a":1 2,"b":3})", R"({"a"=1.0,"b"=3.0})"},
        {R"({[1,2]})", "{}"},
        {"{:1}", "{}"},
        {R"(["a":1,2])", R"({[0]="a",[1]=2.0})"},
        {"[{}:1,2]", "{[0]={}}"}, // the colon makes the closed object the parent of 1 and 2
        {"[1:2,3]", "{[0]=1.0,[1]=3.0}"},
        {R"("a":1)", R"("a")"},
        {":1", "1.0"},
        {R"([{"a"},{"b":2}])", R"({[0]={},[1]={"b"=2.0}})"},
    });
}

TEST(JsonModule, RejectedTextsLogAndGiveNoValue)
{
    // The number is the tokenizer's result, which the log line has to repeat.
    struct {
        std::string text;
        int result;
    } cases[] = {
        {"[1,2", -3}, {"\"abc", -3}, {R"({"a":[1)", -3}, {"[1]]", -2},
        {"{]", -2},   {"]", -2},     {"\"\\q\"", -2},    {"[caf\xc3\xa9]", -2},
    };
    for (const auto &c : cases) {
        Outcome out = decode(c.text);
        // A count of 0 means that nothing was returned; the nil after it is only what dump makes
        // of a missing argument.
        EXPECT_EQ(out.result, "0:nil") << c.text;
        EXPECT_TRUE(matches(out.log, failure_line(c.result))) << c.text << "\n" << out.log;
    }
}

TEST(JsonModule, TokenSlots)
{
    // 1024 tokens fit: an array with 1023 elements.
    std::string fits = "[";
    // Writes 0 to 1022, each followed by a comma. The trailing comma makes no token, so the array
    // and its elements come to 1024.
    for (int i = 0; i < 1023; ++i)
        fits += std::to_string(i) + ",";
    fits += "]";
    Dict request{{"text", fits}};
    // Counts with pairs because # does not count index 0, then reads the first and last elements
    // to show that none was lost or moved.
    Outcome out = run(R"(
local t = J.decodeString(REQUEST.query.text)
local n = 0
for _ in pairs(t) do n = n + 1 end
print(results(n .. " " .. t[0] .. " " .. t[1022]))
)",
                      &request);
    EXPECT_EQ(out.result, R"(1:"1023 0.0 1022.0")");
    EXPECT_EQ(out.log, "");

    // One more is refused.
    Outcome over = decode(fits.substr(0, fits.size() - 1) + "1023]");
    // The text swaps the closing bracket for 1023], which makes 1024 elements and, with the array,
    // 1025 tokens.
    EXPECT_EQ(over.result, "0:nil");
    EXPECT_TRUE(matches(over.log, failure_line(-1))) << over.log;
}

TEST(JsonModule, DeepNesting)
{
    // Follows the first element or the member "a" down until something other than a table turns
    // up, so it measures arrays and objects alike. An empty innermost array still counts as a
    // level.
    const char *depth_script = R"(
local v = J.decodeString(REQUEST.query.text)
local depth = 0
while type(v) == "table" do depth = depth + 1; v = v[0] or v.a end
print(results(depth))
)";
    // The token limit is what bounds the depth. 1024 nested arrays use exactly 1024 tokens, and so
    // do 1023 arrays around a 7, but there the 7 adds no level.
    struct {
        std::string text;
        std::string result;
    } cases[] = {
        {std::string(1023, '[') + std::string(1023, ']'), "1:1023"},
        {std::string(1024, '[') + std::string(1024, ']'), "1:1024"},
        {std::string(1023, '[') + "7" + std::string(1023, ']'), "1:1023"},
        {[] {
             // Each object costs two tokens, itself and its key, so 511 levels and the final 1
             // need 1023.
             std::string s;
             for (int i = 0; i < 511; ++i)
                 s += "{\"a\":";
             return s + "1" + std::string(511, '}');
         }(),
         "1:511"},
    };
    for (const auto &c : cases) {
        Dict request{{"text", c.text}};
        Outcome out = run(depth_script, &request);
        EXPECT_EQ(out.result, c.result) << c.text.size();
        EXPECT_EQ(out.log, "");
    }
    // One array more needs 1025 tokens, so the text is refused for lack of slots and not for its
    // depth.
    Outcome over = decode(std::string(1025, '[') + std::string(1025, ']'));
    EXPECT_EQ(over.result, "0:nil");
    EXPECT_TRUE(matches(over.log, failure_line(-1))) << over.log;
}

TEST(JsonModule, ZeroByteEndsTheText)
{
    // The zero byte is written as a Lua escape inside the script, as decode() cannot carry one in
    // the request. What follows it is ignored, so the unclosed [2 does no harm.
    Outcome out = run(R"(print(results(J.decodeString("[1]\0[2"))))");
    EXPECT_EQ(out.result, "1:{[0]=1.0}");
    // Here the zero byte falls inside a string, which therefore never closes and gives -3.
    Outcome cut = run(R"(print(results(J.decodeString("\"ab\0cd\""))))");
    EXPECT_EQ(cut.result, "0:nil");
    EXPECT_TRUE(matches(cut.log, failure_line(-3))) << cut.log;
    // A number is accepted where a string is expected: Lua turns 12.5 into its text, and that text
    // is decoded.
    Outcome number = run(R"(print(results(J.decodeString(12.5))))");
    EXPECT_EQ(number.result, "1:12.5");
}

TEST(JsonModule, ArgumentErrorsEndTheScript)
{
    // A wrong argument type raises a Lua error, unlike a malformed text. The script ends inside
    // the call, so results() never prints and the error appears in the log.
    for (const char *call : {"J.decodeString()", "J.decodeString({})", "J.decodeFile(nil)", "J.decodeFile(true)"}) {
        Outcome out = run(std::string("print(results(") + call + "))\n");
        EXPECT_EQ(out.result, "(no result line)") << call;
        EXPECT_TRUE(matches(out.log, "plugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: .*bad argument #1 to "
                                     "'decode(String|File)'.*"))
            << call << "\n"
            << out.log;
    }
}

TEST(JsonModule, DecodeFile)
{
    harness::TempDir dir;
    harness::write_file(dir.file("doc.json"), R"({"a":[1,"two",true]})");
    harness::write_file(dir.file("empty.json"), "");
    // The length is given so that the zero byte and the bytes after it reach the file.
    harness::write_file(dir.file("zero.json"), std::string("[1]\0[2", 6));
    harness::write_file(dir.file("cut.json"), "[1,");
    harness::write_file(dir.file("bad.json"), "[1}");
    // A directory has a valid path but no text to read, and the table expects nil for it as for a
    // missing file.
    mkdir(dir.file("folder").c_str(), 0755);
    // decodeFile returns one nil for a rejected text, where decodeString returns nothing. Files
    // that are missing, empty or unreadable as text give nil too, but without a log line.
    struct {
        std::string name;
        std::string result;
        int logged; // the tokenizer's result in the log line, or 0 for none
    } cases[] = {
        {"doc.json", R"(1:{"a"={[0]=1.0,[1]="two",[2]=true}})", 0},
        {"zero.json", "1:{[0]=1.0}", 0},
        {"empty.json", "1:nil", 0},
        {"missing.json", "1:nil", 0},
        {"folder", "1:nil", 0},
        {"cut.json", "1:nil", -3},
        {"bad.json", "1:nil", -2},
    };
    for (const auto &c : cases) {
        Dict request{{"path", dir.file(c.name)}};
        Outcome out = run("print(results(J.decodeFile(REQUEST.query.path)))\n", &request);
        EXPECT_EQ(out.result, c.result) << c.name;
        if (c.logged) {
            EXPECT_TRUE(matches(out.log, failure_line(c.logged))) << c.name << "\n" << out.log;
        } else {
            EXPECT_EQ(out.log, "") << c.name;
        }
    }
}

namespace {

// Decodes `document` from a file and evaluates each Lua expression on the
// result `v`; returns the dumps, one per expression.
std::vector<std::string> fields(const std::string &document, const std::vector<std::string> &expressions)
{
    harness::TempDir dir;
    harness::write_file(dir.file("doc.json"), document);
    Dict request{{"path", dir.file("doc.json")}};
    // Decodes the document both ways and compares the dumps, so every document also checks that
    // the two functions agree. A mismatch raises an error, and then no result line is printed.
    std::string body =
        "local v = J.decodeFile(REQUEST.query.path)\nlocal s = J.decodeString(slurp(REQUEST.query.path))\n"
        "assert(dump(v) == dump(s), 'decodeFile and decodeString disagree')\nlocal out = {}\n";
    // Each expression is pasted in as Lua source and can use v. One that raises an error, such as
    // indexing nil, ends the script and loses the answers of all the others.
    for (const std::string &e : expressions)
        body += "out[#out + 1] = dump(" + e + ")\n";
    // The doubled backslash leaves the \n escape for Lua to read, so the dumps are joined by real
    // newlines.
    body += "print(results(table.concat(out, '\\n')))\n";
    std::string log = Plugin::get().run(std::string(prelude) + body, &request).log;
    std::vector<std::string> lines;
    // Looks for a single returned string. Its marker is six characters long, counting the opening
    // quote, which is why the text starts at + 6.
    size_t at = log.find("=> 1:\"");
    if (at == std::string::npos) {
        ADD_FAILURE() << log;
        return lines;
    }
    // The lines come back inside one %q string: unquote the simple way.
    std::string text = log.substr(at + 6);
    // Cuts at the last quote, which closes the string, so the newline after it goes too.
    text = text.substr(0, text.rfind('"'));
    std::string line;
    // The dumps were quoted once on their own and once more as a joined string, and this loop
    // undoes the outer quoting. A backslash followed by n is a newline between two dumps. A
    // backslash inside a dump was doubled, so \\n gives back a backslash and an n and does not
    // split the line.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char n = text[++i];
            if (n == 'n') {
                lines.push_back(line);
                line.clear();
            } else {
                // An escaped quote or backslash stands for itself.
                line += n;
            }
        } else {
            line += text[i];
        }
    }
    // No newline follows the last dump, so it is added here; without this the list would be one
    // short.
    lines.push_back(line);
    return lines;
}

} // namespace

TEST(JsonModule, DocumentsAsScriptsReadThem)
{
    // Documents of the kinds scripts meet, each with Lua expressions on the
    // decoded value `v` and the dump each gives.
    struct Case {
        // Names the document in the trace when a check fails.
        const char *what;
        std::string document;
        std::vector<std::pair<std::string, std::string>> reads;
    } cases[] = {
        {"an API response",
         R"({
  "status": "ok",
  "page": 2,
  "per_page": 3,
  "total": 1.5e3,
  "next": "https:\/\/api.example.org\/v1\/users?page=3",
  "previous": null,
  "data": [
    {"id": 4, "login": "ada", "admin": true, "name": "Ada L\u00f6velace",
     "tags": ["math", "engines"], "last_seen": "2024-05-01T10:00:00Z"},
    {"id": 5, "login": "grace", "admin": false, "name": "Grace \"Amazing\" Hopper",
     "tags": [], "last_seen": null},
    {"id": -6, "login": "alan", "admin": false, "score": -0.25, "tags": ["enigma"]}
  ]
})",
         {
             {"v.status", R"("ok")"},
             {"v.page", "2.0"},
             {"v.total", "1500.0"},
             {"v.next", R"("https:\\/\\/api.example.org\\/v1\\/users?page=3")"},
             {"v.previous", "nil"},
             {"#v.data + 1", "3"},
             {"v.data[0].id", "4.0"},
             {"v.data[0].name", R"("Ada L\\u00f6velace")"},
             {"v.data[0].tags", R"({[0]="math",[1]="engines"})"},
             {"v.data[0].admin", "true"},
             {"v.data[1].name", R"("Grace \\\"Amazing\\\" Hopper")"},
             {"v.data[1].tags", "{}"},
             {"v.data[1].last_seen", "nil"},
             {"v.data[2]", R"({"admin"=false,"id"=-6.0,"login"="alan","score"=-0.25,"tags"={[0]="enigma"}})"},
             {"v.data[3]", "nil"},
         }},
        {"a package manifest",
         R"({
  "name": "@example/tarn-site",
  "version": "1.4.0-beta.2",
  "private": true,
  "description": "Pages and scripts\tfor the example site",
  "keywords": ["tarn", "lua", "json"],
  "license": "MIT",
  "engines": {"node": ">=18"},
  "scripts": {
    "build": "make build",
    "test": "make test && echo \"done\""
  },
  "dependencies": {"left-pad": "^1.3.0", "lodash": "4.17.21"},
  "devDependencies": {},
  "files": ["htdocs/", "config/lua/*.lua"],
  "publishConfig": {"access": "public", "retries": 3}
})",
         {
             {"v.name", R"("@example/tarn-site")"},
             {"v.version", R"("1.4.0-beta.2")"},
             {"v.private", "true"},
             {"v.description", R"("Pages and scripts\\tfor the example site")"},
             {"v.keywords[2]", R"("json")"},
             {"v.engines.node", R"(">=18")"},
             {"v.scripts.test", R"("make test && echo \\\"done\\\"")"},
             {"v.dependencies['left-pad']", R"("^1.3.0")"},
             {"v.devDependencies", "{}"},
             {"v.files[1]", R"("config/lua/*.lua")"},
             {"v.publishConfig.retries", "3.0"},
         }},
        {"a GeoJSON feature",
         R"({
  "type": "Feature",
  "id": "lake-17",
  "bbox": [-3.2, 54.4, -3.0, 54.6],
  "geometry": {
    "type": "Polygon",
    "coordinates": [
      [[-3.1, 54.45], [-3.05, 54.5], [-3.1, 54.55], [-3.15, 54.5], [-3.1, 54.45]]
    ]
  },
  "properties": {
    "name": "Tarn Hows",
    "elevation_m": 188,
    "depth_m": null,
    "visited": false,
    "area_km2": 1.5E-1
  }
})",
         {
             {"v.type", R"("Feature")"},
             {"v.bbox", "{[0]=-3.2,[1]=54.4,[2]=-3.0,[3]=54.6}"},
             {"v.geometry.type", R"("Polygon")"},
             {"#v.geometry.coordinates[0] + 1", "5"},
             {"v.geometry.coordinates[0][1]", "{[0]=-3.05,[1]=54.5}"},
             {"v.geometry.coordinates[0][4][1]", "54.45"},
             {"v.geometry.coordinates[1]", "nil"},
             {"v.properties", R"({"area_km2"=0.15,"elevation_m"=188.0,"name"="Tarn Hows","visited"=false})"},
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> expressions, want;
        // Splits the pairs into two lists in the same order, so that answer i belongs to
        // expression i.
        for (const auto &[expression, dump] : c.reads) {
            expressions.push_back(expression);
            want.push_back(dump);
        }
        // Compares all answers at once. If the script failed, fields() has already reported the
        // log and returns an empty list, which fails here as well.
        EXPECT_EQ(fields(c.document, expressions), want);
    }
}

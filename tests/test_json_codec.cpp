// JSON.encode and JSON.decode, run from api.lua through the request handler.
//
// Texts reach the scripts as Lua string literals with every byte escaped,
// so that zero bytes, invalid UTF-8 and control characters arrive exactly.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using harness::Plugin;

namespace {

// A Lua literal holding exactly the bytes of `s`.
std::string lua_literal(const std::string &s)
{
    // Writes bytes as decimal escapes, so "a1" becomes "\97\49" between quotes. The escapes are
    // not padded to three digits, which works because the digit 1 is itself escaped: what follows
    // an escape is a backslash or the closing quote, never a bare digit that Lua would read as
    // part of the number.
    std::string out = "\"";
    // The loop variable is unsigned on purpose. Where char is signed, the byte 0xff would turn
    // into -1, and "\-1" is no Lua escape; as unsigned it gives "\255".
    for (unsigned char c : s)
        out += "\\" + std::to_string(c);
    return out + "\"";
}

// show(v): one canonical line for a decoded value: keys sorted, integers
// and floats told apart, null as null, a table marked as array (as an
// empty array decodes) as [..].
const char *prelude = R"lua(
local J = modules.JSON()
local function show(v)
  if v == J.null then return "null" end
  local t = type(v)
  if t == "table" then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b)
      if type(a) ~= type(b) then return type(a) == "number" end
      return a < b
    end)
    local parts = {}
    for _, k in ipairs(keys) do
      local key = type(k) == "number" and "[" .. k .. "]" or string.format("%q", k)
      parts[#parts + 1] = key .. "=" .. show(v[k])
    end
    local open, close = "{", "}"
    if getmetatable(v) ~= nil then open, close = "[", "]" end
    return open .. table.concat(parts, ",") .. close
  elseif t == "string" then
    return (string.format("%q", v):gsub("\\\n", "\\n"))
  elseif t == "number" then
    return math.type(v) .. ":" .. string.format(math.type(v) == "float" and "%.17g" or "%d", v)
  end
  return tostring(v)
end
)lua";

// Runs the prelude and `body`; returns what the script printed.
std::string run(const std::string &body) { return Plugin::get().run(std::string(prelude) + body).log; }

// Splits printed output into lines without their line breaks. Blank lines in the middle stay as
// empty strings, and a final line break adds no extra entry: "a\n\nb\n" gives "a", "" and "b". The
// tests match results to cases by position, so one result must fill exactly one line.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Runs `per_case` (a Lua function body of `t`, returning one text) once for
// each text in one request, and gives the texts it returned in order.
std::vector<std::string> for_each_text(const std::vector<std::string> &texts, const std::string &per_case)
{
    // Builds one script that holds the texts as a Lua array and walks it with ipairs, so the
    // printed lines come out in the order of `texts` and the caller can pair them by index.
    std::string script = "local texts = {\n";
    for (const std::string &t : texts)
        script += lua_literal(t) + ",\n";
    // `per_case` is pasted in as a function body, so it can declare locals and must return its
    // result. A line break inside a result is printed as a backslash and an n, which keeps one
    // line per text. The parentheses around gsub drop its second result, the count of
    // replacements, which print would otherwise add after a tab. A nil result is printed as "nil".
    script += "}\nlocal function case(t)\n" + per_case + "\nend\n" +
              "for _, t in ipairs(texts) do print((tostring(case(t)):gsub('\\n', '\\\\n'))) end\n";
    return lines(run(script));
}

// One text for the parser with the rule it follows or breaks. Several entries may share a rule, so
// the failure messages print the text as well.
struct grammar_case {
    const char *rule;
    // A std::string rather than a C string, because some texts contain a zero byte. Those entries
    // pass an explicit length, as in std::string("1\0", 2); without it the text would end before
    // the zero and the case would test a plain "1".
    std::string text;
};

// Every rule of RFC 8259's grammar, each with texts that follow it.
const std::vector<grammar_case> valid_texts = {
    {"value: each kind at the top", "false"},
    {"value: each kind at the top", "null"},
    {"value: each kind at the top", "true"},
    {"value: each kind at the top", "{}"},
    {"value: each kind at the top", "[]"},
    {"value: each kind at the top", "0"},
    {"value: each kind at the top", "\"\""},
    {"ws: all four around and between tokens", " \t\n\r[ \t\n\r1 \t\n\r, \t\n\r{ \"a\" \t\n\r: \t\n\r2 } ] \t\n\r"},
    {"object: members", "{\"a\":1}"},
    {"object: members", "{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":{}}}"},
    {"object: any string is a name", "{\"\":1,\"\\u0000\":2,\"a b\":3}"},
    {"object: duplicate names", "{\"a\":1,\"a\":2}"},
    {"array: elements", "[1]"},
    {"array: elements", "[1,\"x\",[],{},null]"},
    {"array: nested", "[[[[]]]]"},
    {"number: int", "-0"},
    {"number: int", "1234567890"},
    {"number: int beyond 64 bits", "123456789012345678901234567890"},
    {"number: frac", "0.5"},
    {"number: frac", "-12.0625"},
    {"number: exp", "1e5"},
    {"number: exp", "1E5"},
    {"number: exp", "1e+05"},
    {"number: exp", "1e-5"},
    {"number: frac and exp", "-1.5E-300"},
    {"number: zero exponent", "0e0"},
    {"number: very small", "1e-400"},
    {"string: every escape", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""},
    {"string: \\u escapes in either case", "\"\\u0041\\u00e9\\u00E9\\uFFFF\""},
    {"string: surrogate pair", "\"\\uD83D\\uDE00\""},
    {"string: \\u0000", "\"\\u0000\""},
    {"string: raw UTF-8 of 2, 3 and 4 bytes", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
    {"string: the last code point", "\"\xf4\x8f\xbf\xbf\""},
    {"string: DEL stands for itself", "\"\x7f\""},
    {"string: U+2028 inside a string", "\"\xe2\x80\xa8\""},
};

// Texts that break one rule each.
const std::vector<grammar_case> invalid_texts = {
    {"no value", ""},
    {"no value", " \t\n\r"},
    {"ws: form feed is not white space", "\f1"},
    {"ws: vertical tab is not white space", "1\v"},
    {"ws: no-break space is not white space", "\xc2\xa0"
                                              "1"},
    {"ws: byte order mark", "\xef\xbb\xbf"
                            "1"},
    {"literal: cut", "tru"},
    {"literal: case", "True"},
    {"literal: case", "NULL"},
    {"literal: longer word", "falsey"},
    {"literal: NaN", "NaN"},
    {"literal: Infinity", "Infinity"},
    {"literal: -Infinity", "-Infinity"},
    {"number: plus sign", "+1"},
    {"number: leading zero", "01"},
    {"number: leading zero", "-01"},
    {"number: leading zero", "00"},
    {"number: point without digits after", "1."},
    {"number: point without digits before", ".5"},
    {"number: minus alone", "-"},
    {"number: minus then point", "-.5"},
    {"number: point then exponent", "1.e5"},
    {"number: exponent without digits", "1e"},
    {"number: exponent sign without digits", "1e+"},
    {"number: hexadecimal", "0x10"},
    {"number: two points", "1.5.6"},
    {"number: blank after minus", "- 1"},
    {"number: too large for a double", "1e400"},
    {"number: too large for a double", "-1.8e308"},
    {"string: not closed", "\"abc"},
    {"string: single quotes", "'a'"},
    {"string: raw control character", "\"a\x01"
                                      "b\""},
    {"string: raw tab", "\"a\tb\""},
    {"string: raw line break", "\"a\nb\""},
    {"string: raw zero byte", std::string("\"a\0b\"", 5)},
    {"string: unknown escape", "\"\\x\""},
    {"string: escape cut", "\"\\"},
    {"string: \\u with three digits", "\"\\u123\""},
    {"string: \\u with a non-digit", "\"\\u12G4\""},
    {"string: \\U", "\"\\U0041\""},
    {"string: lone high surrogate", "\"\\uD800\""},
    {"string: lone low surrogate", "\"\\uDC00\""},
    {"string: high surrogate before a non-surrogate", "\"\\uD800\\u0041\""},
    {"string: high surrogate before a high one", "\"\\uD800\\uD800\""},
    {"string: high surrogate before a character", "\"\\uD800x\""},
    {"string: invalid UTF-8 byte", "\"\xff\""},
    {"string: overlong UTF-8", "\"\xc0\x80\""},
    {"string: overlong UTF-8", "\"\xe0\x80\xaf\""},
    {"string: UTF-8 of a surrogate", "\"\xed\xa0\x80\""},
    {"string: beyond U+10FFFF", "\"\xf4\x90\x80\x80\""},
    {"string: UTF-8 cut", "\"\xe2\x82\""},
    {"string: lone continuation byte", "\"\x80\""},
    {"string: invalid UTF-8 after an escape", "\"\\n\xff\""},
    {"object: not closed", "{"},
    {"object: not closed", "{\"a\":1"},
    {"object: name without value", "{\"a\"}"},
    {"object: colon without value", "{\"a\":}"},
    {"object: no colon", "{\"a\" 1}"},
    {"object: two colons", "{\"a\"::1}"},
    {"object: bare name", "{a:1}"},
    {"object: number as name", "{1:1}"},
    {"object: trailing comma", "{\"a\":1,}"},
    {"object: comma alone", "{,}"},
    {"object: no comma", "{\"a\":1 \"b\":2}"},
    {"object: closed twice", "{\"a\":1}}"},
    {"object: closed by a bracket", "{\"a\":1]"},
    {"array: not closed", "["},
    {"array: not closed", "[1,"},
    {"array: trailing comma", "[1,]"},
    {"array: leading comma", "[,1]"},
    {"array: two commas", "[1,,2]"},
    {"array: no comma", "[1 2]"},
    {"array: closed alone", "]"},
    {"array: closed twice", "[1]]"},
    {"array: closed by a brace", "[}"},
    {"JSON-text: two values", "1 2"},
    {"JSON-text: two values", "{}[]"},
    {"JSON-text: two values", "\"a\" \"b\""},
    {"JSON-text: zero byte after the value", std::string("1\0", 2)},
    {"JSON-text: comment", "/* c */ 1"},
    {"JSON-text: comment", "1 // c"},
};

} // namespace

// Checks acceptance alone; which values come out is the matter of DecodesToTheseValues. On failure
// the decoder's own error message appears as the actual value, next to the rule and the text.
TEST(JsonCodec, AcceptsEveryRuleOfTheGrammar)
{
    std::vector<std::string> texts;
    for (const auto &c : valid_texts)
        texts.push_back(c.text);
    // The test is `v == nil`, not `not v`, because the text false decodes to Lua's false and still
    // counts as a success. The text null passes too, since it decodes to the J.null value and not
    // to nil.
    auto got = for_each_text(texts, "local v, err = J.decode(t)\nreturn v == nil and err or 'ok'");
    // The loop below runs to got.size() but also indexes the case table, so a differing count must
    // end the test here rather than read out of bounds or pair results with the wrong cases.
    ASSERT_EQ(got.size(), valid_texts.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], "ok") << valid_texts[i].rule << ": " << valid_texts[i].text;
}

// A text passes this test when the decoder refuses it in the agreed form: nil plus a message,
// returned and not raised. The wording of the messages is left open here, so new cases need no
// exact text; DecodeErrorsNameLineAndColumn pins the wording.
TEST(JsonCodec, RejectsWhatBreaksARule)
{
    std::vector<std::string> texts;
    for (const auto &c : invalid_texts)
        texts.push_back(c.text);
    // The second decode call counts results: a refusal must return exactly two, nil and the
    // message. The pattern then asks for "line N, column N: " with at least one character after
    // it, so a message with a position but no reason is reported as bad.
    auto got = for_each_text(texts, R"lua(
local v, err = J.decode(t)
if v ~= nil or select("#", J.decode(t)) ~= 2 then return "accepted" end
return err:match("^line %d+, column %d+: .") and "rejected" or "bad message " .. err)lua");
    ASSERT_EQ(got.size(), invalid_texts.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], "rejected") << invalid_texts[i].rule << ": " << invalid_texts[i].text;
}

// Compares values in the one-line form that show() prints, which makes type differences visible.
// The text -0 must give integer:0, as Lua integers have no negative zero, while -0.0 must give
// float:-0. Likewise 9223372036854775807 stays an integer, and one more than that becomes a float.
TEST(JsonCodec, DecodesToTheseValues)
{
    // The rounding cases sit on exact borders. 9007199254740993.0 is 2^53 + 1, halfway between the
    // doubles ending in 992 and 994, and the tie goes to the even one, 992; 9007199254740995.0
    // goes up to 996 for the same reason. 2.4703282292062328e-324 is just over half the smallest
    // subnormal, so it must round up to that and not down to zero.
    struct {
        std::string text, value;
    } cases[] = {
        {"[1,2.5,-0,-0.0,1e2,1E-2]", "{[1]=integer:1,[2]=float:2.5,[3]=integer:0,[4]=float:-0,[5]=float:100,[6]=float:"
                                     "0.01}"},
        {"9223372036854775807", "integer:9223372036854775807"},
        {"-9223372036854775808", "integer:-9223372036854775808"},
        {"9223372036854775808", "float:9.2233720368547758e+18"},
        {"-9223372036854775809", "float:-9.2233720368547758e+18"},
        {"123456789012345678901234567890", "float:1.2345678901234568e+29"},
        // Correctly rounded: halfway cases, the smallest subnormal, the largest double.
        {"9007199254740993", "integer:9007199254740993"},
        {"9007199254740993.0", "float:9007199254740992"},
        {"9007199254740995.0", "float:9007199254740996"},
        {"4.9e-324", "float:4.9406564584124654e-324"},
        {"2.4703282292062328e-324", "float:4.9406564584124654e-324"},
        {"1.7976931348623157e308", "float:1.7976931348623157e+308"},
        {"0.1", "float:0.10000000000000001"},
        {"1e-400", "float:0"},
        {"-1e-400", "float:-0"},
        {"[null,null]", "{[1]=null,[2]=null}"},
        {"{\"a\":null}", "{\"a\"=null}"},
        {"[]", "[]"},
        {"[[],{}]", "{[1]=[],[2]={}}"},
        {"{\"a\":1,\"a\":2}", "{\"a\"=integer:2}"},
        {"{\"1\":true}", "{\"1\"=true}"},
        {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"a\\\"\\\\/\\8\\12\\n\\13\\9\""},
        {"\"\\u00e9\\u20AC\\ud83d\\ude00\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\"\\u0000x\"", "\"\\0x\""},
        {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
    };
    std::vector<std::string> texts;
    for (const auto &c : cases)
        texts.push_back(c.text);
    // A refused text yields its error message instead of a value, so an unexpected refusal shows
    // its reason in the failed comparison.
    auto got = for_each_text(texts, "local v, err = J.decode(t)\nreturn v == nil and err or show(v)");
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cases[i].value) << cases[i].text;
}

// Pins both wording and position. Lines and columns count from 1, and a line break starts the
// columns anew. A text that ends too soon is reported one past its last character: "[1,2," has
// five, so the column is 6. An unclosed string is reported at its opening quote, a bad escape at
// its backslash, and a trailing comma at the bracket or brace after it.
TEST(JsonCodec, DecodeErrorsNameLineAndColumn)
{
    struct {
        std::string text, message;
    } cases[] = {
        {"", "line 1, column 1: no value"},
        {"[1,2,", "line 1, column 6: unexpected end of text"},
        {"{\n  \"a\": 01\n}", "line 2, column 8: leading zero in a number"},
        {"{\n  \"a\": tru\n}", "line 2, column 8: expected 'true'"},
        {"[1] x", "line 1, column 5: text after the value"},
        {"[1 2]", "line 1, column 4: expected ',' or ']'"},
        {"{\"a\":1 \"b\"}", "line 1, column 8: expected ',' or '}'"},
        {"{\"a\" 1}", "line 1, column 6: expected ':' after the key"},
        {"{\"a\":1,}", "line 1, column 8: comma before '}'"},
        {"[1,]", "line 1, column 4: comma before ']'"},
        {"{1:2}", "line 1, column 2: expected a string key"},
        // Columns count characters: the é before the fault is one.
        {"[\"\xc3\xa9\", @]", "line 1, column 7: unexpected character '@'"},
        {"\"ab\x01\"", "line 1, column 4: control character in a string (write it as an escape)"},
        {"\"abc", "line 1, column 1: string not closed"},
        {"\"\\uD800\"", "line 1, column 2: high surrogate without a low one after it"},
        {"\"\\q\"", "line 1, column 2: unknown escape"},
        {"\"\xff\"", "line 1, column 2: invalid UTF-8 in a string"},
        {"1e999", "line 1, column 1: number too large for a double"},
        {"\f", "line 1, column 1: unexpected byte 0x0c"},
    };
    std::vector<std::string> texts;
    for (const auto &c : cases)
        texts.push_back(c.text);
    // Returns the message alone. Were a text accepted, err would be nil and the line would read
    // "nil", which matches none of the expected messages.
    auto got = for_each_text(texts, "local v, err = J.decode(t)\nreturn err");
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cases[i].message) << cases[i].text;
}

// Shows how Lua types map to JSON text. Floats keep a point or an exponent, so 1.0 is not written
// as 1 and comes back as a float. A table becomes an array when its keys are exactly 1..n; {10,
// 20, n = 2} and a table with keys 1 and 3 become objects with the integer keys as decimal texts.
// An empty table is {} unless J.array has marked it.
TEST(JsonCodec, EncodesValues)
{
    struct {
        // `lua` is source text, pasted into the script as an expression, so its backslashes pass
        // through C++ and then Lua: '\\10' here reaches Lua as \10, a line break. `json` is the
        // exact output expected.
        const char *lua, *json;
    } cases[] = {
        {"nil", "null"},
        {"J.null", "null"},
        {"true", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-17", "-17"},
        {"math.maxinteger", "9223372036854775807"},
        {"math.mininteger", "-9223372036854775808"},
        {"1.0", "1.0"},
        {"-0.0", "-0.0"},
        {"100.0", "100.0"},
        {"0.1", "0.1"},
        {"1/3", "0.3333333333333333"},
        {"2^53", "9007199254740992.0"},
        {"1e21", "1e+21"},
        {"1e-7", "1e-07"},
        {"5e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"''", "\"\""},
        {"'a\"b\\\\c/d'", "\"a\\\"b\\\\c/d\""},
        {"'\\0\\1\\8\\9\\10\\13\\31\\127'", "\"\\u0000\\u0001\\u0008\\u0009\\u000a\\u000d\\u001f\x7f\""},
        {"'caf\\195\\169 \\240\\159\\152\\128'", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"{}", "{}"},
        {"J.array()", "[]"},
        {"J.array({})", "[]"},
        {"J.array({1, 2})", "[1,2]"},
        {"{1, 'two', {3}, {}}", "[1,\"two\",[3],{}]"},
        {"{J.null, J.null}", "[null,null]"},
        {"{a = 1}", "{\"a\":1}"},
        {"{[0] = 'x'}", "{\"0\":\"x\"}"},
        {"{[2] = 'x'}", "{\"2\":\"x\"}"},
        {"{[-1] = 'x'}", "{\"-1\":\"x\"}"},
        {"{[1] = 'a', [3] = 'c'}", "{\"1\":\"a\",\"3\":\"c\"}"},
        {"{10, 20, n = 2}", "{\"1\":10,\"2\":20,\"n\":2}"},
        {"{a = {b = {c = J.array()}}}", "{\"a\":{\"b\":{\"c\":[]}}}"},
    };
    // Keys are sorted because pairs() promises no order, and a case such as {10, 20, n = 2} could
    // otherwise print its members differently from run to run.
    std::string script = "local function out(v) return J.encode(v, {sort_keys = true}) end\n";
    for (const auto &c : cases)
        script += "print(out(" + std::string(c.lua) + "))\n";
    auto got = lines(run(script));
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cases[i].json) << cases[i].lua;
}

TEST(JsonCodec, EncodeOptions)
{
    // An indent of true means two spaces per level, a number means that many spaces, and a string
    // is repeated once per level. 0 still breaks lines but adds no blanks, whereas false gives the
    // compact form. Empty tables stay closed on one line, as {} or [].
    EXPECT_EQ(run(R"lua(
local v = {b = {1, {}, J.array(), {x = true}}, a = "s", [3] = 0}
print(J.encode(v, {sort_keys = true, indent = true}))
print(J.encode({1, {2}}, {indent = "\t"}))
print(J.encode({1, {2}}, {indent = 0}))
print(J.encode({a = {b = 1}}, {indent = 1, sort_keys = true}))
print(J.encode({}, {indent = 4}), J.encode({1}, {indent = false}))
)lua"),
              "{\n"
              "  \"3\": 0,\n"
              "  \"a\": \"s\",\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {},\n"
              "    [],\n"
              "    {\n"
              "      \"x\": true\n"
              "    }\n"
              "  ]\n"
              "}\n"
              "[\n\t1,\n\t[\n\t\t2\n\t]\n]\n"
              "[\n1,\n[\n2\n]\n]\n"
              "{\n \"a\": {\n  \"b\": 1\n }\n}\n"
              "{}\t[1]\n");

    // Sorted output is stable whatever the order the table was built in.
    EXPECT_EQ(run(R"lua(
local a, b = {}, {}
for i = 1, 200 do a["k" .. i] = i end
for i = 200, 1, -1 do b["k" .. i] = i end
a[7], b[7] = 7, 7
print(J.encode(a, {sort_keys = true}) == J.encode(b, {sort_keys = true}))
print(J.encode({b = 1, a = 2, [10] = 3, [9] = 4}, {sort_keys = true}))
)lua"),
              "true\n{\"10\":3,\"9\":4,\"a\":2,\"b\":1}\n");
}

// Encoding failures are raised as errors, unlike decoding failures, which are returned. The
// message ends with the path to the fault, such as a.b[1], and has no path when the fault is in
// the outermost value. A bad key is reported at the table that holds it: {a = {[false] = 1}} gives
// "at a".
TEST(JsonCodec, EncodeRefusesWhatHasNoJson)
{
    struct {
        const char *lua, *message;
    } cases[] = {
        {"print", "cannot encode a function"},
        {"{a = {b = {print}}}", "cannot encode a function at a.b[1]"},
        {"coroutine.create(print)", "cannot encode a thread"},
        {"io.stdout", "cannot encode a userdata"},
        {"0/0", "cannot encode NaN"},
        {"{x = 1/0}", "cannot encode inf at x"},
        {"{-1/0}", "cannot encode -inf at [1]"},
        {"'\\255'", "string is not valid UTF-8"},
        {"{['\\192\\128'] = 1}", "string is not valid UTF-8"},
        {"{'\\237\\160\\128'}", "string is not valid UTF-8 at [1]"},
        {"{[true] = 1}", "cannot encode a key of type boolean"},
        {"{a = {[false] = 1}}", "cannot encode a key of type boolean at a"},
        {"{[1.5] = 1}", "cannot encode a key of type float"},
        {"{[{}] = 1}", "cannot encode a key of type table"},
        {"{[1] = 'a', ['1'] = 'b'}", "key 1 given both as an integer and as a string"},
        {"{x = {[-5] = 'a', ['-5'] = 'b'}}", "key -5 given both as an integer and as a string at x"},
        {"J.array({a = 1})", "table marked by JSON.array has keys other than 1..n"},
        {"J.array({1, nil, 3})", "table marked by JSON.array has keys other than 1..n"},
        {"(function() local t = {} t.self = t return t end)()", "table contains itself at self"},
        {"(function() local t = {} t[1] = {{t}} return t end)()", "table contains itself at [1][1][1]"},
        {"{['odd key'] = {print}}", "cannot encode a function at [\"odd key\"][1]"},
    };
    std::string script;
    // Runs each case with and without sort_keys, since both ways must refuse the value with the
    // same message. The expression is pasted twice, so each call gets a freshly built value.
    // select(2, ...) skips pcall's status flag; if encoding succeeded, the JSON text would be
    // printed and fail the comparison.
    for (const auto &c : cases)
        script += "print(select(2, pcall(J.encode, " + std::string(c.lua) + ")))\n" +
                  "print(select(2, pcall(J.encode, " + std::string(c.lua) + ", {sort_keys = true})))\n";
    auto got = lines(run(script));
    // Two lines belong to each case: case i has its unsorted result at 2 * i and its sorted one at
    // 2 * i + 1. A message that spanned lines would shift the later pairs, and the count catches
    // that.
    ASSERT_EQ(got.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got[2 * i], std::string("JSON.encode: ") + cases[i].message) << cases[i].lua;
        EXPECT_EQ(got[2 * i + 1], std::string("JSON.encode: ") + cases[i].message) << cases[i].lua << " (sorted)";
    }

    // A table met twice beside itself, not inside itself, is no cycle; also
    // far down a deep path, and also when it is empty.
    EXPECT_EQ(run("local s = {1} print(J.encode({s, s, {s}}))\n"), "[[1],[1],[[1]]]\n");
    // The expected numbers follow from 40 wrappers, which add 80 brackets. With s = {} the core is
    // [{},{}], 7 characters, so 87 in all and 41 opening brackets. With s = {1} the core is
    // [[1],[1]], giving 89 and 43. With s = {a = {}} the core has 19 characters, giving 99 and 41.
    EXPECT_EQ(run(R"lua(
for _, s in ipairs({{}, {1}, {a = {}}}) do
  local v = {s, s}
  for _ = 1, 40 do v = {v} end
  local text = J.encode(v)
  print(#text, select(2, text:gsub("%[", "")))
end
)lua"),
              "87\t41\n89\t43\n99\t41\n");

    // Option mistakes are argument errors that name the option.
    EXPECT_EQ(run(R"lua(
local function fails(f) return (select(2, pcall(f)):gsub("^.-: ", "")) end
for _, o in ipairs({{sort = true}, {indent = 17}, {indent = "--"}, {indent = {}}, {max_depth = 0}, 5}) do
  print(fails(function() return J.encode({}, o) end))
end
print(fails(function() return J.decode("[]", {indent = true}) end))
print(fails(function() return J.encode() end))
)lua"),
              "unknown option sort\n"
              "indent must be true, a count of spaces from 0 to 16, or a text of blanks\n"
              "indent must be true, a count of spaces from 0 to 16, or a text of blanks\n"
              "indent must be true, a count of spaces from 0 to 16, or a text of blanks\n"
              "max_depth must be an integer from 1 to 100000\n"
              "bad argument #2 to 'encode' (table expected, got number)\n"
              "unknown option indent\n"
              "bad argument #1 to 'encode' (value expected)\n");
}

// Encoder and decoder must agree on the limit, or one could write a text the other refuses. The
// default is 1000 levels, with the outermost table or bracket as level 1, and max_depth replaces
// it in both.
TEST(JsonCodec, OneDepthLimitForBoth)
{
    // nested(n) starts with one table and wraps it n - 1 times, hence the loop from 2. Its
    // innermost table is unmarked and prints as {}, so nested(1000) is 999 opening brackets, {}
    // and 999 closing ones. The decoder names the first bracket over the limit: column 1001 for
    // the default, column 11 for max_depth = 10.
    EXPECT_EQ(
        run(R"lua(
local function nested(n)
  local v = {}
  for _ = 2, n do v = {v} end
  return v
end
local function text(n) return string.rep("[", n) .. string.rep("]", n) end
print(pcall(J.encode, nested(1000)))
print(select(2, pcall(J.encode, nested(1001))))
print(J.decode(text(1000)) ~= nil, J.decode(text(1001)))
print(select(2, pcall(J.encode, nested(11), {max_depth = 10})))
print(J.decode(text(11), {max_depth = 10}))
print(J.decode(text(10), {max_depth = 10}) ~= nil, #J.encode(nested(10), {max_depth = 10}))
-- Far deeper than any C stack would allow a recursive walk.
print(#J.encode(nested(100000), {max_depth = 100000}), J.decode(text(100000), {max_depth = 100000}) ~= nil)
print(J.decode(text(50000) .. "x", {max_depth = 100000}))
)lua"),
        "true\t" + std::string(999, '[') + "{}" + std::string(999, ']') +
            "\n"
            "JSON.encode: nesting deeper than 1000 levels at " +
            [] {
                std::string p;
                // The path to level 1001 would have 1000 steps, but the message shows the first 40
                // and then "...". With max_depth = 10 the path has just 10 steps and is printed
                // whole.
                for (int i = 0; i < 40; ++i)
                    p += "[1]";
                return p;
            }() +
            "...\n"
            "true\tnil\tline 1, column 1001: nesting deeper than 1000 levels\n"
            "JSON.encode: nesting deeper than 10 levels at [1][1][1][1][1][1][1][1][1][1]\n"
            "nil\tline 1, column 11: nesting deeper than 10 levels\n"
            "true\t20\n"
            "200000\ttrue\n"
            "nil\tline 1, column 100001: text after the value\n");
}

// The generator avoids what the encoder refuses: code points skip the surrogates D800 to DFFF, and
// random bit patterns are redrawn while they give NaN or an infinity. Beyond depth 4 only the five
// kinds without children are drawn, so recursion ends. equal() compares packed bytes of numbers,
// because 0.0 == -0.0 is true in Lua, and walks the keys of both tables, so a member lost or added
// on either side is found.
TEST(JsonCodec, RoundTrips)
{
    // Random values from a fixed seed: decode(encode(v)) equals v. Object
    // keys are texts here, since an integer key of an object comes back as
    // its decimal text.
    EXPECT_EQ(run(R"lua(
local function equal(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) ~= "table" then
    return a == b and math.type(a) == math.type(b) and
      (type(a) ~= "number" or string.pack("d", a) == string.pack("d", b))
  end
  for k, v in pairs(a) do if not equal(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
math.randomseed(17)
local function text()
  local parts = {}
  for _ = 1, math.random(0, 12) do
    local r = math.random(1, 6)
    if r == 1 then parts[#parts + 1] = string.char(math.random(0, 31))
    elseif r == 2 then parts[#parts + 1] = utf8.char(math.random(0x80, 0xD7FF))
    elseif r == 3 then parts[#parts + 1] = utf8.char(math.random(0xE000, 0x10FFFF))
    else parts[#parts + 1] = string.char(math.random(32, 126)) end
  end
  return table.concat(parts)
end
local function number()
  local r = math.random(1, 4)
  local function bits() return math.random(0, 0xffffffff) << 32 | math.random(0, 0xffffffff) end
  if r == 1 then return bits() end
  if r == 2 then return math.random(-1000, 1000) end
  local d
  repeat d = string.unpack("d", string.pack("i8", bits())) until d == d and d ~= 1/0 and d ~= -1/0
  return r == 3 and d or math.random() * 10 ^ math.random(-30, 30)
end
local function value(depth)
  local r = math.random(1, depth > 4 and 5 or 8)
  if r == 1 then return text() end
  if r == 2 then return number() end
  if r == 3 then return math.random(0, 1) == 1 end
  if r == 4 then return J.null end
  if r == 5 then return number() + 0.0 end
  local t = {}
  if r == 6 then
    for i = 1, math.random(0, 6) do t[i] = value(depth + 1) end
    if #t == 0 then J.array(t) end
  else
    for _ = 1, math.random(0, 6) do t[text()] = value(depth + 1) end
  end
  return t
end
local failures = 0
for i = 1, 3000 do
  local v = value(0)
  local options = ({{}, {indent = true}, {sort_keys = true}})[i % 3 + 1]
  local json = J.encode(v, options)
  local back, err = J.decode(json)
  if back == nil or not equal(v, back) then
    failures = failures + 1
    if failures < 4 then print("differs", json, err) end
  end
end
print("failures", failures)
)lua"),
              "failures\t0\n");

    // Valid texts come back as the same text up to white space and order.
    std::vector<std::string> texts = {
        "{\"a\": [1, 2.5, -0.0, 1e300, \"x\\u00e9\\n\", null, true, false, {}, []], \"b\": {\"c\": {}}}",
        "[[], [[]], {\"\": null}]",
        "\"\\ud83d\\ude00\\u0000\"",
        "-0",
        "{\"k\": 12345678901234567890}",
    };
    // The first pass may change the spelling, for instance 1e300 to 1e+300, but a second pass must
    // leave the text as it is. Sorted keys make the two comparable. A mismatch returns both texts,
    // so the failure shows what changed.
    auto got = for_each_text(texts, R"lua(
local once = J.encode(J.decode(t), {sort_keys = true})
local twice = J.encode(J.decode(once), {sort_keys = true})
return once == twice and once or "differs: " .. once .. " / " .. twice)lua");
    ASSERT_EQ(got.size(), texts.size());
    EXPECT_EQ(got[0], "{\"a\":[1,2.5,-0.0,1e+300,\"x\xc3\xa9\\u000a\",null,true,false,{},[]],\"b\":{\"c\":{}}}");
    EXPECT_EQ(got[1], "[[],[[]],{\"\":null}]");
    EXPECT_EQ(got[2], "\"\xf0\x9f\x98\x80\\u0000\"");
    // The text -0 decodes to the integer 0, so its sign is gone after one pass; -0.0 in the first
    // text is a float and keeps it.
    EXPECT_EQ(got[3], "0");
    // 12345678901234567890 is above the largest 64-bit integer and decodes to the nearest double,
    // 12345678901234567168. The added .0 makes the next decode read a float again, which is why
    // the second pass gives the same text.
    EXPECT_EQ(got[4], "{\"k\":12345678901234567168.0}");
}

TEST(JsonCodec, NumbersIgnoreTheLocale)
{
    // A locale whose decimal point is a comma, built into a folder of our own.
    harness::TempDir dir;
    std::string cmd = "localedef -i de_DE -f UTF-8 " + dir.path + "/de_DE.UTF-8 >/dev/null 2>&1";
    // Building the locale needs the system's locale sources. Where they are absent the command
    // fails, and the test is skipped instead of reported as broken.
    if (system(cmd.c_str()) != 0)
        GTEST_SKIP() << "localedef cannot build de_DE (package locales)";
    // LOCPATH tells the C library where to look for locales, so it must be set before the script
    // calls os.setlocale.
    setenv("LOCPATH", dir.path.c_str(), 1);
    // The first print proves that the comma locale is really in force; without it the later checks
    // would pass while testing nothing. Since setlocale acts on the whole process, the script's
    // last step puts the numeric part back to "C" so that later tests do not print commas.
    std::string out = run(R"lua(
local set = os.setlocale("de_DE.UTF-8", "numeric")
print(set, string.format("%.1f", 0.5))
print(J.encode({0.5, 1e-7, 1234.25, 3.0}), J.decode("[0.5, 2.5e3]")[1], J.decode("2.5e3"))
print(J.decode("1,5"))
os.setlocale("C", "numeric")
)lua");
    unsetenv("LOCPATH");
    // The commas in "0,5" and "2500,0" come from Lua's print, which follows the locale; the
    // decoded values are right. The encoder's own text keeps its points. For "1,5" the decoder
    // must stop after the 1 and complain at column 2 instead of taking the comma as a decimal
    // point.
    EXPECT_EQ(out, "de_DE.UTF-8\t0,5\n"
                   "[0.5,1e-07,1234.25,3.0]\t0,5\t2500,0\n"
                   "nil\tline 1, column 2: text after the value\n");
}

TEST(JsonCodec, NullAndArrayAreSharedByEveryModuleTable)
{
    // Two calls of modules.JSON() must give the same null and the same array mark, or a value
    // decoded through one table would be misread by the other. J.array accepts a table that
    // already has this mark but refuses one with a foreign metatable. It marks the given table
    // itself and returns it, with no copy.
    EXPECT_EQ(run(R"lua(
local K = modules.JSON()
print(J.null == K.null, J.null ~= nil, type(J.null))
print(K.encode(J.array()), J.encode(K.decode("[]")), getmetatable(J.decode("[]")) == getmetatable(K.array()))
print(J.array(K.array({1})) and "same")
print((select(2, pcall(function() return J.array(setmetatable({}, {})) end)):gsub("^.-: ", "")))
print((select(2, pcall(function() return J.array("x") end)):gsub("^.-: ", "")))
local t = {1}
print(J.array(t) == t)
)lua"),
              "true\ttrue\tuserdata\n"
              "[]\t[]\ttrue\n"
              "same\n"
              "bad argument #1 to 'array' (table has a metatable already)\n"
              "bad argument #1 to 'array' (table expected, got string)\n"
              "true\n");
}

// The blob repeats x, a quote and a line break 200000 times, which is 600000 bytes decoded but
// nine characters per round once escaped, so 1.8 million in the text. The last check compares
// lengths and not texts, because without sort_keys the order of members may differ between two
// tables, while their total length does not.
TEST(JsonCodec, LargeTexts)
{
    // No token cap: a document of a few megabytes with a long string.
    EXPECT_EQ(run(R"lua(
local items = {}
for i = 1, 50000 do items[i] = {id = i, name = "item " .. i, price = i + 0.25, tags = {"a", "b"}} end
local doc = {items = items, blob = string.rep("x\"\n", 200000)}
local text = J.encode(doc)
local back = assert(J.decode(text))
print(#text > 3000000, #back.items, back.items[50000].name, back.items[7].price, #back.blob)
print(#J.encode(back) == #text)
)lua"),
              "true\t50000\titem 50000\t7.25\t600000\ntrue\n");
}

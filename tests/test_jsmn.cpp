// The JSON tokenizer, called through the built plugin's exports.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../script-plugin/jsmn.h"
#include "harness.h"

namespace {

// Plain copy of a json_token_t that gtest can compare and print. start and end are byte offsets,
// with end one past the last byte. A container's range includes its brackets, while a string's
// leaves out its quotes: in {"a":1} the key is 2 to 3.
struct Tok {
    int type, start, end, child_count;
    // Compares all four members, which lets EXPECT_EQ check whole token vectors.
    bool operator==(const Tok &) const = default;
};

// Must stay in the same namespace as Tok: gtest finds it by argument-dependent lookup, and without
// it a failure would not show the tokens in this form.
std::ostream &operator<<(std::ostream &os, const Tok &t)
{
    return os << "{" << t.type << "," << t.start << "," << t.end << "," << t.child_count << "}";
}

// What one parse leaves behind. A result of zero or more is the token count. The cases below give
// -1 when the slots run out, -2 for an invalid character or bracket, and -3 for a text that ends
// too early.
struct Parsed {
    int result;
    json_tokenizer_t state;
    std::vector<Tok> tokens; // the slots taken
};

// The length is separate from the string so that tests can cut a text short. The state is read as
// well as written, so a caller can pass it in again to go on with the same text.
int parse_raw(json_tokenizer_t *state, const std::string &text, size_t length, json_token_t *tokens, uint32_t capacity)
{
    // The static keeps the exported function after the first lookup, so later calls reuse it.
    static auto parse = TK_SYM(jsmn_parse);
    return parse(state, text.data(), length, tokens, capacity);
}

void init(json_tokenizer_t *state)
{
    static auto fn = TK_SYM(jsmn_init);
    fn(state);
}

// One fresh parse of `text` (its first `length` bytes when given).
Parsed parse(const std::string &text, uint32_t capacity = 256, std::optional<size_t> length = {})
{
    Parsed p;
    // One spare slot, so that even no capacity passes a real array.
    std::vector<json_token_t> slots(capacity + 1, json_token_t{99, 99, 99, 99});
    // The state is uninitialised up to here, so this has to come before the parse.
    init(&p.state);
    // Passes the capacity and not slots.size(), which is one larger; otherwise the tests for full
    // slots would have a slot too many.
    p.result = parse_raw(&p.state, text, length.value_or(text.size()), slots.data(), capacity);
    // Copies as many slots as the state says were taken, also after a failed parse. A field the
    // tokenizer never set would still show the 99 it was filled with.
    for (uint32_t i = 0; i < p.state.next_token; ++i)
        p.tokens.push_back({slots[i].type, slots[i].start, slots[i].end, slots[i].child_count});
    return p;
}

// A null token array with capacity 0 selects counting: the result is the number of tokens the text
// needs, and next_token has to stay 0 because no slot is taken. The final position is handed back
// when asked for.
int count_only(const std::string &text, uint32_t *position = nullptr)
{
    json_tokenizer_t state;
    init(&state);
    int r = parse_raw(&state, text, text.size(), nullptr, 0);
    EXPECT_EQ(state.next_token, 0u) << text;
    if (position)
        *position = state.position;
    return r;
}

// Short names that keep the expected token tables readable.
constexpr int O = JSON_OBJECT, A = JSON_ARRAY, S = JSON_STRING, P = JSON_PRIMITIVE;

} // namespace

TEST(Tokenizer, InitResetsState)
{
    // Starts from values that differ from the expected ones, so a member that init leaves alone is
    // noticed.
    json_tokenizer_t state{7, 8, 9};
    init(&state);
    EXPECT_EQ(state.position, 0u);
    EXPECT_EQ(state.next_token, 0u);
    EXPECT_EQ(state.parent, -1);
}

TEST(Tokenizer, WorkedExample)
{
    const std::string text = R"({"a":[1,true],"b":"x"})";
    // The offsets below are counted by hand against this exact text, so a changed length stops the
    // test first.
    ASSERT_EQ(text.size(), 22u);
    Parsed p = parse(text);
    EXPECT_EQ(p.result, 7);
    // The object counts its two keys as children, and each key counts its value. The array opens
    // at 5 and closes at 12, hence 5 to 13 with two children.
    std::vector<Tok> want = {
        {O, 0, 22, 2}, {S, 2, 3, 1}, {A, 5, 13, 2}, {P, 6, 7, 0}, {P, 8, 12, 0}, {S, 15, 16, 1}, {S, 19, 20, 0},
    };
    EXPECT_EQ(p.tokens, want);
    EXPECT_EQ(p.state.position, 22u);
    EXPECT_EQ(p.state.next_token, 7u);
    // Closing the outermost object leaves no container open, so parent is back at the value init
    // gives it.
    EXPECT_EQ(p.state.parent, -1);
    EXPECT_EQ(count_only(text), 7);
}

namespace {

// One row of the table below. The defaults leave the position unchecked and give ample slots, so a
// row names them only when they matter.
struct Case {
    const char *name;
    std::string text;
    int result;
    std::vector<Tok> tokens; // checked when the result is not negative
    int position = -1;       // checked when not -1
    uint32_t capacity = 256;
};

// Takes an explicit length because a string built from a bare pointer would stop at the first zero
// byte.
std::string bytes(const char *s, size_t n) { return std::string(s, n); }

} // namespace

TEST(Tokenizer, EdgeCases)
{
    // On failure the position tells where the scan stopped. An unfinished or invalid string or
    // bare word leaves it at its own start: [1, "abc gives 4, the opening quote. A container left
    // open leaves it at the end of the text: [1,2 also gives 4, its length.
    const std::vector<Case> cases = {
        {"empty", "", 0, {}, 0},
        {"white space only", " \t\r\n ", 0, {}, 5},
        {"three top-level numbers", "1 2 3", 3, {{P, 0, 1, 0}, {P, 2, 3, 0}, {P, 4, 5, 0}}},
        {"bare words as key and value", "{a:b}", 3, {{O, 0, 5, 1}, {P, 1, 2, 1}, {P, 3, 4, 0}}},
        {"bare word with a quote inside", "ab\"c", 1, {{P, 0, 4, 0}}},
        {"bare word with brackets inside", "a[b{c", 1, {{P, 0, 5, 0}}},
        {"primitive ends at the length", "12", 1, {{P, 0, 2, 0}}, 2},
        {"lenient literals", "[true,nul,-x]", 4, {{A, 0, 13, 3}, {P, 1, 5, 0}, {P, 6, 9, 0}, {P, 10, 12, 0}}},
        // incomplete texts
        {"array left open", "[1,2", -3, {}, 4},
        {"string left open", "\"abc", -3, {}, 0},
        {"string left open after a value", "[1, \"abc", -3, {}, 4},
        {"object left open after a member", "{\"a\":1", -3, {}, 6},
        {"backslash as the last character", "\"a\\", -3, {}, 0},
        {"cut inside \\u digits", "[\"\\u12", -3, {}, 1},
        {"zero byte before the closing quote", bytes("\"ab\0\"", 5), -3, {}, 0},
        // invalid characters and brackets
        {"closing bracket alone", "]", -2, {}, 0},
        {"closing brace alone", " }", -2, {}, 1},
        {"brace closed by a bracket", "{]", -2, {}, 1},
        {"bracket closed by a brace", "[1}", -2, {}, 2},
        {"one closing bracket too many", "[1]]", -2, {}, 3},
        {"unknown escape", "\"\\q\"", -2, {}, 0},
        {"escape of a zero byte", bytes("[\"a\\\0\"]", 7), -2, {}, 1},
        {"\\u with two digits and a quote", "\"\\u12\"", -2, {}, 0},
        {"\\u with no digit", "\"\\u\"", -2, {}, 0},
        {"\\u with a non-hex letter", "\"\\u00g0\"", -2, {}, 0},
        {"control byte in a bare word", "ab\x01", -2, {}, 0},
        {"control byte at the top level", " \x01", -2, {}, 1},
        {"DEL in a bare word", "[x\x7f]", -2, {}, 1},
        {"UTF-8 in a bare word", "[1,caf\xc3\xa9]", -2, {}, 3},
        {"high byte at the top level", "\xff", -2, {}, 0},
        // what strings accept as they stand
        {"\\u with four digits", "\"\\u00e9\"", 1, {{S, 1, 7, 0}}, 8},
        {"\\u digits in both cases", "\"\\uABcd\"", 1, {{S, 1, 7, 0}}},
        {"\\u then an ordinary letter", "\"\\u00e9x\"", 1, {{S, 1, 8, 0}}},
        {"\\u with a zero byte among the digits", bytes("\"\\u1\0\"", 6), -3, {}, 0},
        {"every simple escape", R"("\"\/\\\b\f\n\r\t")", 1, {{S, 1, 17, 0}}},
        {"escaped quote does not end a string", R"(["a\"b",1])", 3, {{A, 0, 10, 2}, {S, 2, 6, 0}, {P, 8, 9, 0}}},
        {"control and high bytes in a string", "\"\x01\t\x7f\xc3\xa9\xff\"", 1, {{S, 1, 7, 0}}},
        // where the text ends
        {"zero byte ends the text", bytes("[1]\0[2", 6), 2, {{A, 0, 3, 1}, {P, 1, 2, 0}}, 3},
        // keys, values and separators the tokenizer lets pass
        {"key without a value", "{\"a\"}", 2, {{O, 0, 5, 1}, {S, 2, 3, 0}}},
        {"trailing comma in an array", "[1,]", 2, {{A, 0, 4, 1}, {P, 1, 2, 0}}},
        {"trailing comma in an object", "{\"a\":1,}", 3, {{O, 0, 8, 1}, {S, 2, 3, 1}, {P, 5, 6, 0}}},
        {"array of a single comma", "[,]", 1, {{A, 0, 3, 0}}},
        {"missing commas", "[1 2 3]", 4, {{A, 0, 7, 3}, {P, 1, 2, 0}, {P, 3, 4, 0}, {P, 5, 6, 0}}},
        {"colon inside an array", "[1:2,3]", 4, {{A, 0, 7, 2}, {P, 1, 2, 1}, {P, 3, 4, 0}, {P, 5, 6, 0}}},
        {"two values after one colon", "{\"a\":1 2}", 4, {{O, 0, 9, 1}, {S, 2, 3, 2}, {P, 5, 6, 0}, {P, 7, 8, 0}}},
        {"member after a nested object",
         R"({"a":{"b":1},"c":[2]})",
         8,
         {{O, 0, 21, 2},
          {S, 2, 3, 1},
          {O, 5, 12, 1},
          {S, 7, 8, 1},
          {P, 10, 11, 0},
          {S, 14, 15, 1},
          {A, 17, 20, 1},
          {P, 18, 19, 0}}},
        {"containers at the top level", "{} []", 2, {{O, 0, 2, 0}, {A, 3, 5, 0}}},
        // no room
        {"one value more than the slots", "[1,2]", -1, {}, 3, 2},
        {"no slot for a string", "[\"a\"]", -1, {}, 1, 1},
        {"no slot for a container", "[[", -1, {}, 1, 1},
        {"no slots at all", "1", -1, {}, 0, 0},
        {"exactly as many tokens as slots", "[1,2]", 3, {{A, 0, 5, 2}, {P, 1, 2, 0}, {P, 3, 4, 0}}, 5, 3},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.text, c.capacity);
        EXPECT_EQ(p.result, c.result) << c.name;
        // A failed parse may still have taken slots, so its partial tokens are not compared with
        // the empty list in the table.
        if (c.result >= 0) {
            EXPECT_EQ(p.tokens, c.tokens) << c.name;
        }
        if (c.position != -1) {
            EXPECT_EQ(p.state.position, static_cast<uint32_t>(c.position)) << c.name;
        }
    }
}

TEST(Tokenizer, LengthBoundsTheScan)
{
    // Only "[1," is visible, so the array stays open. Likewise the number below ends at offset 2
    // although a digit follows, and the string loses its closing quote.
    Parsed cut = parse("[1,2]", 16, 3);
    EXPECT_EQ(cut.result, -3);
    Parsed number = parse("123", 16, 2);
    EXPECT_EQ(number.result, 1);
    EXPECT_EQ(number.tokens, (std::vector<Tok>{{P, 0, 2, 0}}));
    Parsed string = parse("\"ab\"", 16, 3);
    EXPECT_EQ(string.result, -3);
}

TEST(Tokenizer, CountingMode)
{
    // Without slots there are no stored containers to match brackets against, so "]]" counts as
    // zero tokens. Invalid characters and unfinished strings are still reported.
    struct {
        std::string text;
        int result;
        int position;
    } cases[] = {
        {"[1,2]", 3, 5},
        {"]]", 0, 2},             // no bracket matching
        {"[", 1, 1},              // nor a test for open containers
        {"{a:b} \"s\" 7", 5, 11}, // everything else as with slots
        {"\"abc", -3, 0},
        {"[\"\\q\"]", -2, 1},
        {"[a\x01]", -2, 1},
        {bytes("[1]\0[2", 6), 2, 3},
    };
    for (const auto &c : cases) {
        uint32_t position = 0;
        EXPECT_EQ(count_only(c.text, &position), c.result) << c.text;
        EXPECT_EQ(position, static_cast<uint32_t>(c.position)) << c.text;
    }
    // Counting and storing agree on texts the tokenizer accepts.
    for (const char *text : {R"({"a":[1,true],"b":"x"})", "1 2 3", "[,]", "{\"a\"}"})
        EXPECT_EQ(count_only(text), parse(text).result) << text;
}

namespace {

// A well-formed text nested `depth` levels deep, objects and arrays in
// turn, each level with a member before and after the nested one:
// {"a":1,"k":[1,{"a":1,"k":...,"z":1},1],"z":1}
std::string nested(int depth)
{
    // The innermost object has one member, and expect_matching recognises it by exactly this text.
    if (depth == 0)
        return "{\"a\":1}";
    std::string inner = nested(depth - 1);
    // Odd depths give arrays and even ones objects, so depth 1 is [1,{"a":1},1]. Either way the
    // container has three children, which expect_matching relies on.
    return depth % 2 ? "[1," + inner + ",1]" : "{\"a\":1,\"k\":" + inner + ",\"z\":1}";
}

// Checks every container against the bracket that matches it in the text.
void expect_matching(const std::string &text, const std::vector<Tok> &tokens)
{
    // open is a stack of the brackets not yet closed. close maps the offset of an opening bracket
    // to that of its partner and holds -1 elsewhere.
    std::vector<int> open, close(text.size(), -1);
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A plain toggle is enough because nested() writes no escaped quotes.
        if (c == '"')
            in_string = !in_string;
        else if (!in_string && (c == '{' || c == '['))
            open.push_back(static_cast<int>(i));
        else if (!in_string && (c == '}' || c == ']')) {
            // Needs a balanced text: with nothing open, back() would be undefined.
            close[static_cast<size_t>(open.back())] = static_cast<int>(i);
            open.pop_back();
        }
    }
    for (const Tok &t : tokens) {
        if (t.type != O && t.type != A)
            continue;
        ASSERT_EQ(t.end, close[static_cast<size_t>(t.start)] + 1) << "container at " << t.start;
        // Every other object from nested() has a comma where this one has its closing brace, so
        // seven characters tell them apart.
        bool innermost = text.compare(static_cast<size_t>(t.start), 7, "{\"a\":1}") == 0;
        EXPECT_EQ(t.child_count, innermost ? 1 : 3) << "container at " << t.start;
    }
}

} // namespace

TEST(Tokenizer, DeepNestingMatchesEveryBracket)
{
    // Depth 200 needs 903 tokens: 100 arrays adding 3 each, 100 objects adding 6 each, and 3 for
    // the innermost object. That fits the 4096 slots.
    for (int depth : {1, 10, 63, 64, 65, 200}) {
        std::string text = nested(depth);
        Parsed p = parse(text, 4096);
        ASSERT_GT(p.result, 0) << depth;
        EXPECT_EQ(p.result, count_only(text)) << depth;
        expect_matching(text, p.tokens);
        for (size_t i = 0; i < p.tokens.size(); ++i) {
            if (p.tokens[i].type == S) { // every quoted text here is a key holding one value
                EXPECT_EQ(p.tokens[i].child_count, 1) << depth << " token " << i;
            }
        }
    }
    // A wrong closing bracket deep down is still found.
    std::string text(100, '[');
    text += "}";
    EXPECT_EQ(parse(text, 4096).result, -2);
    // With 99 closing brackets the outermost array stays open, giving -3. With 101 the last one
    // has nothing to close, giving -2.
    EXPECT_EQ(parse(std::string(100, '[') + std::string(99, ']'), 4096).result, -3);
    EXPECT_EQ(parse(std::string(100, '[') + std::string(101, ']'), 4096).result, -2);
}

TEST(Tokenizer, LaterCallContinues)
{
    const std::string text = R"([[1,[2]],{"a":3}])";
    std::vector<json_token_t> slots(64);
    json_tokenizer_t state;
    init(&state);
    // The first call sees only "[[1,[2" and stops with containers open.
    EXPECT_EQ(parse_raw(&state, text, 6, slots.data(), 64), -3);
    // The cut falls just after a whole number. A number that reaches the length counts as
    // complete, so a cut between two digits would split it into two tokens.
    EXPECT_EQ(state.position, 6u);
    EXPECT_EQ(state.next_token, 5u);
    // An end of -1 marks a container that is still open.
    EXPECT_EQ(slots[0].end, -1);
    // The second call goes on from there and counts the earlier tokens.
    EXPECT_EQ(parse_raw(&state, text, text.size(), slots.data(), 64), 8);
    std::vector<Tok> got;
    for (uint32_t i = 0; i < state.next_token; ++i)
        got.push_back({slots[i].type, slots[i].start, slots[i].end, slots[i].child_count});
    std::vector<Tok> want = {{A, 0, 17, 2}, {A, 1, 8, 2},  {P, 2, 3, 0},   {A, 4, 7, 1},
                             {P, 5, 6, 0},  {O, 9, 16, 1}, {S, 11, 12, 1}, {P, 14, 15, 0}};
    // The containers opened in the first call get their ends and remaining children in the second,
    // which works because state, slots and text are the same.
    EXPECT_EQ(got, want);
}

TEST(Tokenizer, OffsetsStopAtTheLargestInt)
{
    // A text longer than 2^31 - 1 bytes is read as if it ended there, so
    // that no offset overflows a token's int. Rather than 2 GiB of memory,
    // the state starts near that offset over a short buffer placed there.
    const std::string bytes = "123456";
    // The six digits take up the offsets from INT32_MAX - 3 on, so only "123" lies below the
    // limit.
    const uint32_t from = INT32_MAX - 3;
    // Computed on integers because moving a pointer outside its array is undefined. Only offsets
    // from `from` onwards lead to real memory, so the scan must not look further back.
    const char *text = reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(bytes.data()) - from);
    std::vector<json_token_t> slots(4);
    // Set by hand, as init would put the position back to 0.
    json_tokenizer_t state{from, 0, -1};
    // parse_raw takes a std::string, which cannot carry this shifted pointer.
    static auto parse = TK_SYM(jsmn_parse);
    // The length covers all six digits. It is added as size_t because the sum would overflow an
    // int.
    EXPECT_EQ(parse(&state, text, size_t{INT32_MAX} + 3, slots.data(), 4), 1);
    EXPECT_EQ(slots[0].type, P);
    EXPECT_EQ(slots[0].start, INT32_MAX - 3);
    EXPECT_EQ(slots[0].end, INT32_MAX);
    EXPECT_EQ(state.position, static_cast<uint32_t>(INT32_MAX));
}

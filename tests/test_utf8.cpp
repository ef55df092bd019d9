// Strict UTF-8 checked piece by piece: the toolkit's utf8_check against the
// rules of RFC 3629, whole, byte by byte and split at every point, and the
// std entry utf8_check that scripts feed their pieces to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "utf8.h"
#include "ws_frames.h"

namespace {

using ws_frames::utf8_encode;

// A state that is neither accepted nor rejected means the bytes so far end inside a character.
// That is a fine end for one piece but not for a whole text, so it needs a third verdict beside
// valid and invalid.
enum class verdict { valid, invalid, unfinished };

// gtest calls this to word a failed comparison of verdicts. It is found by argument-dependent
// lookup, so it has to stay in the same namespace as the enum.
std::ostream &operator<<(std::ostream &os, verdict v)
{
    return os << (v == verdict::valid ? "valid" : v == verdict::invalid ? "invalid" : "unfinished");
}

// Everything outside the two named states counts as unfinished, including numbers that are no
// state at all. Tests of unknown states therefore compare the raw number instead of going through
// here.
verdict of(unsigned state)
{
    return state == UTF8_ACCEPT ? verdict::valid : state == UTF8_REJECT ? verdict::invalid : verdict::unfinished;
}

// Takes the state left by the previous piece and returns the one to hand to the next; a new text
// starts at UTF8_ACCEPT. The length comes from the view, so NUL bytes are checked like the others.
unsigned check(unsigned state, std::string_view s)
{
    // Static, so the symbol is looked up on the first call only. The exhaustive test below comes
    // through here more than 16 million times.
    static auto *utf8_check_ = TK_SYM(utf8_check);
    return utf8_check_(state, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

struct Case {
    const char *name;
    // Holds its own length, so a text may contain a NUL; the U+0000 row passes the length 3
    // because a bare literal would end at the NUL. Some literals are split in two because a hex
    // escape takes in every hex digit after it: \xC2 followed directly by A would be read as one
    // escape.
    std::string text;
    // The verdict after the whole text, starting from UTF8_ACCEPT.
    verdict expected;
};

// RFC 3629, section 3 and 4: the table of well-formed sequences, and what
// falls outside it.
const std::vector<Case> cases = {
    {"empty", "", verdict::valid},
    {"ASCII", "hello, world", verdict::valid},
    {"U+0000", std::string("a\0b", 3), verdict::valid},
    {"U+007F", "\x7F", verdict::valid},
    {"U+0080, the least of two bytes", "\xC2\x80", verdict::valid},
    {"U+07FF", "\xDF\xBF", verdict::valid},
    {"U+0800, the least of three bytes", "\xE0\xA0\x80", verdict::valid},
    {"U+D7FF, below the surrogates", "\xED\x9F\xBF", verdict::valid},
    {"U+E000, above the surrogates", "\xEE\x80\x80", verdict::valid},
    {"U+FFFD", "\xEF\xBF\xBD", verdict::valid},
    {"noncharacters U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", verdict::valid},
    {"U+10000, the least of four bytes", "\xF0\x90\x80\x80", verdict::valid},
    {"U+10FFFF, the greatest", "\xF4\x8F\xBF\xBF", verdict::valid},
    {"kosme", "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5", verdict::valid},
    {"mixed",
     "a\xC3\xA9"
     "b\xE2\x82\xAC"
     "c\xF0\x9F\x98\x80"
     "d",
     verdict::valid},
    // Overlong forms.
    {"overlong U+0000 in two bytes", "\xC0\x80", verdict::invalid},
    {"overlong '/' in two bytes", "\xC0\xAF", verdict::invalid},
    {"overlong U+007F in two bytes", "\xC1\xBF", verdict::invalid},
    {"overlong U+0000 in three bytes", "\xE0\x80\x80", verdict::invalid},
    {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", verdict::invalid},
    {"overlong U+0000 in four bytes", "\xF0\x80\x80\x80", verdict::invalid},
    {"overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", verdict::invalid},
    // Surrogates, alone and paired.
    {"U+D800", "\xED\xA0\x80", verdict::invalid},
    {"U+DBFF", "\xED\xAF\xBF", verdict::invalid},
    {"U+DC00", "\xED\xB0\x80", verdict::invalid},
    {"U+DFFF", "\xED\xBF\xBF", verdict::invalid},
    {"paired surrogates U+D800 U+DC00", "\xED\xA0\x80\xED\xB0\x80", verdict::invalid},
    {"surrogate after valid text", "kosme \xED\xA0\x80", verdict::invalid},
    // Beyond U+10FFFF.
    {"U+110000", "\xF4\x90\x80\x80", verdict::invalid},
    {"F5 lead", "\xF5\x80\x80\x80", verdict::invalid},
    {"F7 BF BF BF", "\xF7\xBF\xBF\xBF", verdict::invalid},
    {"five-byte form", "\xF8\x88\x80\x80\x80", verdict::invalid},
    {"six-byte form", "\xFC\x84\x80\x80\x80\x80", verdict::invalid},
    {"FE", "\xFE", verdict::invalid},
    {"FF", "\xFF", verdict::invalid},
    // Continuation bytes out of place, leads without them.
    {"lone 80", "\x80", verdict::invalid},
    {"lone BF after ASCII", "abc\xBF", verdict::invalid},
    {"continuation after a whole character", "\xC3\xA9\xA9", verdict::invalid},
    {"two-byte lead before ASCII",
     "\xC2"
     "A",
     verdict::invalid},
    {"three-byte lead, one continuation, ASCII",
     "\xE1\x80"
     "A",
     verdict::invalid},
    {"four-byte lead before another lead", "\xF0\x90\xC2\x80", verdict::invalid},
    {"lead before a lead", "\xC2\xC2\x80", verdict::invalid},
    // Truncated at the end: a piece may stop there, a text may not.
    {"cut after a two-byte lead", "ab\xC2", verdict::unfinished},
    {"cut after E0 A0", "\xE0\xA0", verdict::unfinished},
    {"cut after ED 9F", "\xED\x9F", verdict::unfinished},
    {"cut after F0 90 80", "\xF0\x90\x80", verdict::unfinished},
    {"cut after F4 8F", "\xF4\x8F", verdict::unfinished},
    {"cut after E1", "x\xE1", verdict::unfinished},
};

} // namespace

TEST(Utf8Check, RulesOfRfc3629)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(of(check(UTF8_ACCEPT, c.text)), c.expected);
        // The reference answers only yes or no, so an unfinished text has to be a no here. Running
        // it over the table also backs its use as the yardstick in ShortInputsAgainstTheReference.
        EXPECT_EQ(ws_frames::utf8_valid(c.text), c.expected == verdict::valid) << "the reference disagrees";
    }
}

// Fed in two pieces split at every point, and byte by byte: the state
// carries a split character, and an invalid byte is seen where it stands.
TEST(Utf8Check, PiecesGiveTheVerdictOfTheWhole)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The bound is inclusive: at 0 the first piece is empty and at size() the second one is.
        // An empty piece must hand back the state it was given, or the cut-off cases would lose
        // their unfinished verdict.
        for (size_t at = 0; at <= c.text.size(); ++at) {
            unsigned first = check(UTF8_ACCEPT, c.text.substr(0, at));
            EXPECT_EQ(of(check(first, c.text.substr(at))), c.expected) << "split at " << at;
            // No prefix of a valid or unfinished text may be refused. For F4 90 80 80 the lead
            // alone may still go on, and a refusal is due once 90 has been seen.
            if (first == UTF8_REJECT) {
                EXPECT_EQ(c.expected, verdict::invalid) << "refused before the wrong byte, at " << at;
            }
        }
        unsigned state = UTF8_ACCEPT;
        for (char b : c.text)
            state = check(state, std::string_view(&b, 1));
        EXPECT_EQ(of(state), c.expected);
    }
}

// Every code point: the scalar values pass, the surrogates fail, and what
// is left unfinished by one byte less is continued by that byte.
TEST(Utf8Check, EveryCodePoint)
{
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates must come back encoded like their neighbours, U+D800 as ED A0 80, for the
        // checker to have something to refuse.
        std::string s = utf8_encode(cp);
        bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        unsigned whole = check(UTF8_ACCEPT, s);
        // A plain comparison with a break reports the first wrong code point and stops, where an
        // EXPECT in the loop could print over a million failures.
        if (whole != (surrogate ? UTF8_REJECT : UTF8_ACCEPT)) {
            ADD_FAILURE() << "U+" << std::hex << cp;
            break;
        }
        // One-byte characters have no shorter head to try. For U+20AC the head E2 82 must be
        // unfinished, and AC fed with that state must end in UTF8_ACCEPT.
        if (!surrogate && s.size() > 1) {
            unsigned head = check(UTF8_ACCEPT, s.substr(0, s.size() - 1));
            if (of(head) != verdict::unfinished || check(head, s.substr(s.size() - 1)) != UTF8_ACCEPT) {
                ADD_FAILURE() << "U+" << std::hex << cp << " split before its last byte";
                break;
            }
        }
    }
}

// All inputs of one to three bytes, and four-byte ones over every first
// and second byte, against the decoding reference.
TEST(Utf8Check, ShortInputsAgainstTheReference)
{
    // Compares only whether the input is a complete valid text, so rejected and unfinished both
    // count as no, as they do for the reference. A false return makes the loops below give up
    // after the first difference.
    auto same = [](const std::string &s) {
        bool ours = check(UTF8_ACCEPT, s) == UTF8_ACCEPT;
        if (ours != ws_frames::utf8_valid(s)) {
            std::string hex;
            // Unsigned, so that a byte such as E2 is printed as 226 and not as -30 where char is
            // signed.
            for (unsigned char b : s)
                hex += " " + std::to_string(b);
            ADD_FAILURE() << "bytes" << hex << ": ours " << ours;
            return false;
        }
        return true;
    };
    // One string is refilled for all 16,777,216 three-byte inputs, which saves building a new one
    // each time.
    std::string s(3, '\0');
    for (int a = 0; a < 256; ++a) {
        if (!same(std::string(1, static_cast<char>(a))))
            return;
        for (int b = 0; b < 256; ++b) {
            // Braces make a string of these two bytes. In parentheses the first would be taken as
            // a count and the second as the byte to repeat.
            if (!same(std::string{static_cast<char>(a), static_cast<char>(b)}))
                return;
            for (int c = 0; c < 256; ++c) {
                s[0] = static_cast<char>(a), s[1] = static_cast<char>(b), s[2] = static_cast<char>(c);
                if (!same(s))
                    return;
            }
        }
    }
    // Third and fourth bytes come from this list only, since all 256 values for both would mean
    // 268 million inputs instead of 409,600. 7F and 80, and BF and C0, stand on either side of the
    // two ends of the continuation range.
    const int tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0xBF, 0xC0, 0xF4, 0xFF};
    for (int a = 0xF0; a < 0x100; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c : tails)
                for (int d : tails)
                    if (!same(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                          static_cast<char>(d)}))
                        return;
}

// Eight ASCII bytes are passed at a time: a wrong byte or a character at
// any place around such a run is still seen.
TEST(Utf8Check, AroundTheAsciiRuns)
{
    // Forty bytes are five runs of eight, so each offset within a run comes up five times.
    for (size_t at = 0; at < 40; ++at) {
        SCOPED_TRACE(at);
        std::string text(40, 'a');
        text[at] = '\x80';
        EXPECT_EQ(check(UTF8_ACCEPT, text), UTF8_REJECT);
        // At 5 the character fills bytes 5 to 7 and ends with the first run; at 6 it takes bytes 6
        // to 8 and crosses into the next.
        std::string euro = std::string(at, 'a') + "\xE2\x82\xAC" + std::string(40 - at, 'b');
        EXPECT_EQ(check(UTF8_ACCEPT, euro), UTF8_ACCEPT);
        EXPECT_EQ(of(check(UTF8_ACCEPT, std::string(at, 'a') + "\xE2\x82")), verdict::unfinished);
    }
}

TEST(Utf8Check, RejectionStaysAndUnknownStatesAreRejected)
{
    EXPECT_EQ(check(UTF8_REJECT, "valid"), UTF8_REJECT);
    // An empty piece must not clear a rejection.
    EXPECT_EQ(check(UTF8_REJECT, ""), UTF8_REJECT);
    EXPECT_EQ(check(UTF8_REJECT + 1, "a"), UTF8_REJECT);
    // The state is checked even when there are no bytes to read.
    EXPECT_EQ(check(~0u, ""), UTF8_REJECT);
    EXPECT_EQ(check(UTF8_ACCEPT, "\xFF"
                                 "abc"),
              UTF8_REJECT);
    // With length 0 the pointer must not be read, so null is allowed.
    EXPECT_EQ(TK_SYM(utf8_check)(UTF8_ACCEPT, nullptr, 0), UTF8_ACCEPT);
}

// The std entry: ok and the state, from piece to piece.
TEST(Utf8Check, TheStdEntry)
{
    harness::Plugin &plugin = harness::Plugin::get();
    struct ScriptCase {
        // The doubled backslashes leave the escapes for Lua to decode, so the script source itself
        // stays plain ASCII.
        const char *script;
        const char *printed;
    };
    // The first result is false only after a rejection: 'ab\xE2\x82' gives true with a state other
    // than 0, and '\xAC!' fed with that state gives true and 0. A script that wants a whole text
    // must therefore also see 0 after its last piece. A rejection prints as 8.0.
    const std::vector<ScriptCase> script_cases = {
        {"print(std.utf8_check('hello'))", "true\t0.0\n"},
        {"print(std.utf8_check(''))", "true\t0.0\n"},
        {"print(std.utf8_check('a\\0b'))", "true\t0.0\n"},
        {"print(std.utf8_check('\\xED\\xA0\\x80'))", "false\t8.0\n"},
        {"print(utf8.len('\\xED\\xA0\\x80') ~= nil, std.utf8_check('\\xED\\xA0\\x80'))", "true\tfalse\t8.0\n"},
        {"local ok, s = std.utf8_check('ab\\xE2\\x82'); print(ok, s ~= 0, std.utf8_check('\\xAC!', s))",
         "true\ttrue\ttrue\t0.0\n"},
        {"local _, s = std.utf8_check('\\xE2'); print(std.utf8_check('A', s))", "false\t8.0\n"},
        {"local s = 0; for b in ('\\xF0\\x9F\\x98\\x80'):gmatch('.') do _, s = std.utf8_check(b, s) end print(s)",
         "0.0\n"},
        {"local _, s = std.utf8_check('\\xFF'); print(std.utf8_check('fine', s))", "false\t8.0\n"},
        {"print(std.utf8_check(42))", "true\t0.0\n"},
        {"print(std.utf8_check('x', 3.0))", "false\t8.0\n"},
    };
    for (const ScriptCase &c : script_cases) {
        SCOPED_TRACE(c.script);
        harness::Result r = plugin.run(std::string("local std = modules.std()\n") + c.script + "\n");
        EXPECT_EQ(r.log, c.printed);
    }
    // Bad arguments raise a Lua error instead of returning false. The state 8 may be passed back
    // in, as the '\xFF' script above does, while 9, -1 and 1.5 are refused.
    for (const char *bad : {"std.utf8_check()", "std.utf8_check({})", "std.utf8_check('a', 9)",
                            "std.utf8_check('a', -1)", "std.utf8_check('a', 1.5)", "std.utf8_check('a', 'x')"}) {
        SCOPED_TRACE(bad);
        harness::Result r = plugin.run(std::string("local std = modules.std()\n") + bad + "\nprint('not reached')\n");
        // This is part of Lua's own wording, "bad argument #1 to 'utf8_check'", so the error must
        // name the function the script called.
        EXPECT_NE(r.log.find("to 'utf8_check'"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("not reached"), std::string::npos);
    }
}

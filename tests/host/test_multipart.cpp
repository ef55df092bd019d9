// The streaming multipart parser, fed whole, split at every position and
// byte by byte, on well-formed and broken bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multipart.h"

namespace {

using tarn::MultipartParser;
using Error = MultipartParser::Error;

// What the parser reported for one part. `ended` stays false when the body breaks off or fails
// before the part's end.
struct Part {
    tarn::PartHead head;
    std::string data;
    bool ended = false;
};

// Records every part; optionally fails on the nth data call.
struct Recorder : tarn::PartSink {
    std::vector<Part> parts;
    size_t bytes = 0;
    // Turned off for bodies too large to keep; `bytes` still counts everything that arrives.
    bool keep_data = true;
    bool part_begin(const tarn::PartHead &head) override
    {
        parts.push_back({head, {}, false});
        return true;
    }
    // A part's contents may come in any number of pieces, so they are appended. An empty piece is
    // an error, which means that an empty part gets no data call at all.
    bool part_data(const char *data, size_t size) override
    {
        EXPECT_FALSE(parts.empty());
        EXPECT_GT(size, 0u);
        if (keep_data)
            parts.back().data.append(data, size);
        bytes += size;
        return true;
    }
    bool part_end() override
    {
        parts.back().ended = true;
        return true;
    }
};

// The bare boundary, without the two dashes that precede it in a body. The entries of `tricky`
// spell it out, so a change here must be made there too.
const std::string boundary = "XyZ-boundary";

// The last CR LF belongs to the delimiter that follows, not to the value, so a part made this way
// must be followed by another part or by closing().
std::string text_part(const std::string &name, const std::string &value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string file_part(const std::string &name, const std::string &filename, const std::string &data)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

std::string closing() { return "--" + boundary + "--\r\n"; }

// Contents that look like the delimiter in part or in whole.
const std::vector<std::string> tricky = {
    "",
    "plain",
    "\r",
    "\r\n",
    "\r\n-",
    "\r\n--",
    "\r\n--XyZ-boundar",
    "--XyZ-boundary", // no CR LF before it: not a delimiter
    "\r\r\n--XyZ-bound\r\n",
    "ends with CR\r",
    std::string("nul\0byte\r\n\0", 12),
    "\n--XyZ-boundary",
};

// A name and a number. (GCC 12 sees a false overlap in "f" + to_string(i).)
std::string numbered(const char *prefix, size_t i)
{
    std::string s = prefix;
    s.append(std::to_string(i));
    return s;
}

// Entries with an odd index become file parts and the others text parts, and expect_tricky_parts
// relies on this. Entry 7 puts the boundary text straight after the head's blank line, whose CR LF
// must not count as the start of a delimiter. The epilogue holds a delimiter too, which must not
// open another part.
std::string tricky_body()
{
    std::string body = "preamble to ignore\r\n";
    for (size_t i = 0; i < tricky.size(); ++i)
        body +=
            i % 2 ? file_part(numbered("f", i), numbered("n", i), tricky[i]) : text_part(numbered("t", i), tricky[i]);
    return body + closing() + "epilogue\r\n--XyZ-boundary\r\n";
}

// A failed ASSERT in here leaves only this function, so the tests that call it in a loop check
// HasFailure() to stop at the first bad split.
void expect_tricky_parts(const Recorder &r)
{
    ASSERT_EQ(r.parts.size(), tricky.size());
    for (size_t i = 0; i < tricky.size(); ++i) {
        EXPECT_EQ(r.parts[i].data, tricky[i]) << "part " << i;
        EXPECT_TRUE(r.parts[i].ended);
        EXPECT_EQ(r.parts[i].head.has_filename, i % 2 == 1);
        EXPECT_EQ(r.parts[i].head.name, numbered(i % 2 ? "f" : "t", i));
    }
}

// `cuts` are offsets from the start of the body, in rising order. Cuts at 3 and 10 in a body of 20
// bytes feed 3, 7 and 10 bytes. Equal cuts, or one at either end, feed an empty piece, which must
// be accepted.
Recorder parse_in_pieces(const std::string &body, const std::vector<size_t> &cuts, bool *finished)
{
    Recorder r;
    MultipartParser p(boundary, r);
    size_t from = 0;
    for (size_t cut : cuts) {
        EXPECT_TRUE(p.feed(body.data() + from, cut - from));
        from = cut;
    }
    EXPECT_TRUE(p.feed(body.data() + from, body.size() - from));
    *finished = p.finish();
    return r;
}

TEST(HostMultipart, WholeBodyGivesEveryPartExactly)
{
    bool finished = false;
    Recorder r = parse_in_pieces(tricky_body(), {}, &finished);
    EXPECT_TRUE(finished);
    expect_tricky_parts(r);
    // Part 1 is a file part with a type of its own. Part 0 has no Content-Type, and its type must
    // stay empty rather than get a default.
    EXPECT_EQ(r.parts[1].head.filename, "n1");
    EXPECT_EQ(r.parts[1].head.type, "application/octet-stream");
    EXPECT_EQ(r.parts[0].head.type, "");
}

TEST(HostMultipart, SplitAtEveryPositionGivesTheSameParts)
{
    const std::string body = tricky_body();
    // Runs up to and including the body's size, so that an empty first piece and an empty last
    // piece are both tried.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        bool finished = false;
        Recorder r = parse_in_pieces(body, {cut}, &finished);
        ASSERT_TRUE(finished) << "cut at " << cut;
        expect_tricky_parts(r);
        if (HasFailure())
            FAIL() << "cut at " << cut;
    }
}

TEST(HostMultipart, ThreeWaySplitsAroundEveryDelimiter)
{
    const std::string body = tricky_body();
    // A delimiter with its leading CR LF is 16 bytes here, so with steps of 7 the first cut falls
    // inside each one at least twice. The middle piece is 0 to 39 bytes long: it can lie within a
    // delimiter or reach across it.
    for (size_t a = 0; a < body.size(); a += 7)
        for (size_t b = a; b < std::min(body.size(), a + 40); ++b) {
            bool finished = false;
            Recorder r = parse_in_pieces(body, {a, b}, &finished);
            ASSERT_TRUE(finished) << a << "," << b;
            expect_tricky_parts(r);
            if (HasFailure())
                FAIL() << "cuts at " << a << ", " << b;
        }
}

TEST(HostMultipart, ByteAtATime)
{
    const std::string body = tricky_body();
    Recorder r;
    MultipartParser p(boundary, r);
    // Each call passes the address of the loop variable, which the next byte overwrites. The
    // parser therefore has to copy whatever it holds back while a delimiter is only partly seen.
    for (char c : body)
        ASSERT_TRUE(p.feed(&c, 1));
    EXPECT_TRUE(p.finish());
    expect_tricky_parts(r);
}

TEST(HostMultipart, BodyStartingWithCrLfAndPaddedDelimiters)
{
    // Covers the looser forms that must be accepted: a CR LF before the first delimiter, spaces
    // and tabs after one, a name without quotes, header names and parameters in any case, and a
    // body that stops right after the closing dashes.
    std::string body = "\r\n--" + boundary + " \t\r\nContent-Disposition: form-data; name=a\r\n\r\none\r\n--" +
                       boundary + "\r\ncontent-disposition: FORM-DATA; NAME=\"b\"\r\n\r\ntwo\r\n--" + boundary + "--";
    bool finished = false;
    Recorder r = parse_in_pieces(body, {}, &finished);
    EXPECT_TRUE(finished);
    ASSERT_EQ(r.parts.size(), 2u);
    EXPECT_EQ(r.parts[0].head.name, "a");
    EXPECT_EQ(r.parts[0].data, "one");
    EXPECT_EQ(r.parts[1].head.name, "b");
    EXPECT_EQ(r.parts[1].data, "two");
}

TEST(HostMultipart, MissingClosingDelimiterIsIncomplete)
{
    const std::string whole = text_part("a", "1") + file_part("f", "x", "data") + closing();
    // Every truncation before the closing "--" leaves the body incomplete.
    const size_t closing_dashes = whole.size() - 2; // "\r\n" after "--"
    // The longest prefix tried ends after the first of the two closing dashes. Feeding a cut body
    // still succeeds; only finish() can tell that nothing more will come, and it reports the body
    // as incomplete.
    for (size_t n = 0; n < closing_dashes; ++n) {
        Recorder r;
        MultipartParser p(boundary, r);
        ASSERT_TRUE(p.feed(whole.data(), n)) << n;
        EXPECT_FALSE(p.finish()) << n;
        EXPECT_EQ(p.error(), Error::incomplete) << n;
    }
    // The same body with one byte more, up to the second dash, is complete: the CR LF after it is
    // not required.
    Recorder r;
    MultipartParser p(boundary, r);
    ASSERT_TRUE(p.feed(whole.data(), closing_dashes));
    EXPECT_TRUE(p.finish());
}

TEST(HostMultipart, HugePartStreamsWithoutHoldingIt)
{
    Recorder r;
    // Keeps the test itself from storing the 64 MiB, which the recorder only counts.
    r.keep_data = false;
    MultipartParser p(boundary, r);
    std::string start = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"big\"; filename=\"big\"\r\n\r\n";
    ASSERT_TRUE(p.feed(start.data(), start.size()));
    std::string chunk(64 * 1024, 'a');
    // Every CR could begin a delimiter, so the parser has to give up a match and go on again and
    // again.
    for (size_t i = 0; i < chunk.size(); i += 61)
        chunk[i] = '\r';        // many false starts
    const size_t chunks = 1024; // 64 MiB
    // At most 16 bytes may be held back after each chunk: the 12 of the boundary and 4 for CR LF
    // and the two dashes. After the first chunk of 65536 bytes, at least 65520 must have reached
    // the sink.
    for (size_t i = 0; i < chunks; ++i) {
        ASSERT_TRUE(p.feed(chunk.data(), chunk.size()));
        // All but a possible delimiter start has been handed on already.
        ASSERT_GE(r.bytes + boundary.size() + 4, (i + 1) * chunk.size());
    }
    // The CR LF in front belongs to the delimiter, so the byte count must come to exactly 1024 *
    // 65536.
    std::string end = "\r\n" + closing();
    ASSERT_TRUE(p.feed(end.data(), end.size()));
    EXPECT_TRUE(p.finish());
    EXPECT_EQ(r.bytes, chunks * chunk.size());
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_TRUE(r.parts[0].ended);
}

TEST(HostMultipart, ManyPartsUpToTheLimit)
{
    // Tries the limit itself and one part more. The part over the limit must be refused before the
    // sink hears of it, so the recorder then holds exactly max_parts.
    for (size_t count : {MultipartParser::max_parts, MultipartParser::max_parts + 1}) {
        std::string body;
        for (size_t i = 0; i < count; ++i)
            body += text_part(numbered("p", i), std::to_string(i));
        body += closing();
        Recorder r;
        MultipartParser p(boundary, r);
        bool fed = p.feed(body.data(), body.size());
        if (count == MultipartParser::max_parts) {
            EXPECT_TRUE(fed);
            EXPECT_TRUE(p.finish());
            ASSERT_EQ(r.parts.size(), count);
            EXPECT_EQ(r.parts[999].data, "999");
        } else {
            EXPECT_FALSE(fed);
            EXPECT_EQ(p.error(), Error::too_many_parts);
            EXPECT_EQ(r.parts.size(), MultipartParser::max_parts);
        }
    }
}

TEST(HostMultipart, BadHeadsAndDelimitersAreRefused)
{
    // Opens a part; the cases that use it fail in the head that follows. The last four cases write
    // the delimiter themselves, because there it is the delimiter line that is broken.
    const std::string d = "--" + boundary + "\r\n";
    struct Case {
        const char *what;
        std::string body;
        Error error;
    } cases[] = {
        {"no disposition", d + "Content-Type: text/plain\r\n\r\nx\r\n" + closing(), Error::bad_headers},
        {"not form-data", d + "Content-Disposition: attachment; name=a\r\n\r\nx\r\n" + closing(), Error::bad_headers},
        {"no name", d + "Content-Disposition: form-data; filename=a\r\n\r\nx\r\n" + closing(), Error::bad_headers},
        {"line without colon", d + "Content-Disposition: form-data; name=a\r\nbroken\r\n\r\nx\r\n", Error::bad_headers},
        {"empty header name", d + ": value\r\nContent-Disposition: form-data; name=a\r\n\r\n", Error::bad_headers},
        {"unclosed quote", d + "Content-Disposition: form-data; name=\"a\r\n\r\nx\r\n" + closing(), Error::bad_headers},
        {"two dispositions",
         d + "Content-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=b\r\n\r\n",
         Error::bad_headers},
        {"folded line", d + "Content-Disposition: form-data;\r\n name=a\r\n\r\n", Error::bad_headers},
        {"head too large", d + "Content-Disposition: form-data; name=a\r\nX: " + std::string(9000, 'v') + "\r\n\r\n",
         Error::bad_headers},
        {"text after delimiter", "--" + boundary + "X\r\n", Error::bad_delimiter},
        {"single dash", "--" + boundary + "-x", Error::bad_delimiter},
        {"CR without LF", "--" + boundary + "\rX", Error::bad_delimiter},
        {"junk after padding", "--" + boundary + "  x\r\n", Error::bad_delimiter},
    };
    for (const Case &c : cases) {
        // Each body is fed once whole and once byte by byte, since the error must not depend on
        // how the input is split.
        for (size_t piece : {c.body.size(), size_t(1)}) {
            Recorder r;
            MultipartParser p(boundary, r);
            bool ok = true;
            for (size_t i = 0; i < c.body.size() && ok; i += piece)
                ok = p.feed(c.body.data() + i, std::min(piece, c.body.size() - i));
            // A body may be refused while it is fed or only at its end, so finish() is asked only
            // if every feed succeeded. Either way error() must name the expected cause.
            EXPECT_FALSE(ok && p.finish()) << c.what;
            EXPECT_EQ(p.error(), c.error) << c.what;
            // A failed parser stays failed.
            EXPECT_FALSE(p.feed("x", 1)) << c.what;
        }
    }
}

TEST(HostMultipart, BoundaryMustBeUsable)
{
    Recorder r;
    // The limit is 70 characters, so 71 is refused, as are an empty boundary and one with a CR or
    // LF in it. The error is set by the constructor, before any input, and feeding such a parser
    // fails.
    for (std::string b : {std::string(), std::string(71, 'b'), std::string("a\rb"), std::string("a\nb")}) {
        MultipartParser p(b, r);
        EXPECT_EQ(p.error(), Error::bad_boundary) << b.size();
        EXPECT_FALSE(p.feed("x", 1));
    }
    MultipartParser p(std::string(70, 'b'), r);
    EXPECT_EQ(p.error(), Error::none);
}

TEST(HostMultipart, SinkFailureStopsTheParse)
{
    // Only the data call refuses. The part still begins as usual, so the failure comes in the
    // middle of a part and must make feed() return false.
    struct Refuser : Recorder {
        bool part_data(const char *, size_t) override { return false; }
    } r;
    std::string body = file_part("f", "x", "data") + closing();
    MultipartParser p(boundary, r);
    EXPECT_FALSE(p.feed(body.data(), body.size()));
    EXPECT_EQ(p.error(), Error::sink_failed);
}

TEST(HostMultipart, BoundaryFromContentType)
{
    // The media type and the parameter name match in any case. Quotes are removed from the value
    // and may enclose spaces and semicolons, but an unclosed quote is refused. `boundary` is
    // compared only where `ok` is true.
    struct Case {
        const char *type;
        bool ok;
        const char *boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", true, "abc"},
        {"Multipart/Form-Data;boundary=\"a b;c\"", true, "a b;c"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=x-y", true, "x-y"},
        {"multipart/form-data", false, ""},
        {"multipart/mixed; boundary=abc", false, ""},
        {"multipart/form-data; boundary=\"abc", false, ""},
    };
    for (const Case &c : cases) {
        std::string b;
        EXPECT_EQ(tarn::multipart_boundary(c.type, b), c.ok) << c.type;
        if (c.ok) {
            EXPECT_EQ(b, c.boundary) << c.type;
        }
    }
}

TEST(HostMultipart, DispositionParameters)
{
    // `has_filename` tells an empty filename from a missing one: browsers send an empty one for a
    // file field left blank. Within quotes a backslash escapes a quote, while in the value without
    // quotes the backslashes of C:\dir\f.txt stay. A name may be empty, and the parameters may
    // come in either order.
    struct Case {
        const char *value;
        bool ok;
        const char *name;
        bool has_filename;
        const char *filename;
    } cases[] = {
        {"form-data; name=\"a\"", true, "a", false, ""},
        {"form-data; name=\"a\"; filename=\"\"", true, "a", true, ""},
        {"form-data; name=\"a;b\"; filename=\"c \\\"q\\\".txt\"", true, "a;b", true, "c \"q\".txt"},
        {"form-data;name=plain;filename=C:\\dir\\f.txt", true, "plain", true, "C:\\dir\\f.txt"},
        {"form-data; filename=\"f\"; name=\"late\"", true, "late", true, "f"},
        {"form-data; name=\"\"", true, "", false, ""},
        {"inline; name=a", false, "", false, ""},
    };
    for (const Case &c : cases) {
        tarn::PartHead h;
        EXPECT_EQ(tarn::parse_disposition(c.value, h), c.ok) << c.value;
        if (!c.ok)
            continue;
        EXPECT_EQ(h.name, c.name) << c.value;
        EXPECT_EQ(h.has_filename, c.has_filename) << c.value;
        EXPECT_EQ(h.filename, c.filename) << c.value;
    }
}

} // namespace

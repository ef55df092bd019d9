// The host's request reader (http_parser for the head, the checks around
// it, the body framed by the reader) against http_parser alone collecting
// the same texts from the same bytes: what the checks and the reader's own
// chunk decoding cost a request.
#include <http_parser.h>

#include <string>
#include <vector>

#include "bench.h"
#include "http.h"
#include "request.h"

namespace bench {
namespace {

const std::string browser_get = "GET /lua/notes?page=3 HTTP/1.1\r\n"
                                "Host: 127.0.0.1:8080\r\n"
                                "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                "Chrome/120.0.0.0 Safari/537.36\r\n"
                                "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                                "Accept-Language: en-US,en;q=0.9\r\n"
                                "Accept-Encoding: gzip, deflate, br\r\n"
                                "Connection: keep-alive\r\n"
                                "Referer: http://127.0.0.1:8080/\r\n"
                                "Sec-Fetch-Site: same-origin\r\n"
                                "Sec-Fetch-Mode: navigate\r\n"
                                "Cookie: visits=4; sid=abcdef0123456789\r\n"
                                "\r\n";

std::string chunked_post()
{
    std::string s = "POST /lua/json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n";
    // The size line is hexadecimal: "100" announces 256 bytes, so it has to change together with
    // the length of the string beside it. Four rounds give a body of 1024 bytes.
    for (int i = 0; i < 4; ++i)
        s += "100\r\n" + std::string(256, 'j') + "\r\n";
    // The zero-sized chunk and the empty line after it end the body; without them neither side
    // would get to done, and both would report an error.
    return s + "0\r\n\r\n";
}

// The reader as a worker runs it: the Request reused, the body kept.
void run_reader(benchmark::State &st, const std::string &raw)
{
    tarn::Limits limits;
    tarn::Request r;
    std::string folder = "/tmp";
    for (auto _ : st) {
        r.clear();
        tarn::RequestReader reader(limits, r);
        size_t used = 0, at = 0;
        // When feed stops at the end of the head, used tells how many bytes it took. Adding that
        // to at lets the second feed begin with the first body byte, once start_body has been
        // called.
        tarn::RequestReader::Step step = reader.feed(raw.data(), raw.size(), used);
        at += used;
        if (step == tarn::RequestReader::Step::head && reader.start_body(true, folder))
            step = reader.feed(raw.data() + at, raw.size() - at, used);
        // This also catches a start_body that returned false, since step is then still head.
        // SkipWithError does not leave the function by itself, hence the return.
        if (step != tarn::RequestReader::Step::done) {
            st.SkipWithError("the request was not read");
            return;
        }
        benchmark::DoNotOptimize(r.body.data());
    }
}

// http_parser alone, its callbacks collecting the target, the header
// fields and the body into reused texts.
struct Collected {
    std::string target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool in_value = false, done = false;
};

void run_parser(benchmark::State &st, const std::string &raw)
{
    http_parser_settings s;
    http_parser_settings_init(&s);
    // The settings take plain function pointers, so the lambdas capture nothing and reach the
    // Collected through p->data. A text may arrive in several pieces, hence append; a result other
    // than 0 would stop the parser with an error.
    s.on_url = [](http_parser *p, const char *at, size_t n) {
        static_cast<Collected *>(p->data)->target.append(at, n);
        return 0;
    };
    s.on_header_field = [](http_parser *p, const char *at, size_t n) {
        auto *c = static_cast<Collected *>(p->data);
        // For the pieces "Ho", "st", a value and then "Accept", the first opens a pair because the
        // list is empty, "st" extends that name, and "Accept" opens a second pair because the
        // value set in_value.
        if (c->in_value || c->headers.empty())
            c->headers.emplace_back();
        c->in_value = false;
        c->headers.back().first.append(at, n);
        return 0;
    };
    s.on_header_value = [](http_parser *p, const char *at, size_t n) {
        auto *c = static_cast<Collected *>(p->data);
        c->in_value = true;
        c->headers.back().second.append(at, n);
        return 0;
    };
    s.on_body = [](http_parser *p, const char *at, size_t n) {
        static_cast<Collected *>(p->data)->body.append(at, n);
        return 0;
    };
    s.on_message_complete = [](http_parser *p) {
        static_cast<Collected *>(p->data)->done = true;
        return 0;
    };
    Collected c;
    for (auto _ : st) {
        c.target.clear();
        c.body.clear();
        c.headers.clear();
        c.in_value = c.done = false;
        // A parser carries its state from one execute to the next, so each request gets a new one.
        // data must point at c before execute, since the callbacks dereference it.
        http_parser p;
        http_parser_init(&p, HTTP_REQUEST);
        p.data = &c;
        http_parser_execute(&p, &s, raw.data(), raw.size());
        if (!c.done) {
            st.SkipWithError("http_parser did not complete the request");
            return;
        }
        benchmark::DoNotOptimize(c.body.data());
    }
}

} // namespace

void register_reader()
{
    static const std::string post = chunked_post();
    const struct {
        const char *row;
        const std::string &raw;
    } rows[] = {
        {"request reading, browser GET (12 headers)", browser_get},
        {"request reading, chunked POST (4 x 256 B)", post},
    };
    for (const auto &r : rows) {
        // The benchmarks run from main after this function has returned. raw is bound to the
        // static or namespace string itself, so the captured reference stays valid when rows is
        // gone.
        const std::string &raw = r.raw;
        pair_side(r.row, true, "RequestReader", [&raw](benchmark::State &st) {
            run_reader(st, raw);
        })->Unit(benchmark::kNanosecond);
        pair_side(r.row, false, "http_parser alone, collecting the same texts", [&raw](benchmark::State &st) {
            run_parser(st, raw);
        })->Unit(benchmark::kNanosecond);
    }
}

} // namespace bench

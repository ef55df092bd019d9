// Statement texts and connection strings for PostgreSQL, without libpq:
// the translation of `?` parameters and the masking of passwords.
#include <algorithm>
#include <string>

#include "db-postgres-internal.h"
#include "support/ascii.h"

namespace tk::db::pg {
namespace {

constexpr std::string_view several_statements = "one statement at a time: the text goes on after the first";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// What PostgreSQL's lexer takes into a word: letters, digits, '_', '$' and
// every byte of a multibyte character.
bool word_byte(char c) { return tk::is_alnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80; }

// The first and the later bytes of a dollar quote's tag (no '$' in it).
bool tag_start(char c)
{
    return (tk::is_alnum(c) && !tk::is_digit(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool tag_byte(char c) { return tag_start(c) || tk::is_digit(c); }

constexpr size_t npos = std::string_view::npos;

// The end (one past the closing quote) of the quoted text opening at
// `at`, where a doubled quote stands for itself and, with `backslash`, a
// backslash escapes the byte after it; npos when it is not closed.
size_t quoted_end(std::string_view s, size_t at, char quote, bool backslash)
{
    for (size_t j = at + 1; j < s.size(); ++j) {
        if (backslash && s[j] == '\\') {
            ++j;
        } else if (s[j] == quote) {
            if (j + 1 < s.size() && s[j + 1] == quote)
                ++j;
            else
                return j + 1;
        }
    }
    return npos;
}

// The end of the /* comment opening at `at`; PostgreSQL's comments nest.
size_t comment_end(std::string_view s, size_t at)
{
    int depth = 0;
    for (size_t j = at; j + 1 < s.size(); ++j) {
        if (s[j] == '/' && s[j + 1] == '*') {
            ++depth;
            ++j;
        } else if (s[j] == '*' && s[j + 1] == '/') {
            ++j;
            if (--depth == 0)
                return j + 1;
        }
    }
    return npos;
}

bool refuse(std::string &error, std::string_view why)
{
    error.assign(why);
    return false;
}

std::string percent_decoded(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && tk::hex_value(s[i + 1]) >= 0 && tk::hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(tk::hex_value(s[i + 1]) * 16 + tk::hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void add_secret(std::vector<std::string> &out, std::string_view raw)
{
    if (raw.empty())
        return;
    out.emplace_back(raw);
    std::string decoded = percent_decoded(raw);
    if (!decoded.empty() && decoded != raw)
        out.push_back(std::move(decoded));
}

// The value of every `password = value` pair of the keyword form, quoted
// ('...' with backslash escapes) or up to the next blank.
void keyword_secrets(std::string_view s, std::vector<std::string> &out)
{
    constexpr std::string_view key = "password";
    for (size_t at = s.find(key); at != npos; at = s.find(key, at + 1)) {
        size_t j = at + key.size();
        while (j < s.size() && blank(s[j]))
            ++j;
        if (j >= s.size() || s[j] != '=')
            continue;
        ++j;
        while (j < s.size() && blank(s[j]))
            ++j;
        if (j < s.size() && s[j] == '\'') {
            std::string value;
            size_t k = j + 1;
            for (; k < s.size() && s[k] != '\''; ++k) {
                if (s[k] == '\\' && k + 1 < s.size())
                    ++k;
                value += s[k];
            }
            add_secret(out, s.substr(j + 1, k - j - 1));
            add_secret(out, value);
        } else {
            size_t k = j;
            while (k < s.size() && !blank(s[k]))
                ++k;
            add_secret(out, s.substr(j, k - j));
        }
    }
}

// The password of a URI's user information, read both ways libpq might
// (up to the first and up to the last '@' before the path), and of its
// `password=` query parameters.
void uri_secrets(std::string_view s, size_t scheme_end, std::vector<std::string> &out)
{
    size_t start = scheme_end + 3;
    size_t end = s.find('/', start);
    std::string_view authority = s.substr(start, end == npos ? npos : end - start);
    size_t colon = authority.find(':');
    for (size_t at : {authority.find('@'), authority.rfind('@')})
        if (at != npos && colon != npos && colon < at)
            add_secret(out, authority.substr(colon + 1, at - colon - 1));
    size_t query = s.find('?', start);
    if (query == npos)
        return;
    std::string_view rest = s.substr(query + 1);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        if (pair.starts_with("password="))
            add_secret(out, pair.substr(9));
        rest = amp == npos ? std::string_view() : rest.substr(amp + 1);
    }
}

} // namespace

bool translate(std::string_view sql, std::string &out, int &count, std::string &error)
{
    out.clear();
    count = 0;
    if (sql.find('\0') != npos)
        return refuse(error, "SQL text holds a zero byte");
    out.reserve(sql.size() + 8);
    bool ended = false; // a ';' was met: only blanks and comments may follow
    bool seen = false;  // something other than blanks and comments
    const size_t n = sql.size();
    for (size_t i = 0; i < n;) {
        const char c = sql[i];
        const char next = i + 1 < n ? sql[i + 1] : '\0';
        if (blank(c)) {
            out += c;
            ++i;
            continue;
        }
        if (c == '-' && next == '-') {
            size_t e = sql.find('\n', i);
            e = e == npos ? n : e;
            out.append(sql.substr(i, e - i));
            i = e;
            continue;
        }
        if (c == '/' && next == '*') {
            size_t e = comment_end(sql, i);
            if (e == npos)
                return refuse(error, "unterminated /* comment");
            out.append(sql.substr(i, e - i));
            i = e;
            continue;
        }
        if (ended)
            return refuse(error, several_statements);
        seen = true;
        size_t e = npos;
        switch (c) {
        case ';':
            ended = true;
            out += c;
            ++i;
            continue;
        case '\'': {
            // E'...' (not the end of a longer word) takes backslash escapes.
            bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !word_byte(sql[i - 2]));
            e = quoted_end(sql, i, '\'', escapes);
            if (e == npos)
                return refuse(error, "unterminated quoted string");
            break;
        }
        case '"':
            e = quoted_end(sql, i, '"', false);
            if (e == npos)
                return refuse(error, "unterminated quoted identifier");
            break;
        case '$': {
            if (i > 0 && word_byte(sql[i - 1])) { // inside a word: a$b is one identifier
                e = i + 1;
                break;
            }
            if (tk::is_digit(next))
                return refuse(error, "write parameters as ?, not $N");
            size_t j = i + 1;
            if (j < n && tag_start(sql[j]))
                while (j < n && tag_byte(sql[j]))
                    ++j;
            if (j >= n || sql[j] != '$') {
                e = i + 1;
                break;
            }
            std::string_view tag = sql.substr(i, j + 1 - i);
            size_t close = sql.find(tag, j + 1);
            if (close == npos)
                return refuse(error, "unterminated dollar-quoted string");
            e = close + tag.size();
            break;
        }
        case '?':
            if (next == '?') {
                out += '?';
                i += 2;
                continue;
            }
            if (tk::is_digit(next))
                return refuse(error, "numbered parameters ?N are not taken: write ?");
            ++count;
            if (!out.empty() && word_byte(out.back()))
                out += ' ';
            out += '$';
            out += std::to_string(count);
            if (word_byte(next))
                out += ' ';
            ++i;
            continue;
        default:
            e = i + 1;
            break;
        }
        out.append(sql.substr(i, e - i));
        i = e;
    }
    if (!seen)
        return refuse(error, "no SQL statement");
    return true;
}

std::vector<std::string> secrets_of(std::string_view conninfo)
{
    // Read as a URI when it looks like one at all, as libpq reads it when it
    // begins with its scheme.
    std::vector<std::string> out;
    size_t at = conninfo.find("://");
    if (at == npos)
        keyword_secrets(conninfo, out);
    else
        uri_secrets(conninfo, at, out);
    return out;
}

std::string mask(std::string_view text, const std::vector<std::string> &secrets)
{
    std::vector<const std::string *> order;
    for (const std::string &s : secrets)
        if (!s.empty())
            order.push_back(&s);
    std::sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->size() > b->size(); });
    std::string out(text);
    for (const std::string *s : order)
        for (size_t at = out.find(*s); at != npos; at = out.find(*s, at + 3))
            out.replace(at, s->size(), "***");
    return out;
}

std::string masked(std::string_view conninfo) { return mask(conninfo, secrets_of(conninfo)); }

} // namespace tk::db::pg

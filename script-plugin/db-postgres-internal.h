// The texts that PostgreSQL behind the handles needs, apart from libpq so
// that they are tested on their own: the `?` parameters of a statement
// turned into PostgreSQL's numbered ones, and connection strings with
// their passwords masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tk::db::pg {

// Rewrites one statement for PostgreSQL: each `?` outside quoted text
// becomes $1, $2, ... in order (with a space where it would join a word),
// and `??` a literal `?` (jsonb's `?`, `?|` and `?&` operators). Quoted text
// is copied as it stands: '...' with '' inside, E'...' with backslash
// escapes, "..." identifiers, $tag$...$tag$ dollar quotes, -- and nested
// /* */ comments. Refused with `error` set: a text holding a zero byte,
// nothing but blanks and comments, more than one statement (anything but
// blanks and comments after a `;`), `$N` or `?N` parameters (write `?`), and
// unterminated quoted text or comments. `count` is the number of `?`.
bool translate(std::string_view sql, std::string &out, int &count, std::string &error);

// The passwords that a connection string (a postgresql:// or postgres://
// URI, or keyword=value pairs) holds, as written and percent-decoded,
// found without libpq, so also in a text that libpq refuses. Empty ones
// are left out.
std::vector<std::string> secrets_of(std::string_view conninfo);

// `text` with every occurrence of each secret replaced by ***, longest
// secret first.
std::string mask(std::string_view text, const std::vector<std::string> &secrets);

// A connection string fit to be shown: mask(conninfo, secrets_of(conninfo)).
std::string masked(std::string_view conninfo);

} // namespace tk::db::pg

// The statement texts and connection strings of PostgreSQL handles, on
// their own: `?` turned into $N outside quoted text, and passwords masked.
#include <gtest/gtest.h>

#include <string>

#include "db-postgres-internal.h"

namespace pg = tk::db::pg;

namespace {

struct translation {
    const char *sql;
    const char *out; // null: refused, with `error`
    int count;
    const char *error;
};

} // namespace

TEST(PgText, QuestionMarksOutsideQuotedTextBecomeNumbered)
{
    const translation cases[] = {
        {"SELECT ?", "SELECT $1", 1, nullptr},
        {"INSERT INTO t VALUES (?, ?,?)", "INSERT INTO t VALUES ($1, $2,$3)", 3, nullptr},
        {"SELECT 1", "SELECT 1", 0, nullptr},
        // Joined to a word, $N would lex as part of it.
        {"SELECT x FROM t WHERE id=?AND y=?", "SELECT x FROM t WHERE id=$1 AND y=$2", 2, nullptr},
        {"SELECT a?", "SELECT a $1", 1, nullptr},
        // Quoted texts and identifiers keep their ? as they are.
        {"SELECT '?', ?", "SELECT '?', $1", 1, nullptr},
        {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1, nullptr},
        {"SELECT \"a?\"\"b\" FROM t WHERE x = ?", "SELECT \"a?\"\"b\" FROM t WHERE x = $1", 1, nullptr},
        // E'' strings take backslash escapes: \' does not end them.
        {"SELECT E'\\' ?', ?", "SELECT E'\\' ?', $1", 1, nullptr},
        {"SELECT e'\\\\', ?", "SELECT e'\\\\', $1", 1, nullptr},
        // A plain string ends at the quote after a backslash.
        {"SELECT '\\', ?", "SELECT '\\', $1", 1, nullptr},
        // Dollar quotes, with and without a tag; a tag ends only its own.
        {"SELECT $$ ? $$, ?", "SELECT $$ ? $$, $1", 1, nullptr},
        {"SELECT $f$ ? $$ ? $f$, ?", "SELECT $f$ ? $$ ? $f$, $1", 1, nullptr},
        {"CREATE FUNCTION f() RETURNS int AS $body$ SELECT '?' $body$ LANGUAGE sql",
         "CREATE FUNCTION f() RETURNS int AS $body$ SELECT '?' $body$ LANGUAGE sql", 0, nullptr},
        // $ inside a word is part of an identifier, not a quote.
        {"SELECT a$b$ FROM t WHERE c = ?", "SELECT a$b$ FROM t WHERE c = $1", 1, nullptr},
        // Comments, the block ones nested.
        {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2, nullptr},
        {"SELECT /* ? /* ? */ ? */ ?", "SELECT /* ? /* ? */ ? */ $1", 1, nullptr},
        // ?? is jsonb's ? operator, and ??| and ??& its other two.
        {"SELECT j ?? 'a', j ??| ?, j ??& ?", "SELECT j ? 'a', j ?| $1, j ?& $2", 2, nullptr},
        {"SELECT '?\?'", "SELECT '?\?'", 0, nullptr},
        // One statement, a ; and comments after it allowed.
        {"SELECT ?;", "SELECT $1;", 1, nullptr},
        {"SELECT 1; -- done\n /* really */ ", "SELECT 1; -- done\n /* really */ ", 0, nullptr},
        {"SELECT ';'", "SELECT ';'", 0, nullptr},
        {"SELECT 1; SELECT 2", nullptr, 0, "one statement at a time: the text goes on after the first"},
        {"SELECT 1;;", nullptr, 0, "one statement at a time: the text goes on after the first"},
        {"", nullptr, 0, "no SQL statement"},
        {"  -- nothing\n /* at all */", nullptr, 0, "no SQL statement"},
        {"SELECT $1", nullptr, 0, "write parameters as ?, not $N"},
        {"SELECT ?1", nullptr, 0, "numbered parameters ?N are not taken: write ?"},
        {"SELECT 'open", nullptr, 0, "unterminated quoted string"},
        {"SELECT E'\\'", nullptr, 0, "unterminated quoted string"},
        {"SELECT \"open", nullptr, 0, "unterminated quoted identifier"},
        {"SELECT $q$ open $Q$", nullptr, 0, "unterminated dollar-quoted string"},
        {"SELECT 1 /* /* */", nullptr, 0, "unterminated /* comment"},
    };
    for (const translation &c : cases) {
        std::string out, error;
        int count = -1;
        bool ok = pg::translate(c.sql, out, count, error);
        if (c.out) {
            EXPECT_TRUE(ok) << c.sql << ": " << error;
            EXPECT_EQ(out, c.out) << c.sql;
            EXPECT_EQ(count, c.count) << c.sql;
        } else {
            EXPECT_FALSE(ok) << c.sql << " -> " << out;
            EXPECT_EQ(error, c.error) << c.sql;
        }
    }
    std::string out, error;
    int count;
    EXPECT_FALSE(pg::translate(std::string_view("SELECT 1\0; DROP TABLE t", 23), out, count, error));
    EXPECT_EQ(error, "SQL text holds a zero byte");
    // Multibyte characters are word bytes: no space is needed after them.
    EXPECT_TRUE(pg::translate("SELECT caf\xC3\xA9 FROM t WHERE x=?", out, count, error));
    EXPECT_EQ(out, "SELECT caf\xC3\xA9 FROM t WHERE x=$1");
}

TEST(PgText, PasswordsAreMasked)
{
    const struct {
        const char *conninfo;
        const char *shown;
    } cases[] = {
        {"postgresql://ann:s3cret@db.example/app", "postgresql://ann:***@db.example/app"},
        {"postgres://ann:s3%40cret@db/app?sslmode=require", "postgres://ann:***@db/app?sslmode=require"},
        {"postgresql:///app?host=/run/pg&password=s3cret&user=ann",
         "postgresql:///app?host=/run/pg&password=***&user=ann"},
        {"postgresql://ann@db/app", "postgresql://ann@db/app"},
        {"host=db password=s3cret dbname=app", "host=db password=*** dbname=app"},
        {"host=db password = 's3 \\'cret' dbname=app", "host=db password = '***' dbname=app"},
        {"postgresql://ann:pa@ss@db/app", "postgresql://ann:***@db/app"}, // libpq reads the password "pa"
        // libpq refuses these, and its message quotes them.
        {"pg://ann:s3cret@db", "pg://ann:***@db"},
        {"postgresql://ann:s3cret@[::1/app", "postgresql://ann:***@[::1/app"},
        {"host=db password='s3cret", "host=db password='***"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pg::masked(c.conninfo), c.shown) << c.conninfo;
    // A message that quotes a part of the text: both forms of the password go.
    auto secrets = pg::secrets_of("postgresql://ann:s3%zzcret%41@db/app");
    EXPECT_EQ(pg::mask("invalid percent-encoded token: \"s3%zzcret%41\" (s3%zzcretA)", secrets),
              "invalid percent-encoded token: \"***\" (***)");
    EXPECT_TRUE(pg::secrets_of("host=db user=ann").empty());
    EXPECT_TRUE(pg::secrets_of("postgresql://ann:@db/app").empty());
}

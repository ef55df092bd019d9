// The SQLite helper driven through the built plugin: composed statements,
// selects into records, updates, deletes, table tests and the openers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "dbhelper.h"
#include "harness.h"
#include "plugin.h"

using harness::capture_stdout;

namespace {

// Holds one pointer per helper function, looked up in the plugin through TK_SYM. Taking each type
// with decltype from the declaration in the header means that a changed signature breaks the calls
// below at compile time instead of calling through a stale type.
struct Api {
    decltype(&::database) database = TK_SYM(database);
    decltype(&::dbclose) dbclose = TK_SYM(dbclose);
    decltype(&::dbquery) dbquery = TK_SYM(dbquery);
    decltype(&::__field) field = TK_SYM(__field);
    decltype(&::__record) record = TK_SYM(__record);
    decltype(&::add_field) add_field = TK_SYM(add_field);
    decltype(&::add_record) add_record = TK_SYM(add_record);
    decltype(&::value_of) value_of = TK_SYM(value_of);
    decltype(&::free_records) free_records = TK_SYM(free_records);
    decltype(&::__name_list) name_list = TK_SYM(__name_list);
    decltype(&::__value_list) value_list = TK_SYM(__value_list);
    decltype(&::__name_value_list) name_value_list = TK_SYM(__name_value_list);
    decltype(&::dbinsert) dbinsert = TK_SYM(dbinsert);
    decltype(&::dbselect) dbselect = TK_SYM(dbselect);
    decltype(&::dball) dball = TK_SYM(dball);
    decltype(&::hastable) hastable = TK_SYM(hastable);
    decltype(&::dbupdate) dbupdate = TK_SYM(dbupdate);
    decltype(&::dbdelete) dbdelete = TK_SYM(dbdelete);
    decltype(&::__getdb) getdb_named = TK_SYM(__getdb);
    decltype(&::getdb) getdb = TK_SYM(getdb);
};

// The function-local static puts off the lookups until a test first asks for them, and they then
// run once for the whole process.
const Api &api()
{
    static Api a;
    return a;
}

// A field list built by a caller; released field by field.
struct Fields {
    // Starts as null, not as the result of field(), so these lists have no empty end field and the
    // composers see only the named pairs.
    db_field_t *head = nullptr;
    // add_field gets the address of head because it puts the new field in front: adding a and then
    // b leaves head at b. Expected texts therefore show the pairs in reverse. A Fields object must
    // not be copied, since both copies would release the same list.
    Fields(std::initializer_list<std::pair<const char *, const char *>> adds)
    {
        for (const auto &[n, v] : adds)
            api().add_field(&head, n, v);
    }
    // Reads next before the node is freed. Name, value and node are three separate heap blocks,
    // each released with free.
    ~Fields()
    {
        while (head) {
            db_field_t *next = head->next;
            free(head->name);
            free(head->value);
            free(head);
            head = next;
        }
    }
};

// The log with every line number replaced by N.
std::string without_lines(const std::string &log)
{
    // Assertions on log text would otherwise break whenever a line moves in the helper's source:
    // "dbhelper.cpp:120: Cannot" becomes "dbhelper.cpp:N: Cannot".
    return std::regex_replace(log, std::regex("^([a-z-]+\\.cpp):[0-9]+: "), "$1:N: ");
}

// Takes ownership of a string returned by a composer: copies it, then frees it. Null becomes
// "<null>", so a missing result fails the comparison and is told apart from an empty string.
std::string take(char *text)
{
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}

// A row as "name=value" pairs in list order; the empty end field as "<end>".
std::string row(const db_field_t *f)
{
    // A field without a name but with a value prints as "?", which no expected row contains, so a
    // malformed end field fails the comparison.
    std::string out;
    for (; f; f = f->next)
        out += f->name ? std::string(f->name) + "=" + f->value + ";" : std::string(f->value ? "?" : "<end>");
    return out;
}

// Follows next and ignores count, so the rows seen here are independent of the counters, which the
// tests check separately.
std::vector<std::string> rows(const db_record_t *r)
{
    std::vector<std::string> out;
    for (; r; r = r->next)
        out.push_back(r->fields ? row(r->fields) : "<placeholder>");
    return out;
}

// Gives each test its own connection to a fresh t.db in its own temporary folder, so tables made
// by one test cannot be seen by another. TearDown closes the connection before the dir member is
// destroyed.
class DbHelper : public ::testing::Test {
protected:
    harness::TempDir dir;
    sqlite3 *c = nullptr;
    void SetUp() override
    {
        // If opening fails, the assertion skips the test body, but TearDown still runs and passes
        // null to dbclose, which has to accept it.
        c = api().database(dir.file("t.db").c_str());
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override { api().dbclose(c); }
    // A failed ASSERT returns from this helper only; the calling test is marked as failed and goes
    // on.
    void sql(const char *text) { ASSERT_EQ(api().dbquery(c, text, nullptr), 1) << text; }
    // The rows are copied into strings before the records are released, so the result holds no
    // pointers into freed memory.
    std::vector<std::string> select_all(const char *table)
    {
        db_record_t *r = api().dball(c, table);
        auto out = rows(r);
        api().free_records(r);
        return out;
    }
};

} // namespace

// The three composers must agree on order, because names and values are joined separately and
// paired by position in an INSERT. Each quote inside a value is doubled and the value is then
// wrapped in quotes: a value of two quotes gives four, plus the outer pair, six in all.
TEST(DbHelperLists, ComposersJoinInListOrderAndQuoteValues)
{
    Fields one{{"a", "1"}};
    Fields two{{"a", "O'Brien"}, {"b", "''"}};
    // An empty list must give an empty string, not null, which take would turn into "<null>".
    Fields none{};
    struct Case {
        const Fields &f;
        const char *names, *values, *pairs;
    } cases[] = {
        {one, "a", "'1'", "a='1'"},
        {two, "b,a", "'''''','O''Brien'", "b='''''',a='O''Brien'"},
        {none, "", "", ""},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(take(api().name_list(k.f.head)), k.names);
        EXPECT_EQ(take(api().value_list(k.f.head)), k.values);
        EXPECT_EQ(take(api().name_value_list(k.f.head)), k.pairs);
    }
}

// A new record list is one placeholder with null fields. The first add_record fills it instead of
// appending, so four additions give four rows and not five.
TEST(DbHelperLists, RecordsReplaceThePlaceholderAndCount)
{
    db_record_t *records = api().record();
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records->fields, nullptr);
    EXPECT_EQ(records->count, 0);
    EXPECT_EQ(records->next, nullptr);
    const char *names[] = {"w", "x", "y", "z"};
    for (const char *n : names) {
        // field() gives the empty end field. add_field then moves f to the new head, which leaves
        // the empty field last and explains the "<end>" in each expected row.
        db_field_t *f = api().field();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->name, nullptr);
        api().add_field(&f, n, "v");
        api().add_record(&records, f);
    }
    EXPECT_EQ(rows(records), (std::vector<std::string>{"w=v;<end>", "x=v;<end>", "y=v;<end>", "z=v;<end>"}));
    std::vector<int> counts;
    for (db_record_t *r = records; r; r = r->next)
        counts.push_back(r->count);
    // Each count is the number of records after it, except for the last, which holds 1 and not 0.
    // With four records that is 3, 2, 1, 1, so a loop should follow next and not rely on count.
    EXPECT_EQ(counts, (std::vector<int>{3, 2, 1, 1}));
    api().free_records(records);
    api().free_records(nullptr);
}

// Every statement names a table that does not exist, so the log line exposes the exact SQL that
// was composed, including order, quoting and the spacing after DELETE. Failure is -1 for an
// insert, whose normal result is a rowid, and 0 for the others.
TEST_F(DbHelper, FailedStatementsLogTheirExactText)
{
    Fields f{{"a", "1"}, {"b", "it's"}};
    struct Case {
        std::function<int()> run;
        int result;
        std::string line;
    } cases[] = {
        {[&] { return api().dbinsert(c, "missing", f.head); }, -1,
         "Cannot query : 'INSERT INTO missing (b,a) VALUES ('it''s','1')' [no such table: missing]"},
        {[&] { return api().dbupdate(c, "missing", f.head, "id=%d AND n='%s'", 7, "x"); }, 0,
         "Cannot query : 'UPDATE missing SET b='it''s',a='1' WHERE (id=7 AND n='x')' [no such table: missing]"},
        {[&] { return api().dbdelete(c, "missing", "id>%d", 3); }, 0,
         "Cannot query : 'DELETE  FROM missing WHERE (id>3)' [no such table: missing]"},
        {[&] { return api().dbquery(c, "NOT SQL", nullptr); }, 0,
         "Cannot query : 'NOT SQL' [near \"NOT\": syntax error]"},
        {[&] {
             // A failed select still returns a list that has to be released: the lone placeholder,
             // just as for no matching rows. Only the log tells the two apart.
             db_record_t *r = api().dbselect(c, "missing", "name='%s'", "a");
             int lone = r && !r->fields && r->count == 0 && !r->next;
             api().free_records(r);
             return lone;
         },
         1, "Can not select:SELECT * FROM missing WHERE (name='a') [no such table: missing]"},
        {[&] { return api().hastable(c, "x"); }, 0, ""},
    };
    for (const auto &k : cases) {
        int result = 0;
        // The result is stored from inside the captured call, so the return value and the log come
        // from the same run. An empty expected line means that nothing at all may be printed, as
        // for hastable on an absent table.
        std::string log = without_lines(capture_stdout([&] { result = k.run(); }));
        EXPECT_EQ(result, k.result) << k.line;
        EXPECT_EQ(log, k.line.empty() ? "" : "dbhelper.cpp:N: " + k.line + "\n") << log;
    }
    // A failed statement leaves the connection usable.
    sql("CREATE TABLE t (x)");
    EXPECT_EQ(select_all("t"), std::vector<std::string>{"<placeholder>"});
}

// Covers the way from field lists to stored rows and back, with values that would break careless
// quoting or formatting.
TEST_F(DbHelper, InsertSelectRoundTrip)
{
    sql("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, note TEXT)");
    // The percent sign would be misread if the finished statement went through a printf-style
    // format again, and the single quotes would end the SQL literal if they were not doubled.
    Fields obrien{{"name", "O'Brien"}, {"note", "50% 'quoted' \"x\""}};
    // Leaves note out, so the column is NULL, while third stores an empty text. Both read back as
    // "note=", so a caller cannot tell them apart.
    Fields plain{{"name", "b"}};
    Fields third{{"name", "c"}, {"note", ""}};
    std::string log = capture_stdout([&] {
        // The id column is an INTEGER PRIMARY KEY, which SQLite makes an alias of the rowid, so
        // the returned numbers 1, 2 and 3 are also the ids.
        EXPECT_EQ(api().dbinsert(c, "people", obrien.head), 1);
        EXPECT_EQ(api().dbinsert(c, "people", plain.head), 2);
        EXPECT_EQ(api().dbinsert(c, "people", third.head), 3);
    });
    EXPECT_EQ(log, "");

    // Last column first, NULL as the empty text, the empty end field last.
    EXPECT_EQ(select_all("people"), (std::vector<std::string>{
                                        "note=50% 'quoted' \"x\";name=O'Brien;id=1;<end>",
                                        "note=;name=b;id=2;<end>",
                                        "note=;name=c;id=3;<end>",
                                    }));
    db_record_t *r = api().dball(c, "people");
    std::vector<int> counts;
    for (db_record_t *p = r; p; p = p->next)
        counts.push_back(p->count);
    EXPECT_EQ(counts, (std::vector<int>{2, 1, 1}));
    EXPECT_STREQ(api().value_of(r->fields, "name"), "O'Brien");
    // An unknown name gives null, and names are matched with case, although SQLite itself ignores
    // case in column names.
    EXPECT_EQ(api().value_of(r->fields, "nope"), nullptr);
    EXPECT_EQ(api().value_of(r->fields, "Name"), nullptr);
    api().free_records(r);

    // Conditions are printf-style; a selection matching nothing is the lone
    // placeholder.
    r = api().dbselect(c, "people", "name=%s OR id=%d", "'O''Brien'", 3);
    EXPECT_EQ(rows(r),
              (std::vector<std::string>{"note=50% 'quoted' \"x\";name=O'Brien;id=1;<end>", "note=;name=c;id=3;<end>"}));
    api().free_records(r);
    r = api().dbselect(c, "people", "id=%d", 99);
    EXPECT_EQ(rows(r), std::vector<std::string>{"<placeholder>"});
    EXPECT_EQ(r->count, 0);
    api().free_records(r);
}

// The returned pointer is not null even when there are no rows, so callers have to look at fields
// to detect an empty result.
TEST_F(DbHelper, EmptyTableGivesTheLonePlaceholder)
{
    sql("CREATE TABLE t (x)");
    db_record_t *r = api().dball(c, "t");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fields, nullptr);
    EXPECT_EQ(r->count, 0);
    EXPECT_EQ(r->next, nullptr);
    api().free_records(r);
}

// The join yields one row with two columns called x. Fields are listed with the last column first,
// so a search from the head meets 'right' before 'left'.
TEST_F(DbHelper, ValueOfATwiceNamedColumnIsTheRightHandOne)
{
    // One dbquery call runs several statements separated by semicolons.
    sql("CREATE TABLE a (x); CREATE TABLE b (x); INSERT INTO a VALUES ('left'); INSERT INTO b VALUES ('right')");
    db_record_t *r = api().dbselect(c, "a, b", "1=1");
    EXPECT_STREQ(api().value_of(r->fields, "x"), "right");
    api().free_records(r);
}

TEST_F(DbHelper, UpdateAndDelete)
{
    sql("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b); INSERT INTO t VALUES (1, 'a1', 'b1'), (2, 'a2', 'b2')");
    Fields change{{"a", "new a"}, {"b", "it's b"}};
    // The condition limits the change to id 2; the first row must come back untouched.
    EXPECT_EQ(api().dbupdate(c, "t", change.head, "id=%d", 2), 1);
    EXPECT_EQ(select_all("t"), (std::vector<std::string>{"b=b1;a=a1;id=1;<end>", "b=it's b;a=new a;id=2;<end>"}));
    EXPECT_EQ(api().dbdelete(c, "t", "a='%s'", "a1"), 1);
    EXPECT_EQ(select_all("t"), std::vector<std::string>{"b=it's b;a=new a;id=2;<end>"});
    // A condition that matches nothing still runs successfully.
    EXPECT_EQ(api().dbdelete(c, "t", "id=%d", 5), 1);
}

TEST_F(DbHelper, InsertGivesTheRowidCutTo32Bits)
{
    sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
    // The result keeps the low 32 bits, read as signed: 2147483648 is 0x80000000 and becomes
    // INT32_MIN, and 4294967297 is 2^32 + 1 and becomes 1.
    struct Case {
        const char *id;
        int rowid;
    } cases[] = {{"2147483647", 2147483647}, {"2147483648", INT32_MIN}, {"4294967297", 1}, {"-5", -5}};
    for (const auto &k : cases) {
        // The id is sent as quoted text; SQLite converts it to an integer because the column is an
        // INTEGER PRIMARY KEY.
        Fields f{{"v", "x"}, {"id", k.id}};
        EXPECT_EQ(api().dbinsert(c, "t", f.head), k.rowid) << k.id;
    }
}

TEST_F(DbHelper, QueryCallbackSeesEveryRow)
{
    sql("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)");
    // The callback must be a plain function pointer, so the lambda cannot capture and the counter
    // has to be static. It is reset by hand because a static keeps its value when the test is
    // repeated in one process.
    static int seen;
    seen = 0;
    EXPECT_EQ(api().dbquery(c, "SELECT x FROM t",
                            [](void *ctx, int, char **, char **) {
                                // Counts a row only if the context pointer is null, so a total of
                                // 3 proves both the number of calls and the null context.
                                // Returning 0 tells SQLite to carry on with the next row.
                                seen += ctx == nullptr;
                                return 0;
                            }),
              1);
    EXPECT_EQ(seen, 3);
}

// The name must match exactly: the view is not counted, and "Notes" does not find notes although
// SQL statements would. The last two names check that quotes are escaped and that the name is not
// used as a format; unescaped, the OR text would match any table.
TEST_F(DbHelper, HasTableOnlyForTables)
{
    sql("CREATE TABLE notes (x); CREATE VIEW recent AS SELECT * FROM notes; CREATE TABLE \"it's\" (y)");
    struct Case {
        const char *name;
        int found;
    } cases[] = {
        {"notes", 1}, {"recent", 0}, {"missing", 0}, {"it's", 1}, {"Notes", 0}, {"x' OR '1'='1", 0}, {"%s%n", 0},
    };
    for (const auto &k : cases) {
        std::string log = capture_stdout([&] { EXPECT_EQ(api().hastable(c, k.name), k.found) << k.name; });
        EXPECT_EQ(log, "") << k.name;
    }
}

TEST(DbHelperOpen, DatabaseInAMissingFolderIsLoggedAndNull)
{
    harness::TempDir dir;
    std::string path = dir.file("no/such/folder/x.db");
    // Starts as a non-null dummy, so the null check proves that the call really returned null.
    sqlite3 *c = reinterpret_cast<sqlite3 *>(1);
    std::string log = capture_stdout([&] { c = api().database(path.c_str()); });
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(without_lines(log), "dbhelper.cpp:N: Cannot open database: " + path + " unable to open database file\n");
}

TEST(DbHelperOpen, GetdbJoinsPrefixNameAndSuffix)
{
    harness::Plugin::get();
    auto *record = TK_SYM(__plugin__);
    harness::TempDir dir;
    // The name is appended to the prefix with no separator, so a prefix ending in "/db" gives
    // dbnotes.db in the folder and not a file inside a db folder. getdb() takes no name and uses
    // "lua".
    struct Case {
        std::string prefix;
        sqlite3 *(*open)();
        std::string file;
    } cases[] = {
        {dir.path + "/", [] { return api().getdb_named("notes"); }, dir.file("notes.db")},
        {dir.path + "/db", [] { return api().getdb_named("notes"); }, dir.file("dbnotes.db")},
        {dir.path + "/p-", [] { return api().getdb(); }, dir.file("p-lua.db")},
    };
    // The plugin record is shared by the whole process. During the loop it points into strings
    // owned by cases, so the old pointer must be put back before they are destroyed. The loop uses
    // EXPECT because a failed ASSERT would return before that.
    char *saved = record->db_prefix;
    for (auto &k : cases) {
        record->db_prefix = k.prefix.data();
        sqlite3 *c = k.open();
        EXPECT_NE(c, nullptr) << k.file;
        struct stat st;
        // A non-null connection alone would not show which path was opened; the file on disk does.
        EXPECT_EQ(stat(k.file.c_str(), &st), 0) << k.file;
        api().dbclose(c);
    }
    record->db_prefix = saved;
    api().dbclose(nullptr);
}

// With no connection each call gives its usual failure value but logs nothing, unlike a statement
// that SQLite rejects. dball still returns a placeholder that has to be released.
TEST(DbHelperOpen, NullConnectionRunsNothing)
{
    Fields f{{"a", "1"}};
    std::string log = capture_stdout([&] {
        EXPECT_EQ(api().dbquery(nullptr, "SELECT 1", nullptr), 0);
        EXPECT_EQ(api().dbinsert(nullptr, "t", f.head), -1);
        EXPECT_EQ(api().dbupdate(nullptr, "t", f.head, "1=1"), 0);
        EXPECT_EQ(api().dbdelete(nullptr, "t", "1=1"), 0);
        EXPECT_EQ(api().hastable(nullptr, "t"), 0);
        db_record_t *r = api().dball(nullptr, "t");
        EXPECT_EQ(rows(r), std::vector<std::string>{"<placeholder>"});
        api().free_records(r);
    });
    EXPECT_EQ(log, "");
}

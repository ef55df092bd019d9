// The SQLite helper's statement composers: field lists become name lists,
// value lists and assignments, and those become INSERT, UPDATE, DELETE and
// the table test.
#include <sqlite3.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "dbhelper-internal.h"
#include "dbhelper.h"
#include "support/format.h"
#include "support/handles.h"

namespace {

// The text as an SQL string literal: enclosed in single quotes, every single
// quote inside doubled. A new text, or null without memory.
char *literal(const char *text)
{
    size_t quotes = 0, length = strlen(text);
    for (const char *p = text; *p; ++p)
        quotes += *p == '\'';
    char *out = static_cast<char *>(malloc(length + quotes + 3));
    if (!out)
        return nullptr;
    char *q = out;
    *q++ = '\'';
    for (const char *p = text; *p; ++p) {
        if (*p == '\'')
            *q++ = '\'';
        *q++ = *p;
    }
    *q++ = '\'';
    *q = '\0';
    return out;
}

enum class piece { name, value, assignment };

// One piece of a list for a field; a new text, or null without memory.
char *compose_piece(const db_field_t *field, piece kind)
{
    if (kind == piece::name)
        return strdup(field->name);
    char *value = literal(field->value ? field->value : "");
    if (kind == piece::value || !value)
        return value;
    char *pair = tk::format("%s=%s", field->name, value);
    free(value);
    return pair;
}

// Joins the pieces of the fields in list order with single commas, growing
// the text by formatting one piece at a time. Fields without a name are
// passed over, as readers of rows do, so that a selected row can be fed
// back. The result is always from malloc, the empty list's too.
char *compose(const db_field_t *fields, piece kind)
{
    char *text = strdup("");
    bool first = true;
    for (; text && fields; fields = fields->next) {
        if (!fields->name)
            continue;
        tk::malloc_ptr<char> item(compose_piece(fields, kind));
        char *joined = item ? tk::format("%s%s%s", text, first ? "" : ",", item.get()) : nullptr;
        first = false;
        free(text);
        text = joined;
    }
    return text;
}

} // namespace

char *__name_list(const db_field_t *fields) { return compose(fields, piece::name); }

char *__value_list(const db_field_t *fields) { return compose(fields, piece::value); }

char *__name_value_list(const db_field_t *fields) { return compose(fields, piece::assignment); }

int dbinsert(sqlite3 *connection, const char *table, const db_field_t *fields)
{
    tk::malloc_ptr<char> names(__name_list(fields));
    tk::malloc_ptr<char> values(__value_list(fields));
    if (!connection || !names || !values)
        return -1;
    tk::malloc_ptr<char> sql(tk::format("INSERT INTO %s (%s) VALUES (%s)", table, names.get(), values.get()));
    if (!sql || !dbquery(connection, sql.get(), nullptr))
        return -1;
    return static_cast<int32_t>(sqlite3_last_insert_rowid(connection));
}

int dbupdate(sqlite3 *connection, const char *table, const db_field_t *fields, const char *condition, ...)
{
    va_list args;
    va_start(args, condition);
    tk::malloc_ptr<char> where(tk::vformat(condition, args));
    va_end(args);
    tk::malloc_ptr<char> pairs(__name_value_list(fields));
    if (!connection || !where || !pairs)
        return 0;
    tk::malloc_ptr<char> sql(tk::format("UPDATE %s SET %s WHERE (%s)", table, pairs.get(), where.get()));
    return sql && dbquery(connection, sql.get(), nullptr);
}

int dbdelete(sqlite3 *connection, const char *table, const char *condition, ...)
{
    va_list args;
    va_start(args, condition);
    tk::malloc_ptr<char> where(tk::vformat(condition, args));
    va_end(args);
    if (!connection || !where)
        return 0;
    tk::malloc_ptr<char> sql(tk::format("DELETE  FROM %s WHERE (%s)", table, where.get()));
    return sql && dbquery(connection, sql.get(), nullptr);
}

int hastable(sqlite3 *connection, const char *name)
{
    tk::malloc_ptr<char> quoted(literal(name));
    if (!connection || !quoted)
        return 0;
    db_record_t *result = dbselect(connection, "sqlite_master", "type='table' AND name=%s", quoted.get());
    int found = result && result->fields ? 1 : 0;
    free_records(result);
    return found;
}

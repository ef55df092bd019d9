// The SQLite helper: connections, field and record lists, and selects.
// The statement composers live in dbhelper-compose.cpp.
#include "dbhelper.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbhelper-internal.h"
#include "internal.h"
#include "support/format.h"
#include "support/handles.h"

/* ---- connections ------------------------------------------------------- */

sqlite3 *database(const char *path)
{
    sqlite3 *connection = nullptr;
    if (sqlite3_open(path, &connection) != SQLITE_OK) {
        TK_LOG("Cannot open database: %s %s\n", path, sqlite3_errmsg(connection));
        sqlite3_close(connection);
        return nullptr;
    }
    return connection;
}

void dbclose(sqlite3 *connection) { sqlite3_close(connection); }

int dbquery(sqlite3 *connection, const char *sql, int (*callback)(void *, int, char **, char **))
{
    if (!connection)
        return 0;
    sqlite3_mutex *mutex = sqlite3_db_mutex(connection);
    sqlite3_mutex_enter(mutex);
    char *message = nullptr;
    int rc = sqlite3_exec(connection, sql, callback, nullptr, &message);
    sqlite3_mutex_leave(mutex);
    if (rc != SQLITE_OK) {
        TK_LOG("Cannot query : '%s' [%s]\n", sql, message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return 0;
    }
    return 1;
}

/* ---- list builders ------------------------------------------------------- */

bool tk::db::prepend_field(db_field_t **list, const char *name, const char *value)
{
    db_field_t *field = __field();
    if (!field)
        return false;
    field->name = strdup(name);
    field->value = strdup(value);
    if (!field->name || !field->value) {
        free_fields(field);
        return false;
    }
    field->next = *list;
    *list = field;
    return true;
}

/* The counter rule: a new record starts at 1, and each append adds 1 to
 * every record passed on the way that already has a successor. Only the
 * placeholder ever holds 0, which is all that readers look at. */
bool tk::db::append_record(db_record_t **records, db_field_t *fields)
{
    auto *record = static_cast<db_record_t *>(calloc(1, sizeof(db_record_t)));
    if (!record)
        return false;
    record->fields = fields;
    record->count = 1;
    db_record_t *head = *records;
    if (!head || head->count == 0) {
        free_records(head); // the lone placeholder
        *records = record;
        return true;
    }
    db_record_t *last = head;
    for (; last->next; last = last->next)
        last->count += 1;
    last->next = record;
    return true;
}

void tk::db::free_fields(db_field_t *fields)
{
    while (fields) {
        db_field_t *next = fields->next;
        free(fields->name);
        free(fields->value);
        free(fields);
        fields = next;
    }
}

db_field_t *__field(void) { return static_cast<db_field_t *>(calloc(1, sizeof(db_field_t))); }

db_record_t *__record(void) { return static_cast<db_record_t *>(calloc(1, sizeof(db_record_t))); }

void add_field(db_field_t **list, const char *name, const char *value) { tk::db::prepend_field(list, name, value); }

void add_record(db_record_t **records, db_field_t *fields) { tk::db::append_record(records, fields); }

char *value_of(const db_field_t *fields, const char *name)
{
    for (; fields; fields = fields->next)
        if (fields->name && strcmp(fields->name, name) == 0)
            return fields->value;
    return nullptr;
}

void free_records(db_record_t *records)
{
    while (records) {
        db_record_t *next = records->next;
        tk::db::free_fields(records->fields);
        free(records);
        records = next;
    }
}

/* ---- selects --------------------------------------------------------------- */

namespace {

// One row as a field list, last column first, ending in the empty field;
// null without memory.
db_field_t *read_row(sqlite3_stmt *statement, int columns)
{
    db_field_t *fields = __field();
    for (int i = 0; fields && i < columns; ++i) {
        const unsigned char *text = sqlite3_column_text(statement, i);
        const char *name = sqlite3_column_name(statement, i);
        if (!name || !tk::db::prepend_field(&fields, name, text ? reinterpret_cast<const char *>(text) : "")) {
            tk::db::free_fields(fields);
            return nullptr;
        }
    }
    return fields;
}

// Appends the rows of `sql` to *rows (which starts empty). False when
// memory ran out; the rows read so far then stay in *rows for the caller
// to release. A step error ends the rows silently.
bool read_rows(sqlite3 *connection, const char *sql, db_record_t **rows)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) != SQLITE_OK) {
        TK_LOG("Can not select:%s [%s]\n", sql, sqlite3_errmsg(connection));
        sqlite3_finalize(statement);
        return true;
    }
    bool complete = true;
    int columns = sqlite3_column_count(statement);
    while (complete && sqlite3_step(statement) == SQLITE_ROW) {
        db_field_t *fields = read_row(statement, columns);
        if (!fields || !tk::db::append_record(rows, fields)) {
            tk::db::free_fields(fields);
            complete = false;
        }
    }
    sqlite3_finalize(statement);
    return complete;
}

} // namespace

/* Memory that runs out part-way gives the placeholder too: a partial
 * result would pass for a complete one. */
db_record_t *dbselect(sqlite3 *connection, const char *table, const char *condition, ...)
{
    db_record_t *placeholder = __record();
    if (!placeholder || !connection)
        return placeholder;
    va_list args;
    va_start(args, condition);
    tk::malloc_ptr<char> where(tk::vformat(condition, args));
    va_end(args);
    if (!where)
        return placeholder;
    tk::malloc_ptr<char> sql(tk::format("SELECT * FROM %s WHERE (%s)", table, where.get()));
    if (!sql)
        return placeholder;

    db_record_t *rows = nullptr;
    if (!read_rows(connection, sql.get(), &rows) || !rows) {
        free_records(rows);
        return placeholder;
    }
    free_records(placeholder);
    return rows;
}

db_record_t *dball(sqlite3 *connection, const char *table) { return dbselect(connection, table, "1=%d", 1); }

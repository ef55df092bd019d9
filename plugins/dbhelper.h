/* The SQLite helper: opens database files, runs SQL text, and composes the
 * INSERT, SELECT, UPDATE and DELETE statements from field lists.
 *
 * Table names, column names and conditions are SQL written by the caller
 * and go into the statements as given. Only the values of a field list are
 * data: they always go in as SQL string literals with single quotes
 * doubled. The helper keeps no state; every operation takes the connection.
 * Given a null connection, every statement function runs nothing, logs
 * nothing and fails (0, -1, or the placeholder result).
 *
 * Ownership: whoever opens a connection closes it with dbclose(). The caller
 * owns every record, field and text that a select or a list builder hands
 * out (all malloc'ed); free_records() releases a whole select result. */
#ifndef TK_DBHELPER_H
#define TK_DBHELPER_H

#include <stdint.h>
#include "export.h"

TK_BEGIN_C

typedef struct sqlite3 sqlite3;

/* One name/value pair of a row or of a list built for dbinsert/dbupdate.
 * Both texts are the field's own copies. The field list of a selected row
 * stands last column first and ends with one field whose name and value are
 * null; readers pass over a field without a name. */
typedef struct db_field_t {
    char *name;
    char *value;
    struct db_field_t *next;
} db_field_t;

/* One record of a select result. The placeholder record (null fields,
 * count 0) stands alone for a result without rows; every record holding a
 * row has a count of at least 1. */
typedef struct db_record_t {
    db_field_t *fields;
    int32_t count;
    struct db_record_t *next;
} db_record_t;

/* ---- connections ------------------------------------------------------- */

/* Opens (creating a missing file, not a missing folder) the database at
 * `path`. A new connection, or null after logging "Cannot open database". */
TK_EXPORT sqlite3 *database(const char *path);

/* Closes the connection; null is ignored. */
TK_EXPORT void dbclose(sqlite3 *connection);

/* Runs any number of statements under the connection's own mutex (a real
 * mutex only for connections in SQLite's serialized mode). The callback,
 * when not null, is SQLite's exec row callback (its context argument is
 * null). 1 on success; 0 after logging "Cannot query". */
TK_EXPORT int dbquery(sqlite3 *connection, const char *sql, int (*callback)(void *, int, char **, char **));

/* ---- list builders ------------------------------------------------------- */

/* A new field with name, value and next null, or null without memory. */
TK_EXPORT db_field_t *__field(void);

/* A new placeholder record, or null without memory. */
TK_EXPORT db_record_t *__record(void);

/* Prepends a field holding copies of both texts to *list, so that adding
 * a, then b reads b, a. Without memory *list is left as it was. */
TK_EXPORT void add_field(db_field_t **list, const char *name, const char *value);

/* Appends a record holding `fields` (which the list then owns) to *records,
 * which holds at least a placeholder; a leading placeholder is replaced and
 * released. Without memory *records is left as it was and `fields` stays
 * with the caller. */
TK_EXPORT void add_record(db_record_t **records, db_field_t *fields);

/* The value of the first field named `name` (byte for byte), the field's
 * own text; null when there is none. */
TK_EXPORT char *value_of(const db_field_t *fields, const char *name);

/* Releases every record, field and text of a select result; null is
 * ignored. */
TK_EXPORT void free_records(db_record_t *records);

/* ---- composers ------------------------------------------------------------ */
/* Each returns a new text in list order, joined by commas without blanks
 * (the empty text for an empty list), or null without memory. */

/* name,name,... */
TK_EXPORT char *__name_list(const db_field_t *fields);
/* 'value','value',... */
TK_EXPORT char *__value_list(const db_field_t *fields);
/* name='value',name='value',... */
TK_EXPORT char *__name_value_list(const db_field_t *fields);

/* ---- statements ------------------------------------------------------------ */

/* INSERT of the fields: the new rowid cut to its low 32 bits read as
 * signed, or -1 when the statement fails or cannot be composed. The rowid
 * is read after the statement has left the connection's mutex, so inserts
 * running at once on one connection may see each other's. */
TK_EXPORT int dbinsert(sqlite3 *connection, const char *table, const db_field_t *fields);

/* SELECT * under the printf-style condition. Rows in SQLite's order; the
 * lone placeholder when there is none, the statement does not compile
 * (logged "Can not select") or memory runs out. Null only when not even
 * the placeholder can be allocated. Release with free_records(). */
TK_EXPORT db_record_t *dbselect(sqlite3 *connection, const char *table, const char *condition, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* dbselect of every row (the condition 1=1). */
TK_EXPORT db_record_t *dball(sqlite3 *connection, const char *table);

/* 1 when a table (not a view) of that name exists, else 0. The name goes
 * in as a string literal, so any text is safe to test. */
TK_EXPORT int hastable(sqlite3 *connection, const char *name);

/* UPDATE of the fields under the printf-style condition: 1, or 0. */
TK_EXPORT int dbupdate(sqlite3 *connection, const char *table, const db_field_t *fields, const char *condition, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

/* DELETE under the printf-style condition: 1, or 0. */
TK_EXPORT int dbdelete(sqlite3 *connection, const char *table, const char *condition, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

TK_END_C

#endif

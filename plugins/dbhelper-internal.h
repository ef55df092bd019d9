// Pieces shared by the two sources of the SQLite helper; not exported.
#ifndef TK_DBHELPER_INTERNAL_H
#define TK_DBHELPER_INTERNAL_H

#include "dbhelper.h"

namespace tk::db {

// Prepends a field with copies of both texts; false (list untouched)
// without memory.
bool prepend_field(db_field_t **list, const char *name, const char *value);

// Appends a record holding `fields`; a null or placeholder head is
// replaced. False (list untouched, fields not adopted) without memory.
bool append_record(db_record_t **records, db_field_t *fields);

// Releases a field list with both texts of every field; null is ignored.
void free_fields(db_field_t *fields);

} // namespace tk::db

#endif

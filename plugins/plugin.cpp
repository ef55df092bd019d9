// The plugin record and the paths derived from it.
#include "plugin.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "internal.h"
#include "support/handles.h"
#include "utils.h"

// The host's settings are copied once into this record, and paths, routes and database names are
// formatted from it on each call. __init_plugin__ therefore has to run before them, as the texts
// are null until then. Path texts are handed to the caller to free, while __getdb frees the one it
// builds itself.
plugin_header_t __plugin__ = {nullptr, nullptr, nullptr, nullptr, 0};

namespace {

// A setting that cannot be copied becomes the empty text, so later formats
// never meet a null pointer.
char *copy_setting(const char *text)
{
    char *copy = strdup(text ? text : "");
    if (!copy) {
        TK_LOG("cannot copy plugin setting\n");
        return tk::empty_text;
    }
    return copy;
}

} // namespace

void __init_plugin__(const char *name, const char *db_prefix, const char *htdocs_dir, const char *config_base,
                     int host_number)
{
    __plugin__.name = copy_setting(name);
    __plugin__.db_prefix = copy_setting(db_prefix);
    __plugin__.htdocs_dir = copy_setting(htdocs_dir);
    __plugin__.config_base = copy_setting(config_base);
    __plugin__.host_number = static_cast<int64_t>(host_number);
    // The hook runs last, when the record is filled, so it may already build paths or open the
    // database.
    if (__init__)
        __init__();
}

char *config_dir(void)
{
    char *path = __s("%s%s%s", __plugin__.config_base, "/", __plugin__.name);
    struct stat st;
    if (stat(path, &st) != 0)
        mkdir(path, 0755);
    return path;
}

char *htdocs(const char *path)
{
    if (!path)
        return __s("%s", __plugin__.htdocs_dir);
    return __s("%s/%s", __plugin__.htdocs_dir, path);
}

char *route(const char *path)
{
    if (!path)
        return __s("/%s", __plugin__.name);
    return __s("/%s/%s", __plugin__.name, path);
}

int upload(const char *from, const char *to) { return rename(from, to) == 0 ? 1 : 0; }

int ws_enable(dict_t request)
{
    if (!request)
        return 0;
    const char *value = static_cast<const char *>(dvalue(request, "__web_socket__"));
    // atoi stops at the first character that is no digit, so "1x" counts as 1 while "true" reads
    // as 0.
    return value && atoi(value) == 1 ? 1 : 0;
}

// ---- databases ------------------------------------------------------------

#include "dbhelper.h"

sqlite3 *__getdb(const char *name)
{
    // Prefix "/var/db/" and name "blog" give "/var/db/blog.db"; the prefix has to bring its own
    // slash.
    tk::malloc_ptr<char> path(tk::format("%s%s.db", __plugin__.db_prefix, name));
    return path ? database(path.get()) : nullptr;
}

sqlite3 *getdb(void) { return __getdb(__plugin__.name); }

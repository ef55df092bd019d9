// Content types by file extension: ext, mime and is_bin.
#include <cstdlib>
#include <cstring>

#include "support/ascii.h"
#include "utils.h"

namespace {

struct content_type {
    const char *ext;
    const char *alt; // a second extension of the same type, or null
    const char *type;
    int bin;
};

// Tested in this order; the first matching row wins.
constexpr content_type types[] = {
    {"bmp", nullptr, "image/bmp", 1},
    {"jpg", "jpeg", "image/jpeg", 1},
    {"css", nullptr, "text/css", 0},
    {"csv", nullptr, "text/csv", 0},
    {"pdf", nullptr, "application/pdf", 1},
    {"gif", nullptr, "image/gif", 1},
    {"html", "htm", "text/html", 0},
    {"json", nullptr, "application/json", 0},
    {"js", nullptr, "application/javascript", 0},
    {"png", nullptr, "image/png", 1},
    {"ppm", nullptr, "image/x-portable-pixmap", 1},
    {"rar", nullptr, "application/x-rar-compressed", 1},
    {"tiff", nullptr, "image/tiff", 1},
    {"tar", nullptr, "application/x-tar", 1},
    {"txt", nullptr, "text/plain", 0},
    {"ttf", nullptr, "application/x-font-ttf", 1},
    {"xhtml", nullptr, "application/xhtml+xml", 0},
    {"xml", nullptr, "application/xml", 0},
    {"zip", nullptr, "application/zip", 1},
    {"svg", nullptr, "image/svg+xml", 0},
    {"eot", nullptr, "application/vnd.ms-fontobject", 1},
    {"woff", "woff2", "application/x-font-woff", 1},
    {"otf", nullptr, "application/x-font-otf", 1},
    {"mp3", nullptr, "audio/mpeg", 1},
};

constexpr const char *default_type = "application/octet-stream";

// The table row of the path's extension, or null (no extension, no match,
// null path, or no memory for the extension).
const content_type *lookup(const char *path)
{
    char *extension = ext(path);
    if (!extension)
        return nullptr;
    const content_type *found = nullptr;
    if (*extension) {
        for (const content_type &row : types) {
            if (tk::iequals(extension, row.ext) || (row.alt && tk::iequals(extension, row.alt))) {
                found = &row;
                break;
            }
        }
    }
    free(extension);
    return found;
}

} // namespace

char *ext(const char *path)
{
    if (!path)
        return nullptr;
    if (!strchr(path, '.'))
        return strdup("");
    char *copy = strdup(path);
    if (!copy)
        return nullptr;
    if (copy[0] == '.')
        trim(copy, '.');
    const char *last = "";
    for (char *piece = copy;;) {
        char *dot = strchr(piece, '.');
        if (dot == piece || !*piece)
            break; // an empty piece ends the walk
        last = piece;
        if (!dot)
            break;
        *dot = '\0';
        piece = dot + 1;
    }
    char *result = strdup(last);
    free(copy);
    return result;
}

const char *mime(const char *path)
{
    const content_type *row = lookup(path);
    return row ? row->type : default_type;
}

int is_bin(const char *path)
{
    const content_type *row = lookup(path);
    return row ? row->bin : 1;
}

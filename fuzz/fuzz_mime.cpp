// Fuzz target: ext, mime and is_bin on arbitrary paths. The extension is a
// dot-free piece of the path, the content type is one of the table's, and
// is_bin agrees with the content type.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "utils.h"

namespace {

const char *const binary_types[] = {
    "image/bmp",
    "image/jpeg",
    "application/pdf",
    "image/gif",
    "image/png",
    "image/x-portable-pixmap",
    "application/x-rar-compressed",
    "image/tiff",
    "application/x-tar",
    "application/x-font-ttf",
    "application/zip",
    "application/vnd.ms-fontobject",
    "application/x-font-woff",
    "application/x-font-otf",
    "audio/mpeg",
    "application/octet-stream",
};
const char *const text_types[] = {
    "text/css",
    "text/csv",
    "text/html",
    "application/json",
    "application/javascript",
    "text/plain",
    "application/xhtml+xml",
    "application/xml",
    "image/svg+xml",
};

template <size_t N> bool listed(const char *type, const char *const (&types)[N])
{
    for (const char *t : types)
        if (strcmp(type, t) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path(reinterpret_cast<const char *>(data), size);
    const char *c_path = path.c_str(); // used up to its first zero byte

    char *extension = ext(c_path);
    require(extension != nullptr, "ext gave null for a path");
    require(strchr(extension, '.') == nullptr, "extension holds a dot");
    require(strstr(c_path, extension) != nullptr, "extension is not part of the path");
    if (!strchr(c_path, '.'))
        require(extension[0] == '\0', "extension of a path without a dot");
    free(extension);

    const char *type = mime(c_path);
    require(type != nullptr, "mime gave null");
    bool text = listed(type, text_types);
    require(text || listed(type, binary_types), "content type not in the table");
    int binary = is_bin(c_path);
    require(binary == 0 || binary == 1, "is_bin not 0 or 1");
    require((binary == 0) == text, "is_bin disagrees with the content type");
    return 0;
}

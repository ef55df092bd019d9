// Extensions, content types and the binary test through the built plugin.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"
#include "utils.h"

namespace {

// The functions are looked up in the built plugin. Each pointer takes its type from the function's
// declaration, so a changed signature cannot leave a stale type here.
struct Api {
    decltype(&::ext) ext = TK_SYM(ext);
    decltype(&::mime) mime = TK_SYM(mime);
    decltype(&::is_bin) is_bin = TK_SYM(is_bin);
};

// The lookup happens once, on the first call, and its result is kept for all tests.
const Api &api()
{
    static Api a;
    return a;
}

// The string that ext returns belongs to the caller, so it is copied and then freed. A null result
// is recorded as a failure and becomes "<null>" instead of crashing the std::string constructor;
// free accepts null.
std::string extension(const char *path)
{
    char *e = api().ext(path);
    EXPECT_NE(e, nullptr) << path;
    std::string out = e ? e : "<null>";
    free(e);
    return out;
}

} // namespace

// These cases pin down the present results, surprising ones included: "a..b" gives "a", not "b". A
// path with no extension gives an empty string; null comes back only for a null path, which is why
// that case bypasses the helper.
TEST(Ext, TrickyPaths)
{
    struct {
        const char *path, *ext;
    } cases[] = {
        {"index.html", "html"},
        {"archive.tar.gz", "gz"},
        {"README", ""},
        {"", ""},
        {".htaccess", "htaccess"},
        {"./index.html", "html"},
        {"../up/file.txt", "txt"}, // begins with '.': both leading dots go
        {"file.", "file"},
        {"a..b", "a"},
        {"...", ""},
        {".", ""},
        {"conf.d/README", "d/README"}, // the whole path is cut, '/' is not special
        {"v1.2/notes", "2/notes"},
        {"x.y.", "y"},
        {".a.b.", "b"},
        {"/abs/path.JPG", "JPG"}, // case is kept
    };
    for (const auto &c : cases)
        EXPECT_EQ(extension(c.path), c.ext) << c.path;
    EXPECT_EQ(api().ext(nullptr), nullptr);
}

// The binary flag does not follow from the type's family: svg counts as text while the other image
// rows are binary. A new type needs both columns.
TEST(Mime, EveryRowAnyCase)
{
    struct {
        const char *ext, *type;
        int bin;
    } rows[] = {
        {"bmp", "image/bmp", 1},
        {"jpg", "image/jpeg", 1},
        {"jpeg", "image/jpeg", 1},
        {"css", "text/css", 0},
        {"csv", "text/csv", 0},
        {"pdf", "application/pdf", 1},
        {"gif", "image/gif", 1},
        {"html", "text/html", 0},
        {"htm", "text/html", 0},
        {"json", "application/json", 0},
        {"js", "application/javascript", 0},
        {"png", "image/png", 1},
        {"ppm", "image/x-portable-pixmap", 1},
        {"rar", "application/x-rar-compressed", 1},
        {"tiff", "image/tiff", 1},
        {"tar", "application/x-tar", 1},
        {"txt", "text/plain", 0},
        {"ttf", "application/x-font-ttf", 1},
        {"xhtml", "application/xhtml+xml", 0},
        {"xml", "application/xml", 0},
        {"zip", "application/zip", 1},
        {"svg", "image/svg+xml", 0},
        {"eot", "application/vnd.ms-fontobject", 1},
        {"woff", "application/x-font-woff", 1},
        {"woff2", "application/x-font-woff", 1},
        {"otf", "application/x-font-otf", 1},
        {"mp3", "audio/mpeg", 1},
    };
    for (const auto &r : rows) {
        std::string lower = std::string("dir/name.") + r.ext;
        std::string upper = lower;
        // Only the extension is raised: "dir/name.bmp" has 12 characters, so the loop starts at 12
        // - 3 = 9, just after the dot. The cast to unsigned char is needed because toupper is
        // undefined for negative values.
        for (size_t i = lower.size() - strlen(r.ext); i < upper.size(); ++i)
            upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(upper[i])));
        std::string mixed = lower;
        // Raises the last character alone, as in "dir/name.htmL". For mp3 and woff2 that is a
        // digit, so mixed is the same as lower.
        mixed[mixed.size() - 1] = static_cast<char>(toupper(static_cast<unsigned char>(mixed.back())));
        for (const std::string &path : {lower, upper, mixed}) {
            EXPECT_STREQ(api().mime(path.c_str()), r.type) << path;
            EXPECT_EQ(api().is_bin(path.c_str()), r.bin) << path;
        }
    }
}

// Whatever is not recognised is sent as octet-stream and counts as binary. The lookup needs the
// whole extension: "j" and "jsx" both miss the "js" row.
TEST(Mime, DefaultsAndTypesAreStatic)
{
    struct {
        const char *path, *type;
        int bin;
    } cases[] = {
        {"README", "application/octet-stream", 1},
        {"data.bin", "application/octet-stream", 1},
        {"file.", "application/octet-stream", 1}, // extension "file"
        {"page.html.", "text/html", 0},           // a trailing dot is passed over
        {"a.jsx", "application/octet-stream", 1}, // no prefix matching
        {"a.j", "application/octet-stream", 1},
        {"", "application/octet-stream", 1},
        {"...", "application/octet-stream", 1},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(api().mime(c.path), c.type) << c.path;
        EXPECT_EQ(api().is_bin(c.path), c.bin) << c.path;
    }
    // Null gets the default answer here, whereas ext returns null for it.
    EXPECT_STREQ(api().mime(nullptr), "application/octet-stream");
    EXPECT_EQ(api().is_bin(nullptr), 1);
    // The same static text every time.
    EXPECT_EQ(api().mime("a.png"), api().mime("b.PNG"));
}

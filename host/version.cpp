// Versions of tarn and of the libraries it runs with.
#include "version.h"

#include <dlfcn.h>
#include <http_parser.h>

#include <cstring>

namespace tarn {

namespace {

// "Lua 5.3.6" from the interpreter's "$LuaVersion: Lua 5.3.6  Copyright ... $".
std::string lua_release(const char *ident)
{
    const char *start = strstr(ident, "Lua ");
    if (!start)
        return "";
    size_t n = strcspn(start + 4, " $");
    return std::string(start, 4 + n);
}

} // namespace

std::string version_text(const std::string &plugin_path)
{
    std::string text = "tarn " TARN_VERSION "\n";
    // The plugin's own dependencies answer through its handle, so these
    // are the libraries a request would meet.
    void *plugin = dlopen(plugin_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    const char *ident = plugin ? static_cast<const char *>(dlsym(plugin, "lua_ident")) : nullptr;
    std::string lua = ident ? lua_release(ident) : "";
    text += lua.empty() ? "Lua: not found in plugin " + plugin_path + "\n" : lua + "\n";
    auto sqlite_version = plugin ? reinterpret_cast<const char *(*)()>(dlsym(plugin, "sqlite3_libversion")) : nullptr;
    text += sqlite_version ? std::string("SQLite ") + sqlite_version() + "\n"
                           : "SQLite: not found in plugin " + plugin_path + "\n";
    unsigned long v = http_parser_version();
    text += "http_parser " + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
            std::to_string(v & 255) + "\n";
    // The plugin stays loaded: the process ends right after.
    return text;
}

} // namespace tarn

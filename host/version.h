// What `tarn --version` tells.
#pragma once

#include <string>

namespace tarn {

// tarn's version, then the versions of Lua and SQLite that the plugin at
// `plugin_path` runs with, as the loaded libraries report them (the
// plugin is loaded, not started), and of the HTTP parser the host runs
// with; one per line. A library that cannot be asked is named as such.
std::string version_text(const std::string &plugin_path);

} // namespace tarn

// Request paths: which go to the plugin, and how a static one is kept
// inside the document root.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// When the decoded `path` is /NAME or /NAME/..., stores what follows
// "/NAME/" (empty for /NAME and /NAME/) in `rest` and returns true.
bool plugin_route(std::string_view path, std::string_view name, std::string &rest);

// Turns a decoded request path into a path relative to the document root:
// false for a NUL byte or a ".." segment; empty and "." segments drop out.
// The result has no leading slash ("" for the root itself).
bool safe_relative_path(std::string_view path, std::string &out);

} // namespace tarn

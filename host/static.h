// Static files under the document root.
#pragma once

#include <string>

#include "request.h"

namespace tarn {

// Answers a request for a path outside the plugin: GET and HEAD get the
// file (a folder its index.html) with its content type, length and
// modification time; a path leaving `root` (the document root, resolved
// with realpath) gets 404, other methods 405.
void serve_static(int fd, const Request &r, const std::string &root);

// Resolves a request path to a regular file inside `root`, following
// symbolic links only as far as they stay inside; a folder stands for its
// index.html. False for anything else, which the client sees as 404.
bool resolve_static(const std::string &root, const std::string &path, std::string &file, std::string &name);

} // namespace tarn

// Static files under the document root.
#pragma once

#include <string>

#include "request.h"

namespace tarn {

// Answers a GET or HEAD request for a path outside the plugin with the
// file (a folder: its index.html), its content type, length and
// modification time; the method has been checked before. Returns 0 once
// it has answered, else the status for the caller to answer, as
// resolve_static gives it (or for a failure to open the file).
int serve_static(int fd, const Request &r, const std::string &root);

// Resolves a request path to a regular file inside `root` (the document
// root, resolved with realpath), following symbolic links only as far as
// they stay inside; a folder stands for its index.html. 0 with the file's
// real path in `file` and the name its content type is taken from in
// `name`; else the status of static_failure_status, and 404 for a path
// that leaves the root or names no regular file.
int resolve_static(const std::string &root, const std::string &path, std::string &file, std::string &name);

// The status for a failed look-up or opening with error `err`: 404 for
// what does not exist (ENOENT, ENOTDIR, ENAMETOOLONG), 403 for what may not
// be reached (EACCES, EPERM, ELOOP), 500 for anything else.
int static_failure_status(int err);

} // namespace tarn

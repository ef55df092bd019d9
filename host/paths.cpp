// Plugin routing and path safety.
#include "paths.h"

namespace tarn {

bool plugin_route(std::string_view path, std::string_view name, std::string &rest)
{
    // The size test comes first, so an empty path is rejected before path[0] is read.
    if (path.size() < name.size() + 1 || path[0] != '/' || path.substr(1, name.size()) != name)
        return false;
    std::string_view tail = path.substr(1 + name.size());
    if (tail.empty()) {
        rest.clear();
        return true;
    }
    // With name "app", "/app/x" leaves "/x" and gives "x", while "/apple" leaves "le" and does not
    // match.
    if (tail[0] != '/')
        return false;
    rest.assign(tail.substr(1));
    return true;
}

bool safe_relative_path(std::string_view path, std::string &out)
{
    out.clear();
    if (path.find('\0') != std::string_view::npos)
        return false;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (segment.empty() || segment == ".")
            continue;
        // Refused even where it would stay inside the root, as in "a/../b"; `out` then still holds
        // "a".
        if (segment == "..")
            return false;
        // A slash goes only between kept segments, so "/a//./b/" becomes "a/b".
        if (!out.empty())
            out.push_back('/');
        out.append(segment);
    }
    return true;
}

} // namespace tarn

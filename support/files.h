// File-system helpers shared by the toolkit and the host.
#pragma once

namespace tk {

// Removes the tree at `path` without ever following a symbolic link: a
// link is removed as a link and the tree it points to stays. A folder's
// entries go first, depth first; an entry that cannot be removed, a
// folder that cannot be opened or a child path that cannot be formed is
// skipped. With `remove_top` the path itself goes last and the result is
// remove()'s (0, or -1 with errno set); otherwise the path stays and the
// result is 0. -1 when the status of `path` cannot be obtained.
int remove_tree(const char *path, bool remove_top);

} // namespace tk

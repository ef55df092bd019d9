// Removal of folder trees.
#include "support/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "support/format.h"
#include "support/handles.h"

namespace tk {

int remove_tree(const char *path, bool remove_top)
{
    struct stat st;
    // lstat reports a link itself, so a link to a folder fails the S_ISDIR test and goes straight
    // to remove().
    if (lstat(path, &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode)) {
        if (dir_ptr dir{opendir(path)}) {
            while (struct dirent *entry = readdir(dir.get())) {
                const char *name = entry->d_name;
                // Following these two would recurse into the same folder again or climb to its
                // parent.
                if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                    continue;
                owned_text child(format("%s/%s", path, name));
                if (child)
                    remove_tree(child.get(), true);
            }
        }
    }
    // The folder stream is closed by now; remove() fails if a child was left behind.
    return remove_top ? remove(path) : 0;
}

} // namespace tk

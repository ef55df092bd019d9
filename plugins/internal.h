// Helpers shared by the toolkit's and the plugin's sources: the log line,
// the dictionary walk, and (from the support layer) the owning handle of
// texts from __s. Not part of the public interface and not exported.
#ifndef TK_INTERNAL_H
#define TK_INTERNAL_H

#include <cstdio>

#include "dictionary.h"
#include "support/format.h"

// Log lines name the source's base name, never a path of the build machine.
#define TK_LOG(format, ...) printf("%s:%d: " format, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace tk {

// Visits every entry in the dictionary's walk order: buckets 0..1023
// ascending, each chain from its head. `f` may not modify the dictionary.
template <class F> void dict_each(dict_t d, F &&f)
{
    if (!d)
        return;
    // Most buckets are empty: look at eight at a time.
    for (int i = 0; i < DICT_BUCKETS; i += 8) {
        uintptr_t any = 0;
        for (int j = 0; j < 8; ++j)
            any |= reinterpret_cast<uintptr_t>(d[i + j]);
        if (!any)
            continue;
        for (int j = i; j < i + 8; ++j)
            for (dict_entry_t *e = d[j]; e; e = e->next)
                f(e);
    }
}

} // namespace tk

#endif

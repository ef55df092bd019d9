// What every fuzz target shares: a property that does not hold stops the
// run with a message (the fuzzer counts the abort as a finding), and the
// toolkit's log lines are kept off the fuzzer's output.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void fuzz_check(bool ok, const char *what, const char *file)
{
    if (!ok) {
        fprintf(stderr, "%s: %s\n", file, what);
        abort();
    }
}

#define require(ok, what) fuzz_check((ok), (what), __FILE_NAME__)

inline void silence_stdout()
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
}

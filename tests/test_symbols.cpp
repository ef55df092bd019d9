// The plugin's own calls stay inside the plugin even when the host process
// already holds a library exporting the same names (OpenSSL exports SHA1_*),
// so a host that links other libraries cannot change what a digest gives.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "harness.h"
#include "utils.h"

TEST(Symbols, OwnDigestWinsOverAGlobalLibraryOfTheSameNames)
{
    void *crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL);
    if (!crypto)
        GTEST_SKIP() << "libcrypto.so.3 not present";
    ASSERT_NE(dlsym(crypto, "SHA1_Init"), nullptr);
    auto sha1 = TK_SYM(sha1);
    char out[41];
    sha1("abc", out);
    EXPECT_STREQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d");
}

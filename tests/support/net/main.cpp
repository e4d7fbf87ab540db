// The main() of test programs that use the network harness: the namespaces before anything else (no thread may exist
// yet), and no proxy from the environment, whose address would not exist in the private network anyway.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net.h"

int main(int argc, char** argv) {
    testnet::isolate();
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

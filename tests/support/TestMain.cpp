// The main() of every test executable: a child scenario when asked for one, else GoogleTest.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv)
{
    // A failing test must end with its report, never wait on a system error box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    static char const CHILD_OPTION[] = "--vx-child=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], CHILD_OPTION, sizeof CHILD_OPTION - 1) == 0)
            return vxtest::runRegisteredChildScenario(argv[i] + sizeof CHILD_OPTION - 1);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

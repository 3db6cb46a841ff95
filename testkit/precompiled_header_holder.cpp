// Holds the test executables' precompiled GoogleTest header; never run.
#include <gtest/gtest.h>

TEST(PrecompiledHeaderHolder, Builds) {
    SUCCEED();
}

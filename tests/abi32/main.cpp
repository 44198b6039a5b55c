// The program's entry: GoogleTest's own, compiled with the tests instead of
// GoogleTest's main library, which would parse its headers once more.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The module object's own byte and string routines, built here under other
// names so that they run beside the C library's.
#define VMOD_TARGET_OBJECT 1
// These macros rename both the definitions in the included source and its calls among them. They
// must stand before that include and be undone before the standard headers below, which declare
// the real functions under the same names.
#define memcpy target_memcpy
#define memmove target_memmove
#define memset target_memset
#define memcmp target_memcmp
#define strlen target_strlen
#define strnlen target_strnlen
#define strcmp target_strcmp
#define strncmp target_strncmp
#define strchr target_strchr
#define strrchr target_strrchr
#include "lib/libc_target.cpp"
#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef strlen
#undef strnlen
#undef strcmp
#undef strncmp
#undef strchr
#undef strrchr

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The comparison functions promise only the sign of their result, so two correct versions may
// return different numbers.
int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

TEST(TargetLibc, MemmoveHandlesOverlapInBothDirections)
{
    // A negative shift moves the block down and a positive one up, so a copy in one fixed
    // direction would overwrite unread source bytes in one of the cases. With n = 16 the ranges
    // overlap; with n = 1 they do not. All accesses stay within bytes 5 to 26.
    for (int shift : {-3, -1, 1, 3}) {
        for (size_t n : {0, 1, 5, 16}) {
            char buf[32];
            for (int i = 0; i < 32; i++)
                buf[i] = static_cast<char>('a' + i % 26);
            std::string want(buf, 32);
            // The source is copied into its own string first, so overlap cannot disturb the
            // expected text.
            want.replace(8 + shift, n, std::string(buf + 8, n));
            EXPECT_EQ(target_memmove(buf + 8 + shift, buf + 8, n), buf + 8 + shift);
            EXPECT_EQ(std::string(buf, 32), want) << shift << "/" << n;
        }
    }
}

TEST(TargetLibc, CopyFillAndCompare)
{
    char a[8] = "abcdefg";
    char b[8];
    EXPECT_EQ(target_memcpy(b, a, 8), b);
    EXPECT_STREQ(b, "abcdefg");
    EXPECT_EQ(target_memset(b + 2, 'z', 3), b + 2);
    EXPECT_STREQ(b, "abzzzfg");
    EXPECT_EQ(target_memcmp(a, b, 2), 0);
    // The third byte is the first to differ, c against z.
    EXPECT_LT(target_memcmp(a, b, 3), 0);
    const unsigned char hi[] = {0x80}, lo[] = {0x7f};
    EXPECT_GT(target_memcmp(hi, lo, 1), 0);  // bytes compare unsigned
}

TEST(TargetLibc, StringRoutinesMatchTheCLibrary)
{
    // The byte 0xe9 must sort above the letters, which a signed char comparison would get wrong.
    // "abc" and "abd" differ only in their third character, so they are equal under the limit of
    // 2.
    const char* texts[] = {"", "a", "abc", "abd", "ab", "\xe9x", "x/y/z"};
    for (const char* s : texts) {
        EXPECT_EQ(target_strlen(s), ::strlen(s));
        EXPECT_EQ(target_strnlen(s, 2), ::strnlen(s, 2));
        EXPECT_EQ(target_strchr(s, '/'), ::strchr(s, '/'));
        EXPECT_EQ(target_strrchr(s, '/'), ::strrchr(s, '/'));
        // Searching for 0 must find the terminator, not return null.
        EXPECT_EQ(target_strchr(s, 0), ::strchr(s, 0));
        EXPECT_EQ(target_strrchr(s, 0), ::strrchr(s, 0));
        for (const char* t : texts) {
            EXPECT_EQ(sign(target_strcmp(s, t)), sign(::strcmp(s, t))) << s << " " << t;
            EXPECT_EQ(sign(target_strncmp(s, t, 2)), sign(::strncmp(s, t, 2))) << s << " " << t;
        }
    }
}

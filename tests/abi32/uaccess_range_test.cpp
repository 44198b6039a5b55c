// The checked copies on the 32-bit target, where the processor's copy does
// not look at the range: every refused range must be refused before it is
// reached (the stand-in host aborts on any processor copy).
#include <vantu/errno.h>
#include <vantu/uaccess.h>

#include <gtest/gtest.h>

using namespace vmod;

TEST(CheckedCopies32, RangesOutsideUserSpaceNeverReachTheProcessorCopy)
{
    struct {
        const char* what;
        vmod::uptr address;
        usize len;
    } cases[] = {
        {"null", 0, 4},
        {"kernel base", 0x80000000u, 4},
        {"kernel heap", 0x80800000u, 1},
        {"into kernel space", 0x7ffffff0u, 0x11},
        {"wrapping", 0xfffffff0u, 0x20},
        {"wrapping from user space", 0x00100000u, 0xfff00001u},
        {"longer than user space", 0x00010000u, 0x80000000u},
    };
    char buf[4];
    for (const auto& c : cases) {
        void* p = reinterpret_cast<void*>(c.address);
        EXPECT_EQ(copy_from_user_checked(buf, p, c.len), -EFAULT) << c.what;
        EXPECT_EQ(copy_to_user_checked(p, buf, c.len), -EFAULT) << c.what;
        EXPECT_FALSE(zuv_user_range_ok(p, c.len)) << c.what;
    }
    EXPECT_TRUE(zuv_user_range_ok(reinterpret_cast<void*>(0x7ffffff0u), 0x10)) << "up to the kernel base";
    char* s = strndup_from_user(reinterpret_cast<const char*>(0x80001000u), 16);
    ASSERT_TRUE(IS_ERR(s));
    EXPECT_EQ(PTR_ERR(s), -EFAULT);
}

// An array whose byte count leaves 32 bits is refused as a bad range, as
// on the 64-bit build, not wrapped to a small size.
TEST(CheckedCopies32, ArraySizesAreComputedIn64Bits)
{
    const void* list = reinterpret_cast<const void*>(0x00100000u);
    for (u64 count : {0x40000000ull, 0x40000001ull, 0x20000000ull, 0xffffffffull}) {
        void* p = memdup_array_from_user(list, count, 4);
        ASSERT_TRUE(IS_ERR(p)) << count;
        EXPECT_EQ(PTR_ERR(p), -EFAULT) << count;
    }
}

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

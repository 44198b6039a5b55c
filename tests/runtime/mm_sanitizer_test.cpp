// In the sanitizer build the allocator's free space is unaddressable: a use
// after kfree and a read past the requested size are reported.
#include "support/sim_test.h"

#include <vantu/slab.h>

using namespace vmod;

#if defined(__SANITIZE_ADDRESS__)

namespace {

using AllocatorSanitizer = SimTest;

u8 read_byte(const void* p, usize offset) { return static_cast<const volatile u8*>(p)[offset]; }

}  // namespace

TEST_F(AllocatorSanitizer, UseAfterFreeAndReadsPastTheRequestAreReported)
{
    // The machine is rebuilt in the child process, not copied into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run([&] {
                     void* p = kmalloc(32, ALLOC_KERNEL);
                     kfree(p);
                     read_byte(p, 8);
                 }),
                 "use-after-poison");
    EXPECT_DEATH(run([&] {
                     void* p = kmalloc(32, ALLOC_KERNEL);
                     kfree(p);
                     read_byte(p, 0);  // the free-list link
                 }),
                 "use-after-poison");
    EXPECT_DEATH(run([&] { read_byte(kmalloc(13, ALLOC_KERNEL), 13); }), "use-after-poison");
    EXPECT_DEATH(run([&] { read_byte(kmalloc(5000, ALLOC_KERNEL), 5000); }), "use-after-poison");

    // What was handed out is fully usable.
    run([&] {
        void* p = kmalloc(13, ALLOC_KERNEL);
        EXPECT_EQ(read_byte(p, 12), read_byte(p, 12));
        EXPECT_EQ(kmalloc_usable_size(p), 16u);
        EXPECT_EQ(read_byte(p, 15), read_byte(p, 15)) << "the whole usable size once asked for";
        kfree(p);
    });
}

#endif

// Copies from and to the calling host program's memory: only ranges wholly
// inside its mapped user space pass. Cases marked "mapping check" hold only
// on the simulated host, which also checks the program's mappings; on the
// target such a page faults in the host.
#include "support/sim_test.h"
#include "support/user_memory.h"

#include "host/memory.h"
#include "host/sched.h"

#include <quarnevel/host.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/uaccess.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

namespace {

using CheckedCopies = SimTest;

constexpr u32 user_bytes = 2 * host_page_size;

u8 module_static_bytes[16];

// The bytes of a range that the host backs, up to the first byte it does
// not (reading them natively never faults).
std::vector<u8> user_bytes_at(const void* p, usize len)
{
    std::vector<u8> bytes;
    if (!p || !sim::memory::in_window(p) || len > 64)
        return bytes;
    sim::machine& m = sim::machine::current();
    host_addr_t a = sim::memory::addr(p);
    for (u32 i = 0; i < len && m.mem().ram_backed(a + i, 1); i++)
        bytes.push_back(static_cast<const u8*>(p)[i]);
    return bytes;
}

}  // namespace

// Cases marked `mapping` are refused only by the simulated host's check of
// the caller's mappings: on the target the range check passes them and a
// fault on such a page is the host's to handle.
TEST_F(CheckedCopies, OnlyRangesInTheCallersMappedUserSpacePass)
{
    run([&] {
        u8* user = user_buffer(machine(), user_bytes);
        host_addr_t base = host_addr(user);
        void* reserved_only = UserAlloc(host_page_size);  // not backed by pages
        void* kernel = kmalloc(64, ALLOC_KERNEL);
        struct {
            const char* what;
            const void* p;
            usize len;
            int result;
            bool mapping;
        } cases[] = {
            {"start of the buffer", user, 16, 0, false},
            {"end of the buffer", user + user_bytes - 16, 16, 0, false},
            {"nothing", user, 0, 0, false},
            {"past the mapped pages", user + user_bytes - 8, 16, -EFAULT, true},
            {"reserved but unmapped", reserved_only, 4, -EFAULT, true},
            {"null", nullptr, 4, -EFAULT, false},
            {"host address 0", host_ptr(0), 4, -EFAULT, false},
            {"kernel block", kernel, 4, -EFAULT, false},
            {"linear window", host_ptr(host_kernel_base + 0x1000), 4, -EFAULT, false},
            {"into kernel space", host_ptr(host_user_top - 0x10), 0x20, -EFAULT, false},
            {"wrapping", host_ptr(0xfffffff0), 0x20, -EFAULT, false},
            {"wrapping from user space", user, 0xffffffffu - base + 0x20, -EFAULT, false},
            {"module data", module_static_bytes, 4, -EFAULT, false},
        };
        u8 in[32];
        u8 out[32];
        for (u32 i = 0; i < sizeof out; i++)
            out[i] = static_cast<u8>(0xa0 + i);
        for (const auto& c : cases) {
            EXPECT_EQ(zuv_user_range_ok(c.p, c.len), c.result == 0 || c.mapping) << c.what;
            usize n = c.len < sizeof in ? c.len : sizeof in;
            if (c.result == 0 || n == c.len) {
                // A refused copy moves no byte either way.
                std::vector<u8> before = c.result ? user_bytes_at(c.p, c.len) : std::vector<u8>{};
                std::memset(in, 0x5a, sizeof in);
                EXPECT_EQ(copy_to_user_checked(const_cast<void*>(c.p), out, c.len), c.result) << c.what;
                EXPECT_EQ(copy_from_user_checked(in, c.p, c.len), c.result) << c.what;
                if (c.result) {
                    EXPECT_EQ(in[0], 0x5a) << c.what;
                    EXPECT_EQ(user_bytes_at(c.p, c.len), before) << c.what;
                }
            } else {
                // Lengths beyond the local buffers: the range check must
                // refuse them before a byte moves.
                EXPECT_EQ(copy_from_user_checked(nullptr, c.p, c.len), c.result) << c.what;
                EXPECT_EQ(copy_to_user_checked(const_cast<void*>(c.p), nullptr, c.len), c.result) << c.what;
            }
            if (c.result == 0 && c.len) {
                EXPECT_EQ(std::memcmp(in, out, c.len), 0) << c.what;
            }
        }
        // What went to the program is in its memory.
        EXPECT_EQ(std::memcmp(user, out, 16), 0);
        kfree(kernel);
    });
}

// Depends on the simulated host's mapping check (see above).
TEST_F(CheckedCopies, AReadOnlyCallerPageCanBeReadButNotWritten)
{
    run([&] {
        u8* ro = user_read_only_page(machine(), "kept", 5);
        char buf[8] = {};
        EXPECT_EQ(copy_from_user_checked(buf, ro, 5), 0);
        EXPECT_STREQ(buf, "kept");
        EXPECT_EQ(copy_to_user_checked(ro, "over", 5), -EFAULT);
        EXPECT_EQ(std::memcmp(ro, "kept", 5), 0);
    });
}

TEST_F(CheckedCopies, DuplicatesOfTheCallersBytes)
{
    run([&] {
        u8* user = user_buffer(machine(), user_bytes);
        std::memcpy(user, "abcdefgh", 8);

        auto* d = static_cast<u8*>(memdup_from_user(user, 8));
        ASSERT_FALSE(IS_ERR_OR_NULL(d));
        EXPECT_EQ(std::memcmp(d, "abcdefgh", 8), 0);
        kfree(d);

        auto* t = static_cast<char*>(memdup_user_terminated(user, 5));
        ASSERT_FALSE(IS_ERR_OR_NULL(t));
        EXPECT_STREQ(t, "abcde");
        kfree(t);

        struct {
            const char* what;
            void* result;
            long error;
        } failures[] = {
            {"unmapped (mapping check)", memdup_from_user(user + user_bytes - 4, 8), -EFAULT},
            {"kernel address", memdup_from_user(host_ptr(host_kernel_base), 8), -EFAULT},
            {"negative length", memdup_from_user(user, static_cast<usize>(-1)), -EFAULT},
            {"negative length, terminated", memdup_user_terminated(user, 0x80000000u), -EFAULT},
        };
        for (const auto& f : failures) {
            ASSERT_TRUE(IS_ERR(f.result)) << f.what;
            EXPECT_EQ(PTR_ERR(f.result), f.error) << f.what;
        }
        const std::string& text = machine().debug_board().text();
        size_t at = text.find("WARNING: at runtime/uaccess:");
        EXPECT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find("WARNING", at + 1), std::string::npos) << "the negative length warns once";

        machine().fail_calls("AllocPages");
        machine().fail_calls("KernelAlloc");
        void* none = memdup_from_user(user, 5000);
        EXPECT_TRUE(IS_ERR(none) && PTR_ERR(none) == -ENOMEM);
    });
}

TEST_F(CheckedCopies, StringsEndWithinTheLimitAndTheMappedPages)
{
    run([&] {
        u8* user = user_buffer(machine(), user_bytes);
        std::strcpy(reinterpret_cast<char*>(user), "vyra");
        std::strcpy(reinterpret_cast<char*>(user + 100), "exactly8");
        // A string whose terminator is the last mapped byte.
        char* last = reinterpret_cast<char*>(user + user_bytes - 4);
        std::strcpy(last, "xyz");
        // One that runs into unmapped memory.
        char* open = reinterpret_cast<char*>(user_buffer(machine(), user_bytes) + user_bytes - 3);
        std::memset(open, 'q', 3);

        struct {
            const char* what;
            const char* s;
            usize n;
            const char* text;  // nullptr: error
            long error;
        } cases[] = {
            {"short", reinterpret_cast<char*>(user), 16, "vyra", 0},
            {"limit just above", reinterpret_cast<char*>(user), 5, "vyra", 0},
            {"exactly n characters", reinterpret_cast<char*>(user + 100), 8, nullptr, -EINVAL},
            {"n is 0", reinterpret_cast<char*>(user), 0, nullptr, -EINVAL},
            {"ends at the last mapped byte", last, 1000, "xyz", 0},
            {"runs into unmapped memory (mapping check)", open, 1000, nullptr, -EFAULT},
            {"null", nullptr, 16, nullptr, -EFAULT},
            {"kernel address", static_cast<const char*>(host_ptr(host_kernel_base)), 16, nullptr, -EFAULT},
        };
        for (const auto& c : cases) {
            char* r = strndup_from_user(c.s, c.n);
            if (c.text) {
                ASSERT_FALSE(IS_ERR_OR_NULL(r)) << c.what;
                EXPECT_STREQ(r, c.text) << c.what;
                kfree(r);
            } else {
                ASSERT_TRUE(IS_ERR(r)) << c.what;
                EXPECT_EQ(PTR_ERR(r), c.error) << c.what;
            }
        }
    });
}

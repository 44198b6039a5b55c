// Debug printing by category, the printer objects, and the managed
// resources' lines and early frees.
#include "drm_core_support.h"

#include "support/class_drain.h"

#include <drm/drm_managed.h>
#include <vantu/slab.h>

#include <cstring>

using namespace vmod;

using DrmPrint = DrmCoreTest;

// Each case sets one mask and then prints the same lines, so a difference on the board comes from
// the mask. The third mask has two bits and shows that one matching category is enough.
TEST_F(DrmPrint, CategoriesChooseTheDebugLinesErrorsAlwaysShow)
{
    const struct {
        u32 mask;
        bool core, managed;
    } cases[] = {
        {0, false, false},
        {DRM_DBG_CAT_MANAGED, false, true},
        {DRM_DBG_CAT_CORE | DRM_DBG_CAT_KMS, true, false},
    };
    run_core([&] {
        drm_dev* dev = new_device();
        ASSERT_NE(dev, nullptr);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.mask);
            zuv515_debug = c.mask;
            // The board keeps earlier output, so without clearing it a line from one case could
            // satisfy the next.
            machine().debug_board().clear();
            // An allocation followed by an early free should log one ADD line, with the size in
            // its text, and one DEL line when the managed category is on.
            void* p = drm_managed_alloc(dev, 24, ALLOC_KERNEL);
            drm_managed_free(dev, p);
            drm_device_debug(dev, DRM_DBG_CAT_CORE, "core line\n");
            drm_debug_print(DRM_DBG_CAT_CORE, "plain core line\n");
            drm_error_print("failure %d\n", 5);
            EXPECT_EQ(board_has("] ADD ") && board_has(" kmalloc (24 bytes)\n") && board_has("] DEL "), c.managed)
                << board();
            EXPECT_EQ(board_has("] core line\n"), c.core) << board();
            EXPECT_EQ(board_has("] plain core line\n"), c.core) << board();
            // The error line is expected under each mask, including 0, because errors do not
            // depend on the categories.
            EXPECT_TRUE(board_has("] *ERROR* failure 5\n")) << board();
        }
        // Device lines lead with the parent's driver label and name.
        zuv515_debug = DRM_DBG_CAT_CORE;
        machine().debug_board().clear();
        drm_device_debug(dev, DRM_DBG_CAT_CORE, "on the device\n");
        // A null device is allowed: the line loses the driver label and name in front but still
        // carries the function tag and text.
        drm_device_printk(nullptr, KERN_ERR, "without a device\n");
        EXPECT_TRUE(board_has("pci 0000:00:02.0: [drm:")) << board();
        EXPECT_TRUE(board_has("] on the device\n")) << board();
        EXPECT_TRUE(board_has("[drm:")) << board();
        EXPECT_TRUE(board_has("] without a device\n")) << board();
        release_gpu_resources();
    });
}

TEST_F(DrmPrint, ManagedMemoryFreedEarlyIsNotReleasedAgain)
{
    run_core(
        [&] {
            drm_dev* dev = new_device();
            ASSERT_NE(dev, nullptr);
            // An empty string still gets a block, holding just the terminator. A null source gives
            // null and adds nothing to the device's list, which matters for the count at the end.
            char* empty = drm_managed_strdup(dev, "", ALLOC_KERNEL);
            ASSERT_NE(empty, nullptr);
            EXPECT_EQ(empty[0], '\0');
            EXPECT_EQ(drm_managed_strdup(dev, nullptr, ALLOC_KERNEL), nullptr);

            auto* early = static_cast<u8*>(drm_managed_zalloc(dev, 100, ALLOC_KERNEL));
            ASSERT_NE(early, nullptr);
            EXPECT_EQ(early[99], 0);
            drm_managed_free(dev, early);
            EXPECT_TRUE(board_has("] DEL ")) << board();
            // An equal request gets the same address, so the early free really returned the
            // memory. This second block stays managed until the device goes.
            EXPECT_EQ(drm_managed_alloc(dev, 100, ALLOC_KERNEL), early) << "the block went back at once";

            int not_managed;
            // A stack address is not in the device's list, so the call warns and frees nothing.
            // The expected text includes a position in drm_managed, so it has to follow when that
            // position moves.
            drm_managed_free(dev, &not_managed);
            EXPECT_TRUE(board_has("WARNING: at drm_managed:259")) << board();

            machine().debug_board().clear();
            release_gpu_resources();
            // The two are the empty string and the second 100-byte block. A further line for the
            // block freed early would make nine.
            EXPECT_EQ(count_of(board(), "] REL "), 8u) << "the two blocks and the device's own six\n" << board();
        },
        DRM_DBG_CAT_MANAGED);
}

TEST_F(DrmPrint, AFailedActionRunsAtOnce)
{
    run_core([&] {
        drm_dev* dev = new_device();
        ASSERT_NE(dev, nullptr);
        // Statics can be used in the lambda without a capture, which lets it convert to a plain
        // function pointer. They outlive one run, so ran is reset by hand.
        static int ran;
        static int data;
        ran = 0;
        auto action = [](drm_dev*, void* d) {
            EXPECT_EQ(d, &data);
            ran++;
        };
        // A node with one data pointer: the class it comes from is drained
        // and the host refuses a refill.
        void* probe = kmalloc(48, ALLOC_KERNEL);
        // The usable size of a 48-byte probe tells which size class the node would come from, so
        // the test drains that one.
        usize block = kmalloc_usable_size(probe);
        kfree(probe);
        std::vector<void*> taken = drain_size_class(machine(), block);
        machine().fail_calls("KernelAlloc");
        // With no block and no refill the action cannot be recorded. It runs at once instead, so
        // the caller has nothing left to clean up after -ENOMEM.
        EXPECT_EQ(drm_managed_add_action_or_run(dev, action, &data, "fails"), -ENOMEM);
        EXPECT_EQ(ran, 1);
        free_all(taken);
        // With the blocks back in their class the node can be made. The action now waits for the
        // device's release, so ran stays at 1 until then.
        EXPECT_EQ(drm_managed_add_action_or_run(dev, action, &data, "works"), 0);
        EXPECT_EQ(ran, 1);
        release_gpu_resources();
        EXPECT_EQ(ran, 2);
    });
}

// ---------------------------------------------------------------------------
// Printer objects.

namespace {

struct capture_sink {
    std::string text;
    drm_print_sink sink;
    // The sink's argument points back at this object, and the callback uses it to find text. A
    // copied or moved capture_sink would still write to the old one.
    capture_sink()
        : sink{[](drm_print_sink* p, va_format* vaf) {
                   char buf[256];
                   str_printf(buf, sizeof buf, "%pV", vaf);
                   static_cast<capture_sink*>(p->arg)->text += buf;
               },
               nullptr, this, nullptr}
    {
    }
};

}  // namespace

// For example, 0x5 has bits 0 and 2 set and gives \"first,third\". The 0x8 case has bit 3, beyond
// three names, and prints as if no bit were set.
TEST_F(DrmPrint, BitNamesListTheSetBits)
{
    const char* const names[] = {"first", "second", "third"};
    const char* const gap[] = {"a", nullptr, "c"};
    const struct {
        u32 value;
        const char* const* names;
        u32 count;
        const char* text;
    } cases[] = {
        {0, names, 3, "(none)"},
        {0x5, names, 3, "first,third"},
        {0x8, names, 3, "(none)"},  // a bit past the names
        {0x7, gap, 3, "a,c"},       // a missing name is skipped with a warning
    };
    run([&] {
        for (const auto& c : cases) {
            capture_sink out;
            drm_print_bit_names(&out.sink, c.value, c.names, c.count);
            EXPECT_EQ(out.text, c.text) << c.value;
        }
        // One warning for the four cases: the missing name in gap causes it, while the bit past
        // the names is ignored silently.
        EXPECT_EQ(count_of(board(), "WARNING: at drm_print:230"), 1u) << board();
    });
}

TEST_F(DrmPrint, ADumpWindowKeepsItsPartOfTheDump)
{
    run([&] {
        // Start 10, room 5: ten bytes before the window, then eight of which
        // the first five fit.
        char buf[16];
        // The dots show which bytes were written: a dot left after the text means that neither
        // text nor a terminator went past the room.
        std::memset(buf, '.', sizeof buf);
        drm_dump_window w = {buf, 10, 5, 0};
        drm_print_sink p = drm_dump_window_sink(&w);
        drm_printer_puts(&p, "0123456789");
        EXPECT_EQ(w.offset, 10u);
        drm_printer_puts(&p, "abcdefgh");
        EXPECT_EQ(std::string(buf, 6), "abcde.");
        EXPECT_EQ(w.remaining, 0u);
        drm_printer_printf(&p, "%s", "more");
        EXPECT_EQ(w.offset, 15u) << "a full window takes nothing";

        // Formatted text that straddles the window's start.
        std::memset(buf, '.', sizeof buf);
        // The sink keeps a pointer to w, so assigning new values restarts the window without a new
        // sink. Start 4 cuts \"123-\" and writes \"xyz\", leaving room for 5; \"AB\" leaves 3,
        // which \"CDE\" fills.
        w = {buf, 4, 8, 0};
        drm_printer_printf(&p, "%d-%s", 123, "xyz");  // "123-xyz"
        drm_printer_printf(&p, "%s", "AB");           // fits whole
        drm_printer_printf(&p, "%s", "CDEFG");        // three bytes of room
        EXPECT_EQ(std::string(buf, 9), "xyzABCDE.");
        EXPECT_EQ(w.remaining, 0u);

        // Counting only.
        w = {nullptr, 0, 100, 0};
        // With a null buffer the window just counts. Eight digits move the offset from 0 to 8 and
        // the room from 100 to 92.
        drm_printer_printf(&p, "%08x", 0x1234u);
        EXPECT_EQ(w.offset, 8u);
        EXPECT_EQ(w.remaining, 92u);
    });
}

TEST_F(DrmPrint, RegisterSetsLineUpTheirNames)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        auto* regs = static_cast<u32*>(kzalloc(16, ALLOC_KERNEL));
        // The names below give byte offsets, so PIPE_STAT at 8 reads regs[2], the third 32-bit
        // word.
        regs[0] = 0xdeadbeef;
        regs[2] = 0x10;
        const drm_register_name names[] = {{"CTL", 0}, {"PIPE_STAT", 8}};
        drm_register_set set = {names, 2, regs};
        capture_sink out;
        drm_print_register_set(&out.sink, &set);
        // Names are right-aligned to the longest: PIPE_STAT has nine characters, so CTL gets six
        // spaces in front.
        EXPECT_EQ(out.text, "      CTL = 0xdeadbeef\nPIPE_STAT = 0x00000010\n");
        kfree(regs);
    });
}

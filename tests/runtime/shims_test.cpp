// Small services of the one-processor runtime and the fixed results that
// callers rely on.
#include "support/sim_test.h"

#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/sched.h>
#include <vantu/shims.h>
#include <vantu/slab.h>

#include <cstdint>

using namespace vmod;

namespace {

// This brings pointer results into the table's single number column: null becomes 0, and an error
// pointer becomes its negative error code, as in the platform_device_register_stub row.
long as_long(const void* p) { return static_cast<long>(reinterpret_cast<intptr_t>(p)); }

}  // namespace

// No simulated machine is set up here, so these services have to answer from their arguments
// alone, which are mostly null.
TEST(FixedResults, EachServiceAnswersWhatItsCallersRelyOn)
{
    // The lambdas capture nothing and so convert to plain function pointers, which lets services
    // with different signatures share one table. Braces in long{...} refuse a narrowing
    // conversion; the rows that use static_cast have result types for which the conversion is
    // spelled out.
    struct {
        const char* service;
        long (*call)();
        long expected;
    } cases[] = {
        {"uevent_send_stub", [] { return long{uevent_send_stub(nullptr, 2, nullptr)}; }, 0},
        {"uevent_modalias_stub", [] { return long{uevent_modalias_stub(nullptr, nullptr)}; }, 0},
        {"uevent_plain_stub", [] { return long{uevent_plain_stub(nullptr, 2)}; }, 0},
        {"device_children_walk_stub", [] { return long{device_children_walk_stub(nullptr, nullptr, nullptr)}; }, 0},
        {"device_link_add", [] { return as_long(device_link_add(nullptr, nullptr, 0)); }, 0},
        {"device_property_read_u32_stub",
         [] {
             // The output variable must keep its 7 on failure. A changed value adds 1000 to the
             // result, which then no longer equals -EINVAL, so one comparison covers both the code
             // and the untouched variable.
             u32 v = 7;
             return long{device_property_read_u32_stub(nullptr, "clock-frequency", &v)} + (v == 7 ? 0 : 1000);
         },
         -EINVAL},
        {"bus_register_nop", [] { return long{bus_register_nop(nullptr)}; }, 0},
        {"bus_drivers_walk_stub", [] { return long{bus_drivers_walk_stub(nullptr, nullptr, nullptr, nullptr)}; }, 0},
        {"bus_devices_walk_stub", [] { return long{bus_devices_walk_stub(nullptr, nullptr, nullptr, nullptr)}; }, 0},
        {"bus_device_find_stub", [] { return as_long(bus_device_find_stub(nullptr, nullptr, nullptr, nullptr)); }, 0},
        {"pci_bus_match_stub", [] { return long{pci_bus_match_stub(nullptr, nullptr)}; }, 0},
        {"driver_register_nop", [] { return long{driver_register_nop(nullptr)}; }, 0},
        {"i2c_client_fwnode_stub", [] { return as_long(i2c_client_fwnode_stub(nullptr)); }, 0},
        {"i2c_client_irq_query_stub", [] { return long{i2c_client_irq_query_stub(nullptr, 0)}; }, 0},
        {"i2c_client_register_step_stub", [] { return long{i2c_client_register_step_stub(nullptr, nullptr)}; }, 0},
        {"component_add_stub", [] { return long{component_add_stub(nullptr, nullptr)}; }, 0},
        {"class_file_create_stub", [] { return long{class_file_create_stub(nullptr, nullptr)}; }, 0},
        {"sysfs_bin_create_stub", [] { return long{sysfs_bin_create_stub(nullptr, nullptr)}; }, 0},
        {"sysfs_attr_show_stub", [] { return long{sysfs_attr_show_stub(nullptr, nullptr, nullptr)}; }, 0},
        {"taint_test_stub", [] { return long{taint_test_stub(9)}; }, 0},
        {"sysfs_groups_create_stub", [] { return long{sysfs_groups_create_stub(nullptr, nullptr)}; }, 0},
        {"chrdev_register_stub", [] { return long{chrdev_register_stub(226, "drm", nullptr)}; }, 0},
        {"panel_orientation_quirk_lookup", [] { return long{panel_orientation_quirk_lookup(1080, 1920)}; }, -1},
        {"debugfs_open_stub", [] { return long{debugfs_open_stub(nullptr, nullptr)}; }, -ENODEV},
        {"debugfs_attr_open_stub", [] { return long{debugfs_attr_open_stub(nullptr, nullptr)}; }, -ENODEV},
        {"debugfs_attr_read_stub", [] { return long{debugfs_attr_read_stub(nullptr, nullptr, 8, nullptr)}; }, -ENODEV},
        {"debugfs_attr_write_stub", [] { return long{debugfs_attr_write_stub(nullptr, nullptr, 8, nullptr)}; },
         -ENODEV},
        {"debugfs_attr_seek_stub", [] { return static_cast<long>(debugfs_attr_seek_stub(nullptr, 0, 0)); }, -ESPIPE},
        {"debugfs_attr_release_stub", [] { return long{debugfs_attr_release_stub(nullptr, nullptr)}; }, 0},
        {"relay_open_stub", [] { return as_long(relay_open_stub("guc_log", nullptr, 4096, 8, nullptr, nullptr)); }, 0},
        {"relay_buf_full_stub", [] { return long{relay_buf_full_stub(nullptr)}; }, 1},
        {"relay_reserve_stub", [] { return as_long(relay_reserve_stub(nullptr, 64)); }, 0},
        {"relay_switch_subbuf_stub", [] { return static_cast<long>(relay_switch_subbuf_stub(nullptr, 64)); }, 0},
        {"zuv_anon_fd_create", [] { return long{zuv_anon_fd_create("[vyra_perf]", nullptr, nullptr, 0)}; }, -ENODEV},
        {"register_oom_notifier", [] { return long{register_oom_notifier(nullptr)}; }, 0},
        {"unregister_oom_notifier", [] { return long{unregister_oom_notifier(nullptr)}; }, 0},
        {"register_vmap_purge_notifier", [] { return long{register_vmap_purge_notifier(nullptr)}; }, 0},
        {"unregister_vmap_purge_notifier", [] { return long{unregister_vmap_purge_notifier(nullptr)}; }, 0},
        {"platform_device_register_stub", [] { return as_long(platform_device_register_stub(nullptr)); }, -ENODEV},
        {"irq_desc_alloc_stub", [] { return long{irq_desc_alloc_stub(-1, 0, 1, 0)}; }, -ENOMEM},
        {"irq_chip_data_set_stub", [] { return long{irq_chip_data_set_stub(5, nullptr)}; }, -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.service;
}

TEST(TicksRounding, AbsoluteCountsRoundUpToAWholeSecond)
{
    // A second is 100 ticks, and a count already on a whole second stays put. The last row wraps:
    // 0xffffffff is 4294967295, the next multiple of 100 is 4294967300, and in 32 bits that is 4.
    struct {
        u32 ticks;
        u32 rounded;
    } cases[] = {{0, 0}, {1, 100}, {99, 100}, {100, 100}, {101, 200}, {1180, 1200}, {0xffffffffu, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(ticks_round_up_second(c.ticks), c.rounded) << c.ticks;
}

TEST(TicksRounding, DelaysEndOnAWholeSecond)
{
    // The end point is what gets rounded, not the delay: 1030 + 150 is 1180, which rounds to 1200,
    // so the stretched delay is 170. At 1050 the end already falls on 1200 and the delay stays
    // 150. In the last row the end rounds to 4 after the wrap, and 4 - 0xffffffd0 in unsigned
    // arithmetic is 52.
    struct {
        u32 now;
        u32 delay;
        u32 stretched;
    } cases[] = {
        {1030, 150, 170},
        {1050, 150, 150},
        {0, 0, 0},
        {0xffffffd0u, 10, 52},  // across the wrap the rounded count wraps too
    };
    // The tick counter is global, so it is put back for the tests that follow. The loop uses
    // EXPECT and not ASSERT, because an early return would skip the restore.
    u32 saved = zuv_jiffies;
    for (const auto& c : cases) {
        zuv_jiffies = c.now;
        EXPECT_EQ(zuv_ticks_round_up_second(c.delay), c.stretched) << c.delay << " at " << c.now;
    }
    zuv_jiffies = saved;
}

using OneProcessor = SimTest;

TEST_F(OneProcessor, FunctionsRunOnProcessorZeroWithInterruptsOff)
{
    // Bit n of the mask stands for processor n, so 0x1 includes the only processor and 0x2 leaves
    // it out. with_mask decides whether a mask is passed at all, since a null mask means no
    // restriction, not an empty set.
    struct {
        const char* what;
        bool with_mask;
        unsigned long mask;
        int cond;  // -1: none
        bool runs;
    } cases[] = {
        {"all processors", false, 0, -1, true},
        {"mask with processor 0", true, 0x1, -1, true},
        {"mask without it", true, 0x2, -1, false},
        {"condition true", false, 0, 1, true},
        {"condition false", false, 0, 0, false},
    };
    // Both callbacks take a plain void pointer and capture nothing, so this record carries the
    // wanted answer in and the observations out.
    struct seen_state {
        int calls;
        bool irqs_on;
        int cond_cpu;
        int cond_answer;
    };
    run([&] {
        for (const auto& c : cases) {
            // The starting values are ones a correct run must change: interrupts are marked as on
            // and the processor as -1, so a callback that never ran cannot pass for one that did.
            seen_state seen = {0, true, -1, c.cond};
            cpu_mask mask = {{c.mask}};
            auto cond = [](int cpu, void* data) {
                auto* s = static_cast<seen_state*>(data);
                s->cond_cpu = cpu;
                return s->cond_answer != 0;
            };
            // The unary plus turns the lambda into a function pointer. Without it the conditional
            // has no common type for nullptr and a closure.
            run_on_each_cpu_cond(c.cond < 0 ? nullptr : +cond,
                                 [](void* data) {
                                     auto* s = static_cast<seen_state*>(data);
                                     s->calls++;
                                     s->irqs_on = cpu_irqs_enabled();
                                 },
                                 &seen, true, c.with_mask ? &mask : nullptr);
            EXPECT_EQ(seen.calls, c.runs ? 1 : 0) << c.what;
            // irqs_on still holds its initial true when the function was not called, so it says
            // something only for the cases that run.
            if (c.runs) {
                EXPECT_FALSE(seen.irqs_on) << c.what;
            }
            // The condition is asked about processor 0 even when its answer then keeps the
            // function from running.
            if (c.cond >= 0) {
                EXPECT_EQ(seen.cond_cpu, 0) << c.what;
            }
            // Interrupts must be back on whether the function ran, was masked out or was refused
            // by the condition.
            EXPECT_TRUE(cpu_irqs_enabled()) << c.what;
        }
    });
}

TEST_F(OneProcessor, ASectionBreakComesBackIntoTheSection)
{
    run([&] {
        zuv_irq_nest* nest = zuv_irq_lock();
        // The break must return with the section held again. The depth is still 1 and interrupts
        // are still off, so the single unlock below is enough to balance the one lock above.
        EXPECT_EQ(irq_section_break(), 1);
        EXPECT_EQ(nest->depth, 1);
        EXPECT_FALSE(cpu_irqs_enabled());
        zuv_irq_unlock();
        EXPECT_TRUE(cpu_irqs_enabled());

        auto* p = static_cast<u8*>(percpu_zalloc(40, 64));
        ASSERT_NE(p, nullptr);
        // The memory has to arrive cleared over its full 40 bytes, since callers of the z variant
        // do not clear it themselves.
        for (int i = 0; i < 40; i++)
            EXPECT_EQ(p[i], 0) << i;
        percpu_free(p);
        // An empty debug board covers the whole body: neither the section break nor the allocation
        // and its release may log a line.
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

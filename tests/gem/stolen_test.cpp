// Stolen memory: the reserved area each graphics version reads from the
// machine's registers, the allocator over the rest (its floors), stolen
// objects and the wrapping of ranges already in use.
#include "ggtt_support.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "vyra515/zuv_stolen.h"
#include <drm/drm_mm.h>
#include <drm/drm_print.h>
#include <vantu/slab.h>
#include <map>
#include <string>
#include <vector>

using namespace vmod;

namespace {

constexpr u32 stolen_mib = 1u << 20;
// A made-up stolen range: 64 MiB ending at 0x40000000 (nothing touches its
// memory: stolen objects have no page records).
constexpr u32 stolen_base = 0x3c000000;
// In bytes: 0x4000000, so the range covers offsets 0 to 0x3ffffff from stolen_base.
constexpr u32 stolen_size = 64 * stolen_mib;
// One past the last byte, 0x40000000. A resource end is inclusive, so run_stolen stores stolen_top
// - 1.
constexpr u32 stolen_top = stolen_base + stolen_size;

// Runs the stolen-memory setup against chosen register values and a chosen platform. A test first
// calls use_registers, which rebuilds the machine with those values, then run_stolen, which makes
// a device, gives it the platform and the made-up range, sets up the region and hands both to the
// test's body. Messages are read from the board afterwards.
class StolenMemory : public display_test::DisplayTest {
protected:
    // The simulated GPU is the same for every case and only its registers differ; the platform
    // under test comes from the record given to run_stolen.
    sim::machine_config config() override
    {
        return vyra_test::pc_with(vyra_test::gpu_of(ggtt_test::kbl_gpu, regs), 0x5904);
    }
    // A machine whose registers read as given.
    void use_registers(std::map<u32, u32> r)
    {
        // The values must be in place before SetUp, because config() builds the machine from them.
        // gtest has already run SetUp once and will run TearDown once more after the test, so this
        // order keeps the calls paired.
        regs = std::move(r);
        TearDown();
        SetUp();
    }
    // body gets a KBL device running under the record's platform, with the
    // stolen region set up over the made-up range.
    void run_stolen(const device_info_record& info, std::function<void(vyra_device*, gpu_memory_region*)> body)
    {
        run_display(
            [&] {
                vyra_device* dev = display_test::new_display_device();
                ASSERT_NE(dev, nullptr);
                ASSERT_TRUE(gem_test::gem_state_setup(dev));
                // The device is created and its GEM state set up first; from here on the record
                // replaces its description.
                dev->__info = info;
                dev->ggtt.vm.total = ggtt_total;
                // Both words are cleared before the one bit is set, so that no bit of the device's
                // former platform survives and a platform check matches the record alone.
                dev->__runtime.platform_mask[0] = dev->__runtime.platform_mask[1] = 0;
                dev->__runtime.platform_mask[intel_platform_mask_word(info.platform)] =
                    intel_platform_mask_bit(info.platform);
                // The range is a global that outlives the device, so it is saved here and put back
                // once the region is gone.
                io_resource saved = zuv_stolen_range;
                zuv_stolen_range.start = stolen_base;
                zuv_stolen_range.end = stolen_top - 1;
                // Setup, body and drain all run inside the runtime-pm scope, so a body needs no
                // wakeref of its own.
                with_intel_rpm(&dev->runtime_pm)
                {
                    gpu_memory_region* mem = vyra_gem_stolen_smem_setup(dev, INTEL_MEMORY_STOLEN_SYSTEM, 0);
                    ASSERT_FALSE(IS_ERR(mem));
                    dev->mm.regions[INTEL_REGION_STOLEN_SMEM] = mem;
                    body(dev, mem);
                    // Objects the body has put may still have free work waiting; it has to finish
                    // while the region they came from still exists.
                    gem_test::gem_state_drain(dev);
                    // Cleared before the put, so that the device never points at a region whose
                    // reference has been given up.
                    dev->mm.regions[INTEL_REGION_STOLEN_SMEM] = nullptr;
                    gpu_memory_region_put(mem);
                }
                zuv_stolen_range = saved;
                gem_test::gem_state_teardown(dev);
                display_test::release_display_device();
            },
            DRM_DBG_CAT_DRIVER);
    }
    // Register offset to value. Empty until a test calls use_registers.
    std::map<u32, u32> regs;
    // Size of the global GTT in bytes, copied into the device by run_stolen. It stays 0 except in
    // the test of the older chipsets, which sets it before its first run.
    u64 ggtt_total = 0;
};

}  // namespace

TEST_F(StolenMemory, EachGenerationReadsItsReservedAreaFromTheRegisters)
{
    constexpr u32 gen6_reg = 0x1082c0;
    // What is withheld runs from the reserved base to the top of stolen memory, whatever size the
    // register gives. The SNB area is 512 KiB but starts at 0x3ff00000, so a full 1 MiB is lost
    // and 65536K - 1024K = 64512K stays usable.
    const struct {
        const char* what;
        const device_info_record* info;
        std::map<u32, u32> regs;
        bool ready;
        u32 reserved;  // bytes withheld at the top
        const char* line;
    } cases[] = {
        {"VLV: the enable bit alone reserves 1 MiB at the top", &valleyview_info, {{gen6_reg, 0x1}}, true, stolen_mib,
         "GEN6_STOLEN_RESERVED = 00000001"},
        {"SNB without the enable bit: nothing reserved", &sandybridge_m_gt2_info, {{gen6_reg, stolen_top - stolen_mib}},
         true, 0, "Memory reserved for graphics device: 65536K, usable: 65536K"},
        {"SNB with a 512 KiB area", &sandybridge_m_gt2_info, {{gen6_reg, (stolen_top - stolen_mib) | 1u << 4 | 1}},
         true, stolen_mib, "usable: 64512K"},
        {"IVB with the 256 KiB bit", &ivybridge_m_gt2_info, {{gen6_reg, (stolen_top - 256 * 1024) | 1u << 5 | 1}},
         true, 256 * 1024, "usable: 65280K"},
        {"BDW whose base bits are 0: nothing reserved", &broadwell_gt2_info, {{gen6_reg, 0x1}}, true, 0,
         "usable: 65536K"},
        {"SKL: everything from the base up", &skylake_gt2_info, {{gen6_reg, (stolen_top - 2 * stolen_mib) | 1}},
         true, 2 * stolen_mib, "usable: 63488K"},
        {"BXT: the low-power size code", &broxton_info, {{gen6_reg, (stolen_top - 8 * stolen_mib) | 2u << 7 | 1}},
         true, 8 * stolen_mib, "usable: 57344K"},
        {"TGL: a 64-bit read, the enable bit not consulted", &tigerlake_info,
         {{gen6_reg, (stolen_top - 4 * stolen_mib) | 2u << 7}, {gen6_reg + 4, 0}}, true, 4 * stolen_mib,
         "GEN6_STOLEN_RESERVED = 0x000000003fc00100"},
        {"SNB base 0: an inconsistent reading, ignored", &sandybridge_m_gt2_info, {{gen6_reg, 0x1}}, true, 0,
         "inconsistent reservation"},
        {"SNB area below stolen memory: no allocator", &sandybridge_m_gt2_info,
         {{gen6_reg, (stolen_base - stolen_mib) | 1}}, false, 0, "outside stolen memory"},
    };
    // Setup reads the registers, so each case needs a rebuilt machine before its run.
    for (const auto& c : cases) {
        use_registers(c.regs);
        run_stolen(*c.info, [&](vyra_device* dev, gpu_memory_region* mem) {
            EXPECT_STREQ(mem->name, "stolen-system");
            EXPECT_TRUE(mem->is_private);
            // A failing ASSERT returns from this lambda only; run_stolen still drains, puts the
            // region and restores the range.
            ASSERT_EQ(dev->mm.stolen_ready, c.ready) << c.what;
            // Setup still returns a valid region when the reservation is unusable; only the
            // allocator is absent, and creating an object reports that as -ENODEV.
            if (!c.ready) {
                EXPECT_EQ(vyra_gem_object_new_stolen(dev, 4096), ERR_PTR<drm_vyra_gem_object>(-ENODEV)) << c.what;
                return;
            }
            EXPECT_EQ(dev->mm.stolen_usable_size, stolen_size - c.reserved) << c.what;
            // With the IVB values the reserved part starts at 0x40000000 - 0x40000 = 0x3ffc0000.
            if (c.reserved) {
                EXPECT_EQ(dev->mm.dsm_reserved.start, stolen_top - c.reserved) << c.what;
            }
        });
        EXPECT_TRUE(board_has(c.line)) << c.what << "\n" << board();
    }
}

TEST_F(StolenMemory, NodesKeepClearOfTheFirstPagesAndObjectsSitWhereTheirNodeIs)
{
    use_registers({});
    run_stolen(kabylake_gt2_info, [](vyra_device* dev, gpu_memory_region*) {
        ASSERT_TRUE(dev->mm.stolen_ready);
        drm_mm_block low = {};
        // An explicit range may reach below the 0x20000 floor that plain inserts keep. It ends at
        // 0x10000, so this node cannot collide with the next ones.
        ASSERT_EQ(vyra_gem_stolen_insert_node_in_range(dev, &low, 4096, 4096, 0, 0x10000), 0);
        EXPECT_GE(low.start, 4096u) << "the first page is never handed out from version 8";
        drm_mm_block node = {};
        ASSERT_EQ(vyra_gem_stolen_insert_node(dev, &node, 4096, 4096), 0);
        EXPECT_GE(node.start, 0x20000u);

        drm_vyra_gem_object* obj = vyra_gem_object_new_stolen(dev, 3 * 4096);
        ASSERT_FALSE(IS_ERR(obj));
        EXPECT_TRUE(vyra_gem_object_is_stolen(obj));
        EXPECT_GE(obj->stolen->start, 0x20000u);
        ASSERT_TRUE(vyra_gem_object_has_pinned_pages(obj)) << "stolen objects keep their pages pinned";
        // Node offsets count from the start of stolen memory: a node at 0x20000 has the DMA
        // address 0x3c020000. The length check below shows that a single segment covers all three
        // pages.
        EXPECT_EQ(obj->mm.pages->first->dma_address, stolen_base + obj->stolen->start);
        EXPECT_EQ(obj->mm.pages->first->length, 3 * 4096u);
        EXPECT_EQ(obj->read_domains, VYRA_DOMAIN_CPU | VYRA_DOMAIN_GTT);
        EXPECT_EQ(obj->cache_level, VYRA_CACHE_LLC);
        // Copied now, because the object and its node must not be read after the put.
        u64 obj_start = obj->stolen->start;
        vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);

        // The object's range is free again.
        drm_mm_block again = {};
        again.start = obj_start;
        again.size = 3 * 4096;
        // A fixed reservation succeeds only if the whole range is free, so 0 proves that the put
        // and the drain gave back the object's node.
        EXPECT_EQ(drm_mm_reserve_fixed(&dev->mm.stolen, &again), 0);
        // These nodes live on the lambda's stack and must leave the allocator before it returns.
        vyra_stolen_release_node(dev, &again);
        vyra_stolen_release_node(dev, &node);
        vyra_stolen_release_node(dev, &low);
        // Fails even with the test's nodes released: the floor of 0x20000 leaves at most 0x3fe0000
        // of the 0x4000000 bytes asked for.
        EXPECT_EQ(vyra_gem_stolen_insert_node(dev, &node, stolen_size, 4096), -ENOSPC);
    });
}

TEST_F(StolenMemory, WrappingAPreallocatedRange)
{
    use_registers({});
    run_stolen(kabylake_gt2_info, [](vyra_device* dev, gpu_memory_region*) {
        drm_vyra_gem_object* fb = vyra_gem_object_wrap_stolen_range(dev, 0, 16 * 4096);
        ASSERT_FALSE(IS_ERR(fb));
        EXPECT_EQ(fb->stolen->start, 0u) << "a preallocated range may sit at the very start";
        EXPECT_EQ(fb->cache_level, VYRA_CACHE_NONE);
        EXPECT_EQ(fb->mm.pages->first->dma_address, stolen_base);

        // Asks for 0x8000 to 0x18000, while fb holds 0 to 0x10000.
        EXPECT_EQ(vyra_gem_object_wrap_stolen_range(dev, 8 * 4096, 16 * 4096), ERR_PTR<drm_vyra_gem_object>(-ENOSPC))
            << "overlapping a node in use";
        // The offset is 2 KiB past a page boundary. This range and the empty one below lie clear
        // of fb, so the error comes from the arguments and not from an overlap.
        EXPECT_EQ(vyra_gem_object_wrap_stolen_range(dev, 0x100800, 4096), ERR_PTR<drm_vyra_gem_object>(-EINVAL));
        EXPECT_EQ(vyra_gem_object_wrap_stolen_range(dev, 0x100000, 0), ERR_PTR<drm_vyra_gem_object>(-EINVAL));

        // What failed left the allocator as it was: the range next to it is free.
        drm_vyra_gem_object* next = vyra_gem_object_wrap_stolen_range(dev, 16 * 4096, 4096);
        // This page starts at 0x10000, inside the range refused above, so a node left behind by
        // that attempt would make this wrap fail.
        ASSERT_FALSE(IS_ERR(next));
        vyra_gem_object_put(next);
        vyra_gem_object_put(fb);
    });
    EXPECT_TRUE(board_has("creating preallocated stolen object: stolen_offset=0x00000000, size=0x00010000")) << board();
}

TEST_F(StolenMemory, OlderChipsetsReserveAroundTheirGttAndReadTheirOwnRegisters)
{
    constexpr u32 ctg_reg = 0x10034;
    constexpr u32 elk_reg = 0x10048;
    constexpr u32 pgtbl_ctl = 0x2020;
    // 256 MiB of global GTT: a 256 KiB table, here at the top of stolen memory.
    constexpr u32 gtt_start = stolen_top - 256 * 1024;
    // The GM45 and G45 rows put 0 in the other chipset's register, so reading the wrong one would
    // miss the expected size. In the row with the low upper address, 0x3f000000 is below the base
    // 0x3ff00000: that warns, yet the 1 MiB is still withheld.
    const struct {
        const char* what;
        const device_info_record* info;
        std::map<u32, u32> regs;
        u32 usable;  // whole pages
        bool warns;
        std::vector<const char*> lines;
    } cases[] = {
        {"965G: the GTT at the top is cut off", &i965g_info, {{pgtbl_ctl, gtt_start | 1}}, gtt_start - stolen_base,
         false,
         {"GTT within stolen memory at [mem 0x3ffc0000-0x3fffffff]",
          "Stolen memory adjusted to [mem 0x3c000000-0x3ffc0000]"}},
        {"G33: its GTT is never in stolen memory", &g33_info, {{pgtbl_ctl, gtt_start | 1}}, stolen_size, false,
         {"usable: 65536K"}},
        {"GM45 reads CTG", &gm45_info, {{ctg_reg, 0x3fff3ff1}, {elk_reg, 0}}, stolen_size - stolen_mib, false,
         {"CTG_STOLEN_RESERVED = 3fff3ff1", "usable: 64512K"}},
        {"G45 reads ELK", &g45_info, {{ctg_reg, 0}, {elk_reg, 0x3fff3fe1}}, stolen_size - 2 * stolen_mib, false,
         {"ELK_STOLEN_RESERVED = 3fff3fe1", "usable: 63488K"}},
        {"GM45 with the upper address below the base", &gm45_info, {{ctg_reg, 0x3f003ff1}},
         stolen_size - stolen_mib, true,
         {"drm_WARN_ON((reg_val & (0xFFFF << 16)) < *base)"}},
        {"ILK: a reservation is unexpected", &ironlake_d_info, {{elk_reg, 0x3fff3ff1}}, stolen_size - stolen_mib, true,
         {"ILK stolen reserved found? 0x3fff3ff1"}},
        {"ILK: the enable bit without an address", &ironlake_d_info, {{elk_reg, 0x1}}, stolen_size, true,
         {"ILK stolen reserved found? 0x00000001", "usable: 65536K"}},
    };
    // 256 MiB in 4 KiB pages is 65536 entries of 4 bytes, which gives the 256 KiB table that
    // gtt_start allows for.
    ggtt_total = 256ull << 20;
    // Each case's warnings are checked below.
    warnings_expected = true;
    for (const auto& c : cases) {
        use_registers(c.regs);
        // Taken after the restart and before the run, so that messages of earlier cases can
        // neither satisfy nor fail the checks on this one.
        size_t before = board().size();
        run_stolen(*c.info, [&](vyra_device* dev, gpu_memory_region*) {
            ASSERT_TRUE(dev->mm.stolen_ready) << c.what;
            // The cut 965G range includes its last byte, 0x3ffc0000, which makes 0x3fc0001 bytes;
            // the mask drops the odd byte to give 0x3fc0000.
            EXPECT_EQ(dev->mm.stolen_usable_size & ~(PAGE_SIZE - 1), c.usable) << c.what;
        });
        std::string log = board().substr(before);
        // Compared both ways: a missing warning fails the case, and so does an unexpected one.
        EXPECT_EQ(log.find("WARNING") != std::string::npos, c.warns) << c.what << "\n" << log;
        for (const char* line : c.lines)
            EXPECT_NE(log.find(line), std::string::npos) << c.what << ": " << line << "\n" << log;
    }
}

// The GuC's services and the HuC on the simulated GuC: the ADS the GuC
// reads at boot (its layout on Tiger Lake, sorted register lists that grow
// past their first array), the log level and the raw log dump, SLPC's start
// with the hardware's limits and the soft limits across a reload, GuC RC,
// and the HuC's verification with each answer of the parameter query.
#include "gt/uc_fixture.h"
#include "support/user_memory.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_workarounds.h"
#include "drivers/gpu/drm/vyra/gt/shmem_utils.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ads.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_log.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_rc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_slpc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_huc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_debugfs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_getparam.h"

#include "host/machine.h"

#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace vmod;
using uc_test::dump_text;
using uc_test::tgl_bridge;
using uc_test::tgl_gpu;

namespace {

// set_rp_limits writes the packed RP limits to this register offset before the GuC is started.
constexpr u32 rp_state_cap = 0x145998;
constexpr u32 pm_intr_mask = 0xa168;
// The parameter number that ask_huc puts into its query.
constexpr u32 huc_param = 42;

// What GETPARAM answers for the HuC: the ioctl's result, and the value
// when it succeeded.
struct getparam_reply {
    // Zero or a negative errno, exactly as vyra_getparam_ioctl returned it.
    int result;
    // Forced to 0 when the ioctl fails, so a case that expects an error also expects 0 here.
    s32 value;
};

// Sends the query through the ioctl's own entry point, with the answer going to a four-byte user
// buffer on the current machine. The buffer is first filled with 0x5a5a5a5a, so a call that
// returned 0 without writing an answer would show up as neither 0 nor 1.
getparam_reply ask_huc(vyra_device* dev)
{
    auto* answer = reinterpret_cast<s32*>(user_buffer(sim::machine::current(), 4));
    *answer = 0x5a5a5a5a;
    // The argument record carries the user address in 32 bits, hence the narrowing of the host
    // address.
    vyra_getparam_args args = {huc_param, static_cast<u32>(host_addr(answer))};
    int result = vyra_getparam_ioctl(&dev->drm, &args, nullptr);
    return {result, result ? 0 : *answer};
}

}  // namespace

// Adds what the services need around the base fixture's run_uc. Inside a run_uc body the order
// matters: choose_guc_submission and set_rp_limits come before bring_up, because the set-up and
// the start act on what they leave behind, and with_engines encloses bring_up where the register
// lists in the ADS are under test.
class UcServices : public Uc {
protected:
    // The GT's engines as the fuses leave them, with their workaround and
    // whitelist lists, around body.
    void with_engines(vyra_device* dev, const std::function<void(vyra_gt*)>& body)
    {
        vyra_gt* gt = to_gt(dev);
        intel_sseu_setup(gt);
        // A failed probe returns from with_engines here, so neither body nor the release steps
        // below run.
        ASSERT_EQ(intel_engines_probe_mmio(gt), 0);
        gt_engine* e;
        u32 id;
        for_each_gt_engine(e, gt, id)
            intel_engine_init_workarounds(e);
        // A failed ASSERT inside body returns from body only, so the lists and engines below are
        // still released.
        body(gt);
        // This frees whatever list each engine holds at this point. A body that swaps in a list of
        // its own has to put the original back before it returns.
        for_each_gt_engine(e, gt, id)
            intel_wa_list_free(&e->engine_wa_list);
        intel_engines_dispose(gt);
    }

    // GuC submission as its early set-up would choose it where the GuC
    // can submit: SLPC and RC follow it.
    static void choose_guc_submission(vyra_guc* guc)
    {
        // Both flags have to be set before the two early set-ups below, which take their choice
        // from them. The SLPC test asserts wants_run straight after this call.
        guc->can_submit = true;
        guc->wants_submit = true;
        intel_guc_slpc_setup_early(&guc->slpc);
        intel_guc_rc_setup_early(guc);
    }

    // The RP limits the GT offers (bytes 0, 1, 2: RP0, RP1, RPn in 50 MHz
    // units) and a PM interrupt mask with everything masked.
    void set_rp_limits(u32 rp0, u32 rp1, u32 rpn)
    {
        // Limits of 22, 18 and 8 give 8 << 16 | 18 << 8 | 22 = 0x081216, which stands for 1100,
        // 900 and 400 MHz.
        gpu().regs().set(rp_state_cap, rpn << 16 | rp1 << 8 | rp0);
        // Starting from all ones lets a test see exactly which bits the driver clears.
        gpu().regs().set(pm_intr_mask, ~0u);
    }
};

// ---------------------------------------------------------------------------
// ADS.

// The block on Tiger Lake (rcs0, bcs0, vcs0, vcs1, vecs0) as the GuC read
// it at boot, against the layout the GuC expects.
TEST_F(UcServices, AdsLayoutOnTigerLake)
{
    use_machine(tgl_gpu, tgl_bridge);
    run_uc(3, [&](vyra_device* dev, vyra_uc* uc) {
        // Declared inside the body so that its destructor stops the thread before run_uc tears
        // down the CT the thread reads. It is started ahead of bring_up so that CT events are
        // handled as soon as the CT is enabled.
        uc_test::irq_pump pump(&uc->guc.ct);
        with_engines(dev, [&](vyra_gt* gt) {
            bring_up(uc);
            const sim::gpu::guc_ads_seen& ads = guc().ads();
            ASSERT_EQ(ads.address, vyra_vma_offset(uc->guc.ads_binding));
            // The pointers inside the block are 32 bits wide, so the expected values are worked
            // out from a 32-bit base.
            const u32 base = static_cast<u32>(ads.address);
            // The policies take 0x60 bytes from here, up to the system info at 0x1134. That in
            // turn takes 0x280 bytes, up to the first register list at 0x13b4.
            EXPECT_EQ(ads.policies_ptr, base + 0x10d4);
            EXPECT_EQ(ads.system_info_ptr, base + 0x1134);
            EXPECT_EQ(ads.dpc_promote_time, 500000u);
            EXPECT_EQ(ads.policies_valid, 1u);
            EXPECT_EQ(ads.max_work_items, 15u);

            // Engines per class and the mapping table.
            const u32 fused = gpu().gt().engine_mask();  // a bit per engine id: vcs from 2, vecs from 10
            // Shifting each class down to bit 0 turns engine ids into instance numbers: ids 2 and
            // 3 fused in would give 0b11 for class 1. The twelve classes not listed are zero, so
            // the loops below also check that they stay empty.
            const u32 masks[16] = {1, fused >> 2 & 0xff, fused >> 10 & 0xf, 1};
            ASSERT_EQ(__builtin_popcount(masks[1]), 2) << "two video decode engines";
            for (u32 c = 0; c < 16; c++)
                EXPECT_EQ(ads.engine_masks[c], masks[c]) << "class " << c;
            for (u32 c = 0; c < 16; c++)
                for (u32 i = 0; i < 32; i++) {
                    bool present = i < 32 && (masks[c] >> i & 1);
                    // Instances run from 0 to 31, so 0x20 is one past the last and marks an entry
                    // with no engine.
                    EXPECT_EQ(ads.mapping[c][i], present ? i : 0x20) << c << "/" << i;
                }
            EXPECT_EQ(ads.generic_info[0], 1u) << "one slice";
            EXPECT_EQ(ads.generic_info[1], gt->gt_info.vdbox_sfc_mask);
            EXPECT_EQ(ads.generic_info[2], 16u) << "the doorbells per SQIDI the GPU reports";

            // One list per engine, back to back behind the header, each the
            // fixed registers, the workarounds, the whitelist slots and the
            // L3 MOCS table, sorted and once each.
            u32 next = base + 0x13b4;
            gt_engine* e;
            u32 id;
            for_each_gt_engine(e, gt, id) {
                SCOPED_TRACE(e->name);
                auto it = ads.reg_lists.find({e->engine_class, e->instance});
                ASSERT_NE(it, ads.reg_lists.end());
                EXPECT_EQ(it->second.first, next) << "lists follow each other in engine order";
                // A set sorts and merges as it fills, so comparing the GuC's list with it in order
                // checks sorting and uniqueness at once, even where a workaround names a register
                // that is also in a fixed group.
                std::set<u32> want = {e->mmio_base + 0x29c, e->mmio_base + 0x80, e->mmio_base + 0xa8};
                for (u32 i = 0; i < e->engine_wa_list.count; i++)
                    want.insert(e->engine_wa_list.list[i].reg);
                for (u32 i = 0; i < 12; i++)
                    want.insert(e->mmio_base + 0x4d0 + 4 * i);
                // These 32 offsets are absolute, not relative to mmio_base, so every engine's list
                // repeats the same ones.
                for (u32 i = 0; i < 32; i++)
                    want.insert(0xb020 + 4 * i);
                std::vector<u32> got;
                for (const auto& r : it->second.second) {
                    got.push_back(r.offset);
                    // The flag tells the GuC how to write the register back. The ring mode
                    // register needs the masked form, while the one at 0x80 is written plainly.
                    if (r.offset == e->mmio_base + 0x29c)
                        EXPECT_EQ(r.flags, 1u) << "the ring mode register is masked";
                    if (r.offset == e->mmio_base + 0x80)
                        EXPECT_EQ(r.flags, 0u);
                }
                EXPECT_EQ(got, std::vector<u32>(want.begin(), want.end()));
                // An entry is three dwords. An engine with no workarounds has 3 + 12 + 32 = 47
                // entries and so moves the address on by 564 bytes.
                next += static_cast<u32>(got.size()) * 12;
            }
            EXPECT_EQ(ads.reg_lists.size(), 5u);

            // Default-image slots: page-aligned from the end of the lists,
            // one per class present, each its class's image size.
            u32 slot = (next - base + 4095) / 4096 * 4096 + base;
            for (u8 c : {0, 1, 2, 3}) {
                SCOPED_TRACE(c);
                u32 size = intel_engine_image_size(gt, c);
                EXPECT_EQ(ads.golden_addr[c], slot);
                EXPECT_EQ(ads.golden_size[c], size);
                // The size the GuC is told is the exact image size; only the step to the next slot
                // is rounded up to whole pages.
                slot += (size + 4095) / 4096 * 4096;
            }
            EXPECT_EQ(ads.private_ptr, slot) << "the private area follows the slots";
            // The streamed message is evaluated only when the expectation fails, so front() is
            // never called on an empty list.
            EXPECT_TRUE(guc().refusals().empty()) << guc().refusals().front();
        });
    });
}

// The reset parameter decides whether the GuC may reset engines itself;
// a policy update reaches a running GuC.
TEST_F(UcServices, AdsPoliciesFollowTheResetParameterAndUpdate)
{
    use_machine(tgl_gpu, tgl_bridge);
    struct reset_case {
        u32 reset;
        u32 flags;
    };
    for (const reset_case c : {reset_case{0, 1}, reset_case{1, 1}, reset_case{2, 0}}) {
        SCOPED_TRACE(c.reset);
        run_uc(3, [&](vyra_device* dev, vyra_uc* uc) {
            uc_test::irq_pump pump(&uc->guc.ct);
            // run_uc puts back enable_guc only, so the reset parameter is restored here by hand.
            u32 saved = dev->params.reset;
            dev->params.reset = c.reset;
            bring_up(uc);
            EXPECT_EQ(guc().ads().global_flags, c.flags);
            // Picks a value that flips the flag in each case: 0 and 1 go to 2 and expect 0, while
            // 2 goes to 1 and expects 1. Policies left over from boot could therefore not pass the
            // check below.
            dev->params.reset = c.reset == 2 ? 1 : 2;
            // Counted after boot, so that exactly one more update has to come from the call below.
            u32 updates = guc().policy_updates();
            EXPECT_EQ(intel_guc_ads_update_policies(&uc->guc), 0);
            msleep(1);  // the GuC reads it after the doorbell
            EXPECT_EQ(guc().policy_updates(), updates + 1);
            EXPECT_EQ(guc().ads().global_flags, c.reset == 2 ? 1u : 0u) << "the GuC read the new policies";
            std::string text = dump_text([&](drm_print_sink* p) { intel_guc_ads_print_policies(&uc->guc, p); });
            EXPECT_NE(text.find("  DPC promote time   = 500000\n  Max num work items = 15\n"), std::string::npos)
                << text;
            dev->params.reset = saved;
        });
    }
}

// An engine whose lists outgrow the first sizing array still gets every
// register once; lists that grew after the block was sized are refused
// rather than written past it.
TEST_F(UcServices, AdsRegisterListsGrowPastTheirFirstArrayAndNeverPastTheBlock)
{
    use_machine(tgl_gpu, tgl_bridge);
    run_uc(3, [&](vyra_device* dev, vyra_uc* uc) {
        uc_test::irq_pump pump(&uc->guc.ct);
        with_engines(dev, [&](vyra_gt* gt) {
            gt_engine* rcs = gt->engine[RCS0];
            ASSERT_NE(rcs, nullptr);
            // Keeps the original list pointer and count. with_engines frees the list afterwards,
            // and it must not be handed the storage of the vectors below.
            wa_list saved = rcs->engine_wa_list;
            std::vector<wa_entry> big(300);
            // Entries 250 to 299 repeat the registers of entries 0 to 49. As 250 is even, i & 1 is
            // the same for both copies, so the repeats agree in their last field too.
            for (u32 i = 0; i < big.size(); i++)
                big[i] = {0x20000 + 4 * (i % 250), 0, 1, 0, static_cast<u8>(i & 1)};  // 50 repeats
            // The swap comes before bring_up because the set-up sizes the block from the lists as
            // they stand then.
            rcs->engine_wa_list.list = big.data();
            rcs->engine_wa_list.count = static_cast<u32>(big.size());
            bring_up(uc);
            auto it = guc().ads().reg_lists.find({RENDER_CLASS, 0});
            ASSERT_NE(it, guc().ads().reg_lists.end());
            // The 300 workarounds shrink to 250 registers, which with the fixed ones, the
            // whitelist slots and the MOCS table make 297.
            EXPECT_EQ(it->second.second.size(), 3u + 250 + 12 + 32) << "every register once";
            EXPECT_TRUE(guc().refusals().empty());

            // More registers than the block was sized for.
            std::vector<wa_entry> bigger(400);
            // These 400 registers are all different, so the list would need 447 entries instead of
            // 297, or 1800 bytes more than this engine had when the block was sized.
            for (u32 i = 0; i < bigger.size(); i++)
                bigger[i] = {0x30000 + 4 * i, 0, 1, 0, 0};
            rcs->engine_wa_list.list = bigger.data();
            rcs->engine_wa_list.count = static_cast<u32>(bigger.size());
            // Fills the existing block again without sizing it anew, which is how the longer list
            // meets the old space.
            intel_guc_ads_rewrite(&uc->guc);
            EXPECT_TRUE(board_has("GuC ADS: register lists outgrew their space")) << board();
            rcs->engine_wa_list = saved;
        });
    });
}

// With GuC submission, each class's default image goes into its slot past
// the part the GuC keeps for itself; a class without one is reported and
// given no image.
TEST_F(UcServices, AdsTakesTheDefaultImagesPastTheGucsOwnPart)
{
    use_machine(tgl_gpu, tgl_bridge);
    run_uc(3, [&](vyra_device* dev, vyra_uc* uc) {
        with_engines(dev, [&](vyra_gt* gt) {
            choose_guc_submission(&uc->guc);
            // Only the set-up half of bring_up runs, so the GuC never boots and there is no ads()
            // record to look at. The checks below read the block straight from GPU memory instead.
            ASSERT_EQ(uc->ops->setup(uc), 0);
            gt_engine* rcs = gt->engine[RCS0];
            const u32 size = intel_engine_image_size(gt, RENDER_CLASS);
            // The comparisons below start 0x1140 bytes into the image, so it has to be longer than
            // that.
            ASSERT_GT(size, 0x1140u);
            std::vector<u8> image(size);
            // The pattern repeats only every 256 bytes, because 7 is odd. A copy shifted by a
            // smaller distance would not match; byte 0x1140, for example, has to be 0xc3.
            for (u32 i = 0; i < size; i++)
                image[i] = static_cast<u8>(i * 7 + 3);
            rcs->default_image = shmem_create_from_data("default", image.data(), size);
            ASSERT_FALSE(IS_ERR(rcs->default_image));
            intel_guc_ads_capture_default_images(&uc->guc);

            auto& mem = gpu().gt().mem();
            const u64 base = vyra_vma_offset(uc->guc.ads_binding);
            // Reads one dword at a GPU address, so the block is seen through the same mapping the
            // GuC uses.
            auto word = [&](u64 at) { return mem.read32(sim::gpu::gpu_space{}, at, {}); };
            // The slot addresses start at 0x1014 and the sizes at 0x1054, one dword per class in
            // each, which is why the loop below steps by 4 * c.
            u32 slot = word(base + 0x1014);
            ASSERT_NE(slot, 0u);
            EXPECT_EQ(word(base + 0x1054), size);
            std::vector<u8> seen(size);
            mem.read(sim::gpu::gpu_space{}, slot, seen.data(), size, {});
            EXPECT_TRUE(std::all_of(seen.begin(), seen.begin() + 0x1140, [](u8 b) { return b == 0; }))
                << "the GuC's own part stays as it was";
            // The image keeps its own offsets in the slot: the first 0x1140 bytes are left out,
            // not squeezed away.
            EXPECT_TRUE(std::equal(seen.begin() + 0x1140, seen.end(), image.begin() + 0x1140));
            for (u32 c : {1, 2, 3}) {
                SCOPED_TRACE(c);
                EXPECT_EQ(word(base + 0x1014 + 4 * c), 0u);
                EXPECT_EQ(word(base + 0x1054 + 4 * c), 0u);
            }
        });
    });
    EXPECT_TRUE(board_has("[drm] *ERROR* No engine state recorded for class 1!")) << board();
    EXPECT_TRUE(board_has("[drm] *ERROR* No engine state recorded for class 3!"));
}

// ---------------------------------------------------------------------------
// Log.

TEST_F(UcServices, LogLevelFromTheParameterAndBootWord)
{
    use_machine(tgl_gpu, tgl_bridge);
    struct level_case {
        s32 param;
        s32 level;
        u32 boot_debug;  // boot parameter 3
        const char* line;
    };
    // Level 3 gives verbosity 1, two less than the level. Levels 0 and 1 are not verbose and boot
    // with the same word, and a level that is too high is reported and falls back to 0.
    const level_case cases[] = {
        {-1, 1, 0x40, "guc_log_level=1 (enabled, verbose:no, verbosity:0)"},
        {0, 0, 0x40, "guc_log_level=0 (disabled, verbose:no, verbosity:0)"},
        {3, 3, 1, "guc_log_level=3 (enabled, verbose:yes, verbosity:1)"},
        {7, 0, 0x40, "[drm] Incompatible option detected: guc_log_level=7, verbosity too high!"},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(c.param);
        run_uc(
            3,
            [&](vyra_device*, vyra_uc* uc) {
                uc_test::irq_pump pump(&uc->guc.ct);
                bring_up(uc);
                EXPECT_EQ(uc->guc.log.level, c.level);
                EXPECT_EQ(guc().boot_params()[3], c.boot_debug);
            },
            [&](vyra_device* dev) { dev->params.guc_log_level = c.param; });
        EXPECT_TRUE(board_has(c.line)) << board();
    }
}

// Walks one running GuC through a series of levels. The rows depend on their order, since each
// starts from the level and the word the one before it left.
TEST_F(UcServices, LogLevelChangesReachTheGuc)
{
    use_machine(tgl_gpu, tgl_bridge);
    run_uc(3, [&](vyra_device*, vyra_uc* uc) {
        uc_test::irq_pump pump(&uc->guc.ct);
        bring_up(uc);
        vyra_guc_log* log = &uc->guc.log;
        ASSERT_EQ(log->level, 1);
        EXPECT_FALSE(guc().log_control().has_value()) << "an unchanged level sends nothing";
        struct set_case {
            s32 level;
            int result;
            u32 word;  // what the GuC was told
        };
        // The verbose levels follow 0x101 | (level - 2) << 4, so level 5 gives 3 << 4 | 0x101 =
        // 0x131. Level 1 gives 0x100 and level 0 gives 0. The two refused levels still expect
        // 0x100, the word sent for level 1 before them.
        const set_case cases[] = {
            {1, 0, 0},  // unchanged: nothing sent
            {3, 0, 0x111},
            {5, 0, 0x131},
            {0, 0, 0},
            {2, 0, 0x101},
            {1, 0, 0x100},
            {6, -EINVAL, 0x100},
            {-1, -EINVAL, 0x100},
        };
        for (const set_case& c : cases) {
            SCOPED_TRACE(c.level);
            EXPECT_EQ(intel_guc_log_set_level(log, c.level), c.result);
            EXPECT_EQ(guc().log_control().value_or(0), c.word);
        }
        EXPECT_EQ(log->level, 1);
    });
}

// The raw dump prints the buffer the GuC writes, four dwords a line; with
// no failed load there is no second copy. The relay needs a host facility
// this system lacks.
TEST_F(UcServices, LogRawDumpAndNoRelay)
{
    use_machine(tgl_gpu, tgl_bridge);
    run_uc(3, [&](vyra_device*, vyra_uc* uc) {
        uc_test::irq_pump pump(&uc->guc.ct);
        bring_up(uc);
        vyra_guc_log* log = &uc->guc.log;
        u64 at = vyra_vma_offset(log->buffer_binding);
        gpu().gt().mem().write32(sim::gpu::gpu_space{}, at + 0x1000, 0xfeedc0de, {});
        std::string text = dump_text([&](drm_print_sink* p) { EXPECT_EQ(intel_guc_log_dump(log, p, false), 0); });
        // The buffer is 0x13000 bytes long, which at 16 bytes a line makes 4864 lines.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 0x13000 / 16);
        // A line is four words of ten characters, three spaces and a newline: 44 characters.
        EXPECT_EQ(text.substr(0, 44), "0x00000000 0x00000000 0x00000000 0x00000000\n");
        EXPECT_NE(text.find("\n0xfeedc0de 0x00000000 0x00000000 0x00000000\n"), std::string::npos);
        // With true the dump is asked for the copy kept from a failed load. Having none is not an
        // error: the call returns 0 and prints nothing.
        EXPECT_EQ(dump_text([&](drm_print_sink* p) { EXPECT_EQ(intel_guc_log_dump(log, p, true), 0); }), "");

        EXPECT_LT(intel_guc_log_relay_open(log), 0);
        EXPECT_FALSE(intel_guc_log_relay_created(log));
        EXPECT_EQ(dump_text([&](drm_print_sink* p) { intel_guc_log_print_stats(log, p); }),
                  "GuC log relay not created\n");
    });
}

// ---------------------------------------------------------------------------
// SLPC and RC.

TEST_F(UcServices, SlpcStartsWithTheHardwareLimitsAndKeepsSoftLimitsAcrossAReload)
{
    use_machine(tgl_gpu, tgl_bridge);
    run_uc(3, [&](vyra_device*, vyra_uc* uc) {
        uc_test::irq_pump pump(&uc->guc.ct);
        vyra_guc* guc_rec = &uc->guc;
        choose_guc_submission(guc_rec);
        vyra_guc_slpc* slpc = &guc_rec->slpc;
        ASSERT_TRUE(slpc->wants_run);
        // Set before bring_up, because the hardware limits checked below are read from this
        // register while the GuC is started.
        set_rp_limits(22, 18, 8);
        bring_up(uc);
        EXPECT_EQ(guc().boot_params()[2] & 4, 4u) << "SLPC on in the boot parameters";
        EXPECT_EQ(slpc->rp0_mhz, 1100u);
        EXPECT_EQ(slpc->rp1_mhz, 900u);
        EXPECT_EQ(slpc->rpn_mhz, 400u);
        // What the GuC was told: the start overrides, then the limits.
        const u32 overrides[] = {1, 0, 0, 1, 0, 1};
        // The fallback of 99 tells a parameter that was never sent from one sent as 0.
        for (u32 id = 0; id < 6; id++)
            EXPECT_EQ(guc().slpc_param(id).value_or(99), overrides[id]) << id;
        EXPECT_EQ(guc().slpc_param(28).value_or(0), 1u);
        // Parameter 6 carries the minimum and 7 the maximum, here the hardware's RPn of 8 * 50 and
        // RP0 of 22 * 50 MHz.
        EXPECT_EQ(guc().slpc_param(6).value_or(0), 400u);
        EXPECT_EQ(guc().slpc_param(7).value_or(0), 1100u);
        // Only bit 9 is cleared from the all-ones mask that set_rp_limits wrote; the other bits
        // have to stay masked.
        EXPECT_EQ(reg(pm_intr_mask), ~(1u << 9)) << "the GuC's PM interrupt unmasked";
        EXPECT_TRUE(board_has("[drm] GuC SLPC: enabled"));

        auto info = [&] {
            return dump_text([&](drm_print_sink* p) { EXPECT_EQ(intel_guc_slpc_print_info(slpc, p), 0); });
        };
        EXPECT_EQ(info(), "\tSLPC state: running\n\tGTPERF task active: yes\n\tMax freq: 1100 MHz\n\tMin freq: 400 MHz\n");

        // Soft limits: refused outside the hardware's range or across the
        // other limit without a word to the GuC, else told to it.
        struct limit_case {
            bool max;
            u32 mhz;
            int result;
        };
        // The order matters. 950 MHz is within the hardware's 400 to 1100 but is refused as a
        // minimum because the maximum was just lowered to 900. In the same way 500 is refused as a
        // maximum once the minimum is 600.
        const limit_case cases[] = {
            {true, 300, -EINVAL}, {true, 1150, -EINVAL}, {true, 900, 0},
            {false, 950, -EINVAL}, {false, 350, -EINVAL}, {false, 600, 0},
            {true, 500, -EINVAL},
        };
        for (const limit_case& c : cases) {
            SCOPED_TRACE(c.mhz);
            int r = c.max ? intel_guc_slpc_limit_max(slpc, c.mhz) : intel_guc_slpc_limit_min(slpc, c.mhz);
            EXPECT_EQ(r, c.result);
        }
        EXPECT_EQ(guc().slpc_param(7).value_or(0), 900u);
        EXPECT_EQ(guc().slpc_param(6).value_or(0), 600u);
        EXPECT_EQ(info(), "\tSLPC state: running\n\tGTPERF task active: yes\n\tMax freq: 900 MHz\n\tMin freq: 600 MHz\n");

        // A reload starts SLPC again and applies the soft limits after the
        // hardware's.
        ASSERT_EQ(uc->ops->hw_setup(uc), 0);
        EXPECT_EQ(guc().slpc_param(7).value_or(0), 900u);
        EXPECT_EQ(guc().slpc_param(6).value_or(0), 600u);
        EXPECT_EQ(slpc->soft_max_mhz, 900u);
        EXPECT_EQ(slpc->soft_min_mhz, 600u);
    });
}

// Holds the simulated SLPC in its reset state and follows the failure upwards: the start returns
// -EIO, and the state, the failed reset event and the failed initialization are each reported.
TEST_F(UcServices, SlpcThatNeverRunsFailsTheLoad)
{
    use_machine(tgl_gpu, tgl_bridge);
    run_uc(3, [&](vyra_device*, vyra_uc* uc) {
        uc_test::irq_pump pump(&uc->guc.ct);
        choose_guc_submission(&uc->guc);
        set_rp_limits(22, 18, 8);
        guc().set_slpc_stuck(true);
        // The two halves of bring_up are called separately because the second is expected to fail
        // here, and bring_up asserts that both succeed.
        ASSERT_EQ(uc->ops->setup(uc), 0);
        EXPECT_EQ(uc->ops->hw_setup(uc), -EIO);
        guc().set_slpc_stuck(false);
    });
    EXPECT_TRUE(board_has("[drm] *ERROR* SLPC not enabled! State = resetting")) << board();
    EXPECT_TRUE(board_has("[drm] *ERROR* SLPC Reset event returned (-EIO)")) << board();
    EXPECT_TRUE(board_has("GuC initialization failed -5"));
}

// Takes the RC switch through its refusals in order, first without GuC submission and then with a
// GuC that has not started, before switching control to the GuC and back to the host.
TEST_F(UcServices, GucRcSwitchesRc6Control)
{
    use_machine(tgl_gpu, tgl_bridge);
    run_uc(2, [&](vyra_device*, vyra_uc* uc) {
        uc_test::irq_pump pump(&uc->guc.ct);
        vyra_guc* g = &uc->guc;
        EXPECT_EQ(intel_guc_rc_to_guc(g), -EOPNOTSUPP) << "without GuC submission";
        choose_guc_submission(g);
        EXPECT_EQ(intel_guc_rc_to_guc(g), -EINVAL) << "the GuC does not run yet";
        set_rp_limits(22, 18, 8);
        bring_up(uc);
        EXPECT_EQ(intel_guc_rc_to_guc(g), 0);
        // The fallback of 9 is neither mode, so a request that never reached the GuC fails both
        // checks: 1 means the GuC controls RC6 and 0 the host.
        EXPECT_EQ(guc().rc_mode().value_or(9), 1u);
        EXPECT_EQ(intel_guc_rc_to_host(g), 0);
        EXPECT_EQ(guc().rc_mode().value_or(9), 0u);
    });
    EXPECT_TRUE(board_has("[drm] GuC RC: enabled"));
    EXPECT_TRUE(board_has("[drm] GuC RC: disabled"));
}

// The debug files: which the tables would give on this host, which has no
// debug files to open, and the contents they print.
TEST_F(UcServices, DebugFilesFollowTheirTestsAndOpenNowhere)
{
    use_machine(tgl_gpu, tgl_bridge);
    run_uc(0, [&](vyra_device*, vyra_uc* uc) {
        // The result has one bit per table row, set where the row's test lets the file exist. Bit
        // 0 is guc_info, the same row 0 whose contents are printed further down.
        EXPECT_EQ(intel_guc_debugfs_register(&uc->guc, nullptr), 0b001u) << "guc_info only";
        EXPECT_EQ(intel_guc_log_debugfs_register(&uc->guc.log, nullptr), 0b0011u) << "the two dumps only";
        EXPECT_EQ(intel_huc_debugfs_register(&uc->huc, nullptr), 1u);
        std::string text = dump_text([&](drm_print_sink* p) { intel_huc_print_info(&uc->huc, p); });
        EXPECT_EQ(text, "HuC disabled\n");
    });
    run_uc(3, [&](vyra_device*, vyra_uc* uc) {
        uc_test::irq_pump pump(&uc->guc.ct);
        choose_guc_submission(&uc->guc);
        set_rp_limits(22, 18, 8);
        bring_up(uc);
        // With the GuC running and submission chosen, the tests of all three GuC files and all
        // four log files pass.
        EXPECT_EQ(intel_guc_debugfs_register(&uc->guc, nullptr), 0b111u);
        EXPECT_EQ(intel_guc_log_debugfs_register(&uc->guc.log, nullptr), 0b1111u);
        const uc_debugfs_table* guc_files = intel_guc_debugfs_table();
        for (u32 i = 0; i < guc_files->count; i++)
            EXPECT_EQ(intel_uc_debugfs_open(&guc_files->rows[i]), -ENODEV) << guc_files->rows[i].name;
        // Calls the row's show function directly, which prints the contents even though opening
        // the file gives -ENODEV.
        std::string info = dump_text([&](drm_print_sink* p) { EXPECT_EQ(guc_files->rows[0].show(&uc->guc, p), 0); });
        for (const char* line : {"GuC firmware: vyra/tgl_guc_62.0.0.bin\n", "\tstatus: RUNNING\n",
                                 "GuC log relay not created\n", "CT enabled\n", "  Max num work items = 15\n"})
            EXPECT_NE(info.find(line), std::string::npos) << line << info;
        std::string slpc = dump_text([&](drm_print_sink* p) { EXPECT_EQ(guc_files->rows[2].show(&uc->guc, p), 0); });
        EXPECT_NE(slpc.find("\tMax freq: 1100 MHz\n"), std::string::npos) << slpc;

        vyra_guc_log* log = &uc->guc.log;
        EXPECT_EQ(intel_guc_log_level_set(log, 4), 0);
        EXPECT_EQ(intel_guc_log_level_get(log), 4);
        EXPECT_EQ(guc().log_control().value_or(0), 0x121u);
        // Cut to 32 bits this value would be 0, a valid level that turns logging off, so it has to
        // be refused while it is still 64 bits wide.
        EXPECT_EQ(intel_guc_log_level_set(log, 1ll << 32), -EINVAL);
        // Success is reported as the number of bytes taken, here both characters including the
        // newline. Text that is not a number is refused instead.
        EXPECT_EQ(intel_guc_log_relay_write(log, "2\n", 2), 2) << "a flush of a relay never started";
        EXPECT_EQ(intel_guc_log_relay_write(log, "two", 3), -EINVAL);
    });
}

// ---------------------------------------------------------------------------
// HuC.

// Each answer of the parameter query, from the case that gives it.
TEST_F(UcServices, HucStatusAnswersTheParameterQuery)
{
    // A copy of the Tiger Lake record with another platform, so the platform is the only thing
    // that differs when the driver looks for its HuC firmware.
    device_info_record dg1 = tigerlake_info;
    dg1.platform = INTEL_DG1;
    struct huc_case {
        const char* name;
        s32 enable_guc;
        // Run by run_uc ahead of the early set-up and the firmware fetch, so a changed file or
        // record is what the driver finds.
        std::function<void(vyra_device*)> before;
        int result;
        s32 value;
        s32 state;
    };
    const huc_case cases[] = {
        {"verified", 3, {}, 0, 1, UC_FW_RUNNING},
        {"refused by the GuC", 3,
         [this](vyra_device*) {
             // The version matches the one in the file's name, so only the signature is wrong. The
             // file is fetched and uploaded, and it is the GuC that turns it down: the query then
             // succeeds with 0 instead of failing.
             sim::gpu::uc_image_spec bad = {.major = 7, .minor = 9, .good_signature = false};
             write_file("vyra/tgl_huc_7.9.3.bin", sim::gpu::uc_image(bad));
         },
         0, 0, UC_FW_LOAD_FAIL},
        {"switched off", 1, {}, -EOPNOTSUPP, 0, UC_FW_DISABLED},
        {"no file", 3, [this](vyra_device*) { remove_file("vyra/tgl_huc_7.9.3.bin"); }, -ENOPKG, 0,
         UC_FW_MISSING},
        {"no HuC firmware for the platform", 3,
         [&](vyra_device* dev) { use_record(dev, dg1); }, -ENODEV, 0, UC_FW_NOT_SUPPORTED},
    };
    for (const huc_case& c : cases) {
        SCOPED_TRACE(c.name);
        use_machine(tgl_gpu, tgl_bridge);
        // Holds the device's own record between the two lambdas: the hook saves it before the case
        // can replace it, and the body puts it back before run_uc tears the device down.
        device_info_record info = {};
        run_uc(
            c.enable_guc,
            [&](vyra_device* dev, vyra_uc* uc) {
                uc_test::irq_pump pump(&uc->guc.ct);
                // Not every case leaves the GuC in use, and bring_up asserts success, so it is
                // called only where there is a GuC to start.
                if (intel_guc_is_used(&uc->guc))
                    bring_up(uc);
                EXPECT_EQ(uc->huc.fw.status, c.state);
                getparam_reply r = ask_huc(dev);
                EXPECT_EQ(r.result, c.result);
                EXPECT_EQ(r.value, c.value);
                // The simulated GuC's own verdict has to agree with the driver's answer, so a 1
                // cannot come from the driver's bookkeeping alone.
                EXPECT_EQ(guc().huc_verified(), c.value == 1);
                use_record(dev, info);
            },
            [&](vyra_device* dev) {
                info = dev->__info;
                if (c.before)
                    c.before(dev);
            });
    }
}

// Authenticates once between the set-up and the start, when the image is fetched but not uploaded.
// The refusal must leave the firmware loadable, so that the normal start afterwards still uploads
// and verifies it.
TEST_F(UcServices, HucAuthenticationNeedsTheUploadedImage)
{
    use_machine(tgl_gpu, tgl_bridge);
    run_uc(3, [&](vyra_device*, vyra_uc* uc) {
        uc_test::irq_pump pump(&uc->guc.ct);
        ASSERT_EQ(uc->ops->setup(uc), 0);
        EXPECT_EQ(uc->huc.fw.status, UC_FW_LOADABLE);
        EXPECT_EQ(intel_huc_authenticate(&uc->huc), -ENOEXEC) << "nothing was uploaded";
        // The early attempt must not mark the firmware as failed, or the start below could not
        // bring it to running.
        EXPECT_EQ(uc->huc.fw.status, UC_FW_LOADABLE);
        EXPECT_FALSE(guc().huc_verified());
        ASSERT_EQ(uc->ops->hw_setup(uc), 0);
        EXPECT_EQ(uc->huc.fw.status, UC_FW_RUNNING);
        // Bit 0 is set once the image is verified, and the info print below shows the same
        // register as 0x00000001.
        EXPECT_EQ(gpu().mmio_read(0, 0xc1dc, 4) & 1, 1u) << "the HuC status register shows the verdict";
        std::string text = dump_text([&](drm_print_sink* p) { intel_huc_print_info(&uc->huc, p); });
        EXPECT_NE(text.find("HuC firmware: vyra/tgl_huc_7.9.3.bin\n"), std::string::npos) << text;
        EXPECT_NE(text.find("HuC status: 0x00000001\n"), std::string::npos) << text;
    });
    EXPECT_TRUE(board_has("[drm] HuC firmware vyra/tgl_huc_7.9.3.bin version 7.9 authenticated:yes")) << board();
}

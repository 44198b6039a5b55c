// The display core's initialisation on KABYLAKE, TIGERLAKE and ALDERLAKE_P
// as the registers show it (DC states off, power well 1, the CD clock, the
// DBUF slices, memory credits and bandwidth buddy, combo PHYs), the combo
// PHYs left alone when already right, the allowed DC states per parameter,
// the DC state write and its read-back, and the DBUF slice requests.
#include "core_init_support.h"

#include "drivers/gpu/drm/vyra/display/intel_combo_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/intel_step.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>

using namespace vmod;
using namespace core_init_test;

namespace {

// What one platform's initialisation must leave.
struct boot_expect {
    // Both bits must read back as set; the pair sits at bits 28 and 29 on KABYLAKE and at bits 0
    // and 1 on the other two.
    u32 pw1_bits;        // power well 1 request and state in the driver's register
    // Used as a loop bound from PHY A, so 0 skips the PHY checks altogether.
    u32 combo_phys;      // PHYs A.. that are combo PHYs
    bool dbuf_tracker;   // tracker state service of every slice set to 8
    u32 abox_credits;    // ABOX 0 control (0: untouched)
    u32 buddy_page_mask; // the first ABOX's buddy page mask (0: untouched)
    // Index into registers 0x10 apart: 1 moves the page mask check from 0x45134 to 0x45144.
    u32 first_abox;
    bool err_mask;       // 0x4421c all ones
};

// Each fixture fixes the GPU, and where given the bridge, that CoreOn builds its machine from, so
// the choice of fixture decides the platform under test.
class CoreKbl : public CoreOn<ci_kbl_gpu> {};
class CoreTgl : public CoreOn<ci_tgl_gpu, ci_tgl_bridge> {};
class CoreAdlp : public CoreOn<ci_adlp_gpu, ci_tgl_bridge> {};

// The LPDDR4 dual-channel memory the buddy tables are looked up with.
void lpddr4_dual(vyra_device* dev)
{
    dev->dram_info.type = INTEL_DRAM_LPDDR4;
    dev->dram_info.channel_count = 2;
}

// Runs inside the with_core callback, once initialisation is done, and compares both the registers
// and the driver's own records with the expectation. It uses EXPECT throughout, so one wrong
// register does not hide the others.
template <typename Fixture>
void check_boot(Fixture& t, vyra_device* dev, const boot_expect& e)
{
    EXPECT_EQ(t.reg(ci_dc_state_en), 0u) << "DC states off";
    // The driver's record has to agree with the register, as later DC state writes are checked
    // against it.
    EXPECT_EQ(dev->dmc.current_dc_state, 0u);
    EXPECT_EQ(t.reg(ci_pwr_well_driver) & e.pw1_bits, e.pw1_bits) << "power well 1 requested and on";
    EXPECT_NE(dev->cdclk.hw.cdclk, 0u);
    EXPECT_NE(dev->cdclk.hw.vco, 0u);
    EXPECT_NE(t.reg(ci_cdclk_ctl), 0u);
    // The request bit is what the driver asks for and the state bit is the answer, so both are
    // needed to call the slice on.
    EXPECT_EQ(t.reg(ci_dbuf_ctl_s0) & (ci_dbuf_request | ci_dbuf_state), ci_dbuf_request | ci_dbuf_state) << "DBUF slice 1 on";
    EXPECT_EQ(dev->powered_dbuf_slices & 1u, 1u);
    // The tracker field is five bits wide, bits 19 to 23: a value of 8 appears in the register as
    // 0x00400000.
    u32 tracker = (t.reg(ci_dbuf_ctl_s0) >> 19) & 0x1f;
    EXPECT_EQ(tracker, e.dbuf_tracker ? 8u : 0u);
    // A zero expectation skips this check and does not prove the register untouched; a test that
    // needs such proof reads the register itself. The same holds for the page mask below.
    if (e.abox_credits)
        EXPECT_EQ(t.reg(0x45038), e.abox_credits);
    if (e.buddy_page_mask)
        EXPECT_EQ(t.reg(0x45134 + 0x10 * e.first_abox), e.buddy_page_mask);
    // Checked in both directions, unlike the two optional values above: without err_mask the
    // register must still be zero.
    EXPECT_EQ(t.reg(0x4421c), e.err_mask ? 0xffffffffu : 0u);
    for (u32 phy = 0; phy < e.combo_phys; phy++) {
        SCOPED_TRACE(testing::Message() << "combo PHY " << char('A' + phy));
        u32 base = ci_combo_phy_base[phy];
        EXPECT_EQ(t.reg(ci_phy_misc(phy)) & (1u << 23), 0u) << "compensation powered";
        EXPECT_NE(t.reg(base + 0x100) & (1u << 31), 0u);
        EXPECT_NE(t.reg(base + 0x14) & (1u << 4), 0u);
        // This value and the next belong to the process selector the PHY reports at boot. Another
        // selector calls for another pair, as the mismatch test shows with 0x9a00ab25 and
        // 0x8ae38ff1.
        EXPECT_EQ(t.reg(base + 0x124), 0x62ab67bbu);
        EXPECT_EQ(t.reg(base + 0x128), 0x51914f96u);
        EXPECT_EQ(t.reg(base + 0x120) & (1u << 24), phy == 0 ? 1u << 24 : 0u) << "only PHY A drives the reference";
        // The top three bits must read 101: bits 31 and 29 set, bit 30 clear.
        EXPECT_EQ(t.reg(base + 0x8a0) >> 29, 0x5u);
        EXPECT_EQ((t.reg(base + 0x804) >> 20) & 3, 3u);
    }
}

// Writes that land in a combo PHY's block or its control register.
bool touches_combo_phy(const sim::gpu::reg_access& a, u32 phys)
{
    // phys counts from PHY A, so 1 asks about A alone and 2 about A or B. Each block is the
    // half-open range of 0x1000 bytes from its base; the control register lies outside it and is
    // compared separately.
    for (u32 phy = 0; phy < phys; phy++)
        if ((a.offset >= ci_combo_phy_base[phy] && a.offset < ci_combo_phy_base[phy] + 0x1000) || a.offset == ci_phy_misc(phy))
            return true;
    return false;
}

}  // namespace

TEST_F(CoreKbl, BootLeavesDcOffPowerWell1TheCdClockAndDbufSlice1On)
{
    // The first callback sees the initialised device. The second runs ahead of the initialisation,
    // which is why the 0x2 it puts in the register turns up in the mismatch message and is gone
    // again by the time check_boot reads zero.
    with_core(
        [&](vyra_device* dev) {
            check_boot(*this, dev, {.pw1_bits = 3u << 28, .combo_phys = 0, .dbuf_tracker = false, .abox_credits = 0,
                                    .buddy_page_mask = 0, .first_abox = 0, .err_mask = false});
            EXPECT_TRUE(board_has("DC state mismatch (0x0 -> 0x2)")) << "the firmware left DC6 enabled";
        },
        [&](vyra_device*) { gpu().regs().set(ci_dc_state_en, 0x2); });
}

TEST_F(CoreTgl, BootSetsUpComboPhysDbufTrackersCreditsAndTheReducedBuddyTable)
{
    with_core(
        [&](vyra_device* dev) {
            check_boot(*this, dev, {.pw1_bits = 3u, .combo_phys = 2, .dbuf_tracker = true,
                                    .abox_credits = 0x00111010, .buddy_page_mask = 0x3, .first_abox = 1,
                                    .err_mask = false});
            // check_boot reads the tracker of slice 1 only, so the second slice is looked at here.
            EXPECT_EQ((reg(ci_dbuf_ctl_s1) >> 19) & 0x1f, 8u) << "every slice's tracker, powered or not";
            EXPECT_EQ(reg(0x46434) & 0x0f000000u, 0x0f000000u);
            EXPECT_EQ(reg(0xc2020), 0u) << "an Ice Lake PCH keeps its clock gating";
        },
        [&](vyra_device* dev) {
            // The memory type, stepping and PCH type must be in place before initialisation, since
            // the buddy table and the clock gating are chosen from them. With this same memory
            // ALDERLAKE_P ends up with page mask 0x1c instead of 0x3.
            lpddr4_dual(dev);
            dev->__runtime.step.display_step = STEP_B2;
            dev->pch_type = PCH_ICELAKE;
        });
}

TEST_F(CoreAdlp, BootLeavesCreditsAndTrackersToTheHardwareAndTakesTheNormalBuddyTable)
{
    with_core(
        [&](vyra_device* dev) {
            check_boot(*this, dev, {.pw1_bits = 3u, .combo_phys = 2, .dbuf_tracker = false, .abox_credits = 0,
                                    .buddy_page_mask = 0x1c, .first_abox = 0, .err_mask = true});
            // abox_credits is 0 above, which makes check_boot skip this register, so it is read
            // here.
            EXPECT_EQ(reg(0x45038), 0u) << "no memory-bus credits on ALDERLAKE_P";
        },
        lpddr4_dual);
}

TEST_F(CoreTgl, ComboPhysAlreadyRightAreLeftAloneAndAMismatchReprogramsOnlyThatPhy)
{
    with_core([&](vyra_device* dev) {
        // Marks the current end of the trace, so the writes made during boot are not counted
        // against the second init.
        size_t from = trace_mark();
        intel_combo_phy_init(dev);
        for (const auto& a : writes_from(from))
            EXPECT_FALSE(touches_combo_phy(a, 2)) << std::hex << a.offset;
        EXPECT_TRUE(board_has("Combo PHY A already enabled, won't reprogram it."));
        EXPECT_TRUE(board_has("Combo PHY B already enabled, won't reprogram it."));

        // PHY B's process selector changes under it: its values no longer
        // match, so it alone is set up again, with the new set.
        gpu().regs().set(ci_combo_phy_base[1] + 0x10c, 0x06u << 24);
        from = trace_mark();
        intel_combo_phy_init(dev);
        bool a_written = false, b_written = false;
        // Asking with 1 finds writes to PHY A; a hit with 2 that is no hit with 1 can only be PHY
        // B.
        for (const auto& a : writes_from(from)) {
            a_written |= touches_combo_phy(a, 1);
            b_written |= touches_combo_phy(a, 2) && !touches_combo_phy(a, 1);
        }
        EXPECT_FALSE(a_written);
        EXPECT_TRUE(b_written);
        // 0x6c124 is PHY B's base plus 0x124. The current value is still the one from boot, while
        // the expected one already follows the new selector.
        EXPECT_TRUE(board_has("Combo PHY B reg 0006c124 state mismatch: current 62ab67bb mask ffffffff expected 9a00ab25"));
        // The mask compares bits 0 to 7 and 16 to 23 and leaves the other two bytes out.
        EXPECT_EQ(reg(ci_combo_phy_base[1] + 0x104) & 0x00ff00ffu, 0x00440000u);
        EXPECT_EQ(reg(ci_combo_phy_base[1] + 0x124), 0x9a00ab25u);
        EXPECT_EQ(reg(ci_combo_phy_base[1] + 0x128), 0x8ae38ff1u);
        EXPECT_TRUE(icl_combo_phy_state_ok(dev, PHY_B));
    });
}

TEST_F(CoreTgl, UninitShutsThePhysFromTheHighestDown)
{
    with_core([&](vyra_device* dev) {
        size_t from = trace_mark();
        // Only writes to offset 0x100 of each PHY are collected, so the comparison fixes both the
        // order, B before A, and the count of one write per PHY.
        icl_combo_phys_uninit(dev);
        std::vector<u32> order;
        for (const auto& a : writes_from(from))
            if (a.offset == ci_combo_phy_base[0] + 0x100 || a.offset == ci_combo_phy_base[1] + 0x100)
                order.push_back(a.offset);
        EXPECT_EQ(order, (std::vector<u32>{ci_combo_phy_base[1] + 0x100, ci_combo_phy_base[0] + 0x100}));
        for (u32 n = 0; n < 2; n++) {
            // The reverse of what check_boot expects after init: bit 31 at offset 0x100 is clear
            // and bit 23 of the control register is set.
            EXPECT_EQ(reg(ci_combo_phy_base[n] + 0x100) & (1u << 31), 0u);
            EXPECT_NE(reg(ci_phy_misc(n)) & (1u << 23), 0u);
            EXPECT_FALSE(icl_combo_phy_is_on(dev, static_cast<phy>(n)));
        }
        EXPECT_FALSE(board_has("state changed unexpectedly"));
    });
}

TEST_F(CoreTgl, LanePowerDownPatternsFollowTheLaneCountAndReversal)
{
    // A set bit in the pattern powers a lane down. One DP lane gives 0xe, leaving lane 0 on;
    // reversed it gives 0x7, leaving lane 3 on. DSI has patterns of its own: one lane gives 0xb,
    // which leaves lane 2 on. Three DP lanes have no pattern and end with 0x0, all lanes powered.
    struct lane_case {
        bool dsi;
        int lanes;
        bool reversed;
        u32 pattern;
    } cases[] = {
        {false, 1, false, 0xe}, {false, 1, true, 0x7}, {false, 2, false, 0xc}, {false, 2, true, 0x3},
        {false, 4, false, 0x0}, {false, 3, false, 0x0}, {true, 1, false, 0xb},  {true, 2, false, 0xa},
        {true, 3, false, 0x8},  {true, 4, false, 0x0},
    };
    // Needed for the three-lane DP row, which is meant to raise the missing case warning.
    warnings_expected = true;
    with_core([&](vyra_device* dev) {
        constexpr u32 cl_dw10 = 0x162000 + 0x28;
        for (const lane_case& c : cases) {
            SCOPED_TRACE(testing::Message() << (c.dsi ? "DSI " : "DP ") << c.lanes << (c.reversed ? " reversed" : ""));
            // Bits beside the field stay as they were.
            gpu().regs().set(cl_dw10, 0xffffff0fu | 0x50u);
            intel_combo_phy_set_lane_power(dev, PHY_A, c.dsi, c.lanes, c.reversed);
            // The field is bits 4 to 7 and is preset to 0x5, which matches no row, so a skipped
            // write would be noticed. For pattern 0xe the register goes from 0xffffff5f to
            // 0xffffffef.
            EXPECT_EQ(reg(cl_dw10), 0xffffff0fu | c.pattern << 4);
        }
        EXPECT_TRUE(board_has("Missing case (lane_count == 3)"));
    });
}

// ---------------------------------------------------------------------------
// Allowed DC states.

namespace {

// One row gives the two module parameters and what intel_dc_states_init must make of them on that
// platform: the mask of allowed states, the target state and, if any, the message.
struct dc_case {
    const char* platform;
    const device_info_record* info;
    // -1 leaves the choice to the driver, which in these rows gives the same mask as the highest
    // value the platform supports.
    int enable_dc;
    int disable_power_well;
    u32 allowed;
    // At most one of 0x1 and 0x2 in these rows, even where the allowed mask has further bits.
    u32 target;
    const char* says;  // "" or what the board shows
};

// On TIGERLAKE enable_dc 3 and 4 are 1 and 2 with 0x40000000 added: 0x9 becomes 0x40000009 and 0xa
// becomes 0x4000000a. A request above the platform's maximum is lowered with a message.
// disable_power_well 0 removes 0x1 and 0x2 whatever enable_dc says, but 0x8 stays on BROXTON and
// TIGERLAKE, as it does with enable_dc 0.
const dc_case dc_cases[] = {
    {"KABYLAKE", &kabylake_gt2_info, -1, 1, 0x2, 0x2, ""},
    {"KABYLAKE", &kabylake_gt2_info, 0, 1, 0x0, 0x0, ""},
    {"KABYLAKE", &kabylake_gt2_info, 1, 1, 0x1, 0x1, ""},
    {"KABYLAKE", &kabylake_gt2_info, 2, 1, 0x2, 0x2, ""},
    {"KABYLAKE", &kabylake_gt2_info, 3, 1, 0x2, 0x2, "Adjusting requested max DC state (3->2)"},
    {"KABYLAKE", &kabylake_gt2_info, 4, 1, 0x2, 0x2, "Adjusting requested max DC state (4->2)"},
    {"KABYLAKE", &kabylake_gt2_info, 5, 1, 0x2, 0x2, "Unexpected value for enable_dc (5)"},
    {"KABYLAKE", &kabylake_gt2_info, -2, 1, 0x2, 0x2, "Unexpected value for enable_dc (-2)"},
    {"KABYLAKE", &kabylake_gt2_info, -1, 0, 0x0, 0x0, ""},
    {"BROXTON", &broxton_info, -1, 1, 0x9, 0x1, ""},
    {"BROXTON", &broxton_info, 0, 1, 0x8, 0x0, ""},
    {"BROXTON", &broxton_info, 2, 1, 0x9, 0x1, "Adjusting requested max DC state (2->1)"},
    {"BROXTON", &broxton_info, -1, 0, 0x8, 0x0, ""},
    {"ICELAKE", &icelake_info, -1, 1, 0xa, 0x2, ""},
    {"ICELAKE", &icelake_info, 1, 1, 0x9, 0x1, ""},
    {"ICELAKE", &icelake_info, 4, 1, 0xa, 0x2, "Adjusting requested max DC state (4->2)"},
    {"TIGERLAKE", &tigerlake_info, -1, 1, 0x4000000a, 0x2, ""},
    {"TIGERLAKE", &tigerlake_info, 0, 1, 0x8, 0x0, ""},
    {"TIGERLAKE", &tigerlake_info, 1, 1, 0x9, 0x1, ""},
    {"TIGERLAKE", &tigerlake_info, 2, 1, 0xa, 0x2, ""},
    {"TIGERLAKE", &tigerlake_info, 3, 1, 0x40000009, 0x1, ""},
    {"TIGERLAKE", &tigerlake_info, 4, 1, 0x4000000a, 0x2, ""},
    {"TIGERLAKE", &tigerlake_info, 5, 1, 0x4000000a, 0x2, "Unexpected value for enable_dc (5)"},
    {"TIGERLAKE", &tigerlake_info, -1, 0, 0x8, 0x0, ""},
    {"ALDERLAKE_P", &alderlake_p_info, -1, 1, 0x4000000a, 0x2, ""},
};

}  // namespace

TEST_F(CoreKbl, AllowedDcStatesFollowEnableDcDisablePowerWellAndThePlatform)
{
    run_display(
        [&] {
            for (const dc_case& c : dc_cases) {
                SCOPED_TRACE(testing::Message() << c.platform << " enable_dc=" << c.enable_dc
                                                << " disable_power_well=" << c.disable_power_well);
                // Every row gets a new device with its own info record, though the machine
                // underneath stays the KABYLAKE one. A failed ASSERT leaves the lambda and so
                // skips the remaining rows.
                display_test::device_setup s;
                s.info = c.info;
                vyra_device* dev = display_test::new_display_device(s);
                ASSERT_NE(dev, nullptr);
                dev->params.enable_dc = c.enable_dc;
                dev->params.disable_power_well = c.disable_power_well;
                // Cleared for each row, or a message from an earlier row could satisfy this one's
                // check.
                machine().debug_board().clear();
                intel_dc_states_init(dev);
                EXPECT_EQ(dev->dmc.allowed_dc_mask, c.allowed);
                EXPECT_EQ(dev->dmc.target_dc_state, c.target);
                if (c.says[0])
                    EXPECT_TRUE(board_has(c.says)) << board();
                display_test::release_display_device();
            }
        },
        DRM_DBG_CAT_KMS);
}

TEST_F(CoreKbl, ADcStateThatDoesNotHoldIsRewrittenUntilItDoes)
{
    with_core([&](vyra_device* dev) {
        // The register drops the first two writes of DC6.
        int dropped = 0;
        // Putting old_value back makes the driver's read-back see that the write did not hold.
        // Writes of other values pass untouched, and so does 0x2 from the third time on.
        gpu().regs().on_write(ci_dc_state_en, [&](u32, u32 old_value, u32 written) {
            if (written == 0x2 && dropped < 2) {
                dropped++;
                gpu().regs().set(ci_dc_state_en, old_value);
            }
        });
        size_t from = trace_mark();
        gen9_set_dc_state(dev, 0x2);
        EXPECT_EQ(reg(ci_dc_state_en), 0x2u);
        EXPECT_EQ(dev->dmc.current_dc_state, 0x2u);
        // One first write and two rewrites; the message counts the rewrites alone, hence 2 times.
        EXPECT_EQ(writes_from(from).size(), 3u);
        EXPECT_TRUE(board_has("Rewrote dc state to 0x2 2 times"));
        EXPECT_FALSE(board_has("Writing dc state"));

        // A register that never takes it: 100 rewrites, then the error.
        gen9_set_dc_state(dev, 0);
        // The state was set to 0 just before, so the pinned value agrees with the driver's record
        // and the next call fails only because 0x2 never sticks.
        gpu().regs().fix(ci_dc_state_en, 0);
        from = trace_mark();
        gen9_set_dc_state(dev, 0x2);
        // The first write plus 100 rewrites, after which the driver gives up and reports the value
        // it last read.
        EXPECT_EQ(writes_from(from).size(), 101u);
        EXPECT_TRUE(board_has("Writing dc state to 0x2 failed, now 0x0"));
        EXPECT_TRUE(board_has("Rewrote dc state to 0x2 100 times"));
    });
}

TEST_F(CoreKbl, AStateOutsideTheAllowedMaskIsDroppedWithOneWarning)
{
    warnings_expected = true;
    with_core(
        [&](vyra_device* dev) {
            // enable_dc 1, set before initialisation, leaves only 0x1 allowed.
            ASSERT_EQ(dev->dmc.allowed_dc_mask, 0x1u);
            gen9_set_dc_state(dev, 0x2);
            EXPECT_EQ(reg(ci_dc_state_en), 0u);
            // The request is masked, not refused as a whole: 0x3 & 0x1 leaves 0x1, where the 0x2
            // before it left nothing.
            gen9_set_dc_state(dev, 0x3);
            EXPECT_EQ(reg(ci_dc_state_en), 0x1u);
            size_t first = board().find("drm_WARN_ON_ONCE(state & ~dev_priv->dmc.allowed_dc_mask)");
            ASSERT_NE(first, std::string::npos);
            // Searches for the bare macro name, so any second once-only warning would fail the
            // test, not just a repeat of this one. Both calls above break the mask, but only the
            // first may warn.
            EXPECT_EQ(board().find("drm_WARN_ON_ONCE", first + 1), std::string::npos) << "warned once";
        },
        [](vyra_device* dev) { dev->params.enable_dc = 1; });
}

TEST_F(CoreTgl, ATargetIsClampedToTheAllowedStates)
{
    with_core(
        [&](vyra_device* dev) {
            // enable_dc 3 gives this mask: 0x40000000 and 0x1 may be targets, 0x2 may not.
            ASSERT_EQ(dev->dmc.allowed_dc_mask, 0x40000009u);
            ASSERT_EQ(dev->dmc.target_dc_state, 0x1u);
            intel_display_power_set_target_dc_state(dev, 0x2);  // DC6 is not allowed: DC5 stays
            EXPECT_EQ(dev->dmc.target_dc_state, 0x1u);
            intel_display_power_set_target_dc_state(dev, 0x40000000);
            EXPECT_EQ(dev->dmc.target_dc_state, 0x40000000u);
            // Asked again while the target is 0x40000000, which tells a fallback to 0x1 from a
            // request that is merely ignored; the first 0x2 could not, as the target was 0x1
            // already.
            intel_display_power_set_target_dc_state(dev, 0x2);
            EXPECT_EQ(dev->dmc.target_dc_state, 0x1u);
            // INIT keeps DC states off: the target is only stored.
            EXPECT_EQ(reg(ci_dc_state_en), 0u);
        },
        [](vyra_device* dev) { dev->params.enable_dc = 3; });
}

TEST_F(CoreKbl, ADbufRequestForASliceTheDeviceLacksPowersOnlyItsOwn)
{
    warnings_expected = true;
    with_core([&](vyra_device* dev) {
        // Precondition of the test: with a second slice in the mask, 0x3 would be a valid request
        // and no warning would come.
        ASSERT_EQ(INTEL_INFO(dev)->dbuf.slice_mask, 0x1);
        gen9_dbuf_slices_update(dev, 0x3);
        EXPECT_TRUE(board_has("Invalid set of dbuf slices (0x3) requested (total dbuf slices 0x1)"));
        EXPECT_EQ(dev->powered_dbuf_slices, 0x1) << "only slices the device has are on record";
        // This reads the state back from the hardware, where the line above looks at the driver's
        // record; the two must agree.
        EXPECT_EQ(intel_dbuf_enabled_slices_read(dev), 0x1);
        gen9_dbuf_disable(dev);
        // Disabling must drop the request and also see the state bit go, and then clear the
        // record.
        EXPECT_EQ(reg(ci_dbuf_ctl_s0) & (ci_dbuf_request | ci_dbuf_state), 0u);
        EXPECT_EQ(dev->powered_dbuf_slices, 0);
    });
}

// ---------------------------------------------------------------------------
// HASWELL package C8.

namespace {

// Gives the package C8 test a HASWELL machine, whose LC PLL and pcode mailbox it watches.
class CoreHsw : public CoreOn<0x0412> {};

}  // namespace

TEST_F(CoreHsw, PackageC8SwitchesTheLcPllOffAndBackAndARunningPllIsLeftAlone)
{
    constexpr u32 lcpll_ctl = 0x130040;
    std::vector<u32> d_comp;  // pcode writes of D_COMP
    // Installed before with_core, so it is in place for the whole run. It takes only commands
    // whose low byte is 0x11, records their data and echoes it; nullopt declines the rest.
    gpu().script_pcode([&](u32 mbox, u32 d0, u32) -> std::optional<sim::gpu::pcode_answer> {
        if ((mbox & 0xff) != 0x11)
            return std::nullopt;
        d_comp.push_back(d0);
        return sim::gpu::pcode_answer{0, d0, 0};
    });
    with_core([&](vyra_device* dev) {
        // Package C8 comes after the power domains are released: with INIT still held the display
        // well would be on, and the assertion below expects its register to be zero.
        intel_power_domains_enable(dev);  // the display well goes off with INIT
        ASSERT_EQ(reg(ci_pwr_well_driver), 0u);

        hsw_enable_pc8(dev);
        u32 lcpll = reg(lcpll_ctl);
        EXPECT_NE(lcpll & (1u << 31), 0u) << "PLL disabled";
        EXPECT_EQ(lcpll & (1u << 30), 0u) << "no longer locked";
        EXPECT_NE(lcpll & (1u << 22), 0u) << "power down allowed";
        EXPECT_NE(lcpll & (1u << 21), 0u) << "CD clock on FCLK";
        ASSERT_EQ(d_comp.size(), 1u);
        EXPECT_EQ(d_comp[0] & 1u, 1u) << "compensation disabled";
        EXPECT_FALSE(board_has("*ERROR*")) << board();
        // A line ending this way would name something still running when the PLL was switched off.
        EXPECT_FALSE(board_has(" enabled\n")) << "nothing that needs the PLL is on";

        hsw_disable_pc8(dev);
        // The mask covers bits 31, 30, 22 and 21, the four checked after enabling C8. Only bit 30,
        // the lock, may remain, which gives 0x40000000.
        EXPECT_EQ(reg(lcpll_ctl) & 0xc0600000u, 0x40000000u) << "locked, enabled, on the LC PLL";
        ASSERT_EQ(d_comp.size(), 2u);
        // Bit 8 forces compensation and bit 0 disables it, so 0x100 means forced with the disable
        // bit clear.
        EXPECT_EQ(d_comp[1] & 0x101u, 0x100u) << "compensation forced and enabled";
        EXPECT_FALSE(board_has("*ERROR*")) << board();

        size_t from = trace_mark();
        // The PLL is locked and enabled now, so this second call must return before it writes a
        // register or sends a pcode command.
        hsw_disable_pc8(dev);
        EXPECT_TRUE(writes_from(from).empty()) << "neither forcewake nor D_COMP";
        EXPECT_EQ(d_comp.size(), 2u);
        // Takes INIT back, undoing the release at the start, so the device leaves the callback
        // with the hold it came in with.
        intel_power_domains_hold_init(dev);
    });
}

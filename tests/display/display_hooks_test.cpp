// The display hook table as load fills it per platform: which slots are
// set, and which pipe routines each platform family gets.
#include "display_support.h"

#include "drivers/gpu/drm/vyra/display/i9xx_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_hooks.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/skl_universal_plane.h"
#include "drivers/gpu/drm/vyra/intel_step.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

using namespace vmod;
using namespace display_test;

namespace {

constexpr int hook_slot_count = 29;

// Bit n: slot n is set.
u32 hook_slots_filled(const intel_display_hook_table& t)
{
    void* slots[hook_slot_count];
    std::memcpy(slots, &t, sizeof(slots));
    u32 mask = 0;
    for (int i = 0; i < hook_slot_count; i++)
        if (slots[i])
            mask |= 1u << i;
    return mask;
}

u32 hook_slot_set(std::initializer_list<int> slots)
{
    u32 mask = 0;
    for (int s : slots)
        mask |= 1u << s;
    return mask;
}

std::string hook_slot_list(u32 mask)
{
    std::string out;
    for (int i = 0; i < hook_slot_count; i++)
        if (mask & (1u << i))
            out += std::to_string(i) + " ";
    return out;
}

// The pipe routines of a platform family.
struct pipe_routines {
    bool (*read)(intel_crtc*, crtc_state*);
    void (*enable)(display_atomic_state*, intel_crtc*);
    void (*disable)(display_atomic_state*, intel_crtc*);
};
const pipe_routines ddi_routines = {hsw_pipe_config_read, hsw_crtc_enable_hook, hsw_crtc_disable_hook};
const pipe_routines pch_routines = {ilk_pipe_config_read, ilk_crtc_enable_hook, ilk_crtc_disable_hook};
const pipe_routines vlv_routines = {i9xx_pipe_config_read, vlv_crtc_enable_hook, i9xx_crtc_disable_hook};
const pipe_routines gmch_routines = {i9xx_pipe_config_read, i9xx_crtc_enable_hook, i9xx_crtc_disable_hook};

// Slots every platform with pipes gets: the CD clock readout, bandwidth and
// computation (0, 2, 11), the pipe readout and sequences (13, 14, 16-18),
// the pipe clock (15) and clock gating (23).
const u32 every_display = hook_slot_set({0, 2, 11, 13, 14, 15, 16, 17, 18, 23});

struct hook_case {
    const char* name;
    const device_info_record* info;
    intel_pch pch;
    // Beyond every_display: CD clock programming (1) and voltage (12), the
    // watermark slots (3-10), audio (20, 21), FDI training (22).
    std::initializer_list<int> extra;
    const pipe_routines* routines;
    bool universal_planes;  // the ordered commit enables and the universal plane readout
};

// Slot 19 is in no row. The watermark slots (3 to 10) are intel_init_pm's,
// which reads the latencies from the hardware: the watermark hooks test
// checks them on simulated machines.
const hook_case hook_cases[] = {
    {"SKL", &skylake_gt2_info, PCH_SUNRISEPOINT, {1, 20, 21}, &ddi_routines, true},
    {"KBL", &kabylake_gt2_info, PCH_SUNRISEPOINT, {1, 20, 21}, &ddi_routines, true},
    {"TGL", &tigerlake_info, PCH_TIGERLAKE, {1, 12, 20, 21}, &ddi_routines, true},
    {"ADL_P", &alderlake_p_info, PCH_ALDERLAKE, {1, 12, 20, 21}, &ddi_routines, true},
    // A DDI display with a PCH takes the DDI row, the first that matches.
    {"HSW", &haswell_gt2_info, PCH_LYNXPOINT, {20, 21}, &ddi_routines, false},
    {"ILK", &ironlake_m_info, PCH_IBEXPEAK, {20, 21, 22}, &pch_routines, false},
    {"VLV", &valleyview_info, PCH_NONE, {1, 20, 21}, &vlv_routines, false},
    {"G45", &g45_info, PCH_NONE, {20, 21}, &gmch_routines, false},
    {"I830", &i830_info, PCH_NONE, {}, &gmch_routines, false},
};

class DisplayHooks : public DisplayTest {};

TEST_F(DisplayHooks, EachPlatformGetsItsSlotsAndItsFamilysPipeRoutines)
{
    run_display([&] {
        for (const hook_case& c : hook_cases) {
            SCOPED_TRACE(c.name);
            vyra_device* dev = new_display_device({c.info, c.pch});
            ASSERT_NE(dev, nullptr);
            // Probe knows the display stepping by now.
            dev->__runtime.step.display_step = STEP_B0;
            // In load order: clock gating at probe, the display hooks early
            // in display initialisation.
            intel_pick_clock_gating_hook(dev);
            intel_display_hooks_select(dev);

            const intel_display_hook_table& t = dev->display;
            u32 want = every_display | hook_slot_set(c.extra);
            EXPECT_EQ(hook_slot_list(hook_slots_filled(t)), hook_slot_list(want));
            EXPECT_EQ(t.read_pipe_config, c.routines->read);
            EXPECT_EQ(t.pipe_enable_sequence, c.routines->enable);
            EXPECT_EQ(t.pipe_disable_sequence, c.routines->disable);
            if (c.universal_planes) {
                EXPECT_EQ(t.commit_pipe_enables, skl_commit_enables_ordered);
                EXPECT_EQ(t.read_boot_plane_config, skl_read_initial_plane_config);
            } else {
                EXPECT_EQ(t.commit_pipe_enables, intel_commit_enables_plain);
                EXPECT_EQ(t.read_boot_plane_config, i9xx_read_initial_plane_config);
            }
            release_display_device();
        }
    });
}

TEST_F(DisplayHooks, ADeviceWithoutPipesKeepsEverySlotEmpty)
{
    run_display([&] {
        vyra_device* dev = new_display_device({&ivybridge_no_display_info, PCH_COUGARPOINT});
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(INTEL_INFO(dev)->pipe_mask, 0);
        intel_display_hooks_select(dev);
        EXPECT_EQ(hook_slots_filled(dev->display), 0u);
        release_display_device();
    });
}

}  // namespace

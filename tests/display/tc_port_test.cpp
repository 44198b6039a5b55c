// Type-C ports on the Tiger Lake laptop: the port's mode following the
// FIA's live status, the lanes the FIA assigned, the legacy flag the live
// status corrects, an active link pinning the mode, and a FIA that drops
// into TC cold behind the driver's back.
#include "display_support.h"
#include "tc_port_support.h"

#include "gpu/display_hotplug.h"
#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_tc.h"

#include <vantu/delay.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

using namespace vmod;
using namespace display_test;

namespace {

// FIA 0 (Type-C ports 1 and 2), from the hardware's side.
constexpr u32 tc_fia_ownership = 0x163894;
constexpr u32 tc_fia_lane_enables = 0x1638c0;
constexpr u32 tc_pcode_mailbox = 0x138124;
constexpr u32 tc_pcode_data0 = 0x138128;
constexpr u32 tc_pcode_data1 = 0x13812c;

// Every occurrence of `text` in `s`.
size_t tc_count_of(const std::string& s, const std::string& text)
{
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
        n++;
    return n;
}

class TypeCPort : public DisplayTest {
protected:
    sim::machine_config config() override { return tgl_laptop_with(port_d_keys_); }

    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    u32 fia(u32 offset) { return static_cast<u32>(gpu().mmio_read(0, offset, 4)); }

    // body runs with port D (Type-C port 1) set up, the display powered as
    // load leaves it.
    void run_with_port(bool legacy, std::function<void(vyra_device*, digital_port*)> body)
    {
        run_with_crtcs(
            [&](vyra_device* dev) {
                ASSERT_EQ(intel_power_domains_init(dev), 0);
                vyra_test::display_power_init_hw(dev);
                auto port_d = new_tc_test_port(dev, PORT_D);
                intel_tc_port_setup(&port_d->dig_port, legacy);
                body(dev, &port_d->dig_port);
                intel_display_power_flush_deferred(dev);
                intel_power_domains_cleanup(dev);
            },
            {}, DRM_DBG_CAT_KMS);
    }

    std::string port_d_keys_;
};

// The lanes the FIA gives the display decide whether a DP-alt link of so
// many lanes connects; one it cannot serve leaves the PHY to the USB-C side
// and the port in Thunderbolt mode.
struct tc_lane_case {
    const char* name;
    const char* fia_lanes;  // machine file value
    int required;
    int want_mode;
    int max_lanes;     // in DP-alt mode
    u32 pin;           // pin assignment in DP-alt mode
    const char* message;
};
const tc_lane_case tc_lane_cases[] = {
    {"four lanes", "0xf", 4, TC_PORT_DP_ALT, 4, 0x3, nullptr},
    {"two lanes for a two-lane link", "0xc", 2, TC_PORT_DP_ALT, 2, 0x4, nullptr},
    {"two lanes for a four-lane link", "0x3", 4, TC_PORT_TBT_ALT, 0, 0,
     "Port D/TC#1: PHY max lanes 2 < required lanes 4\n"},
    {"lanes 0 and 2", "0x5", 1, TC_PORT_DP_ALT, 1, 0x4, "Missing case (lane_mask == 5)"},
};

class TypeCPortLanes : public TypeCPort, public testing::WithParamInterface<tc_lane_case> {
protected:
    void SetUp() override
    {
        port_d_keys_ = std::string("fia_lanes = ") + GetParam().fia_lanes;
        TypeCPort::SetUp();
    }
};

TEST_P(TypeCPortLanes, LinkConnectsOnlyWithEnoughFiaLanes)
{
    const tc_lane_case& c = GetParam();
    warnings_expected = c.message && std::string(c.message).starts_with("Missing case");
    run_with_port(false, [&](vyra_device* dev, digital_port* dig_port) {
        EXPECT_EQ(dig_port->tc_phy_fia, 0);
        EXPECT_EQ(dig_port->tc_phy_fia_idx, 0) << "modular FIAs: port 1 is FIA 0's first";
        EXPECT_STREQ(dig_port->tc_port_name, "D/TC#1");
        intel_tc_link_acquire(dig_port, c.required);
        EXPECT_EQ(dig_port->tc_mode, c.want_mode) << board();
        EXPECT_TRUE(intel_tc_port_ref_held(dig_port));
        if (c.message)
            EXPECT_TRUE(board_has(c.message)) << board();
        const intel_wakeref_t cold = intel_display_power_acquire(dev, power_domain::TC_COLD_OFF);
        if (c.want_mode == TC_PORT_DP_ALT) {
            EXPECT_EQ(fia(tc_fia_ownership) & 1, 1u) << "the display owns the PHY";
            EXPECT_EQ(intel_tc_port_fia_max_lane_count(dig_port), c.max_lanes);
            EXPECT_EQ(intel_tc_pin_assignment(dig_port), c.pin);
            intel_tc_fia_lane_count_set(dig_port, c.max_lanes);
            const u32 want_enables = c.max_lanes == 4 ? 0xf : c.max_lanes == 2 ? 0x3 : 0x1;
            EXPECT_EQ(fia(tc_fia_lane_enables) & 0xf, want_enables);
        } else {
            EXPECT_EQ(fia(tc_fia_ownership) & 1, 0u) << "ownership handed back";
            EXPECT_EQ(intel_tc_port_fia_max_lane_count(dig_port), 4) << "Thunderbolt is not limited by the FIA";
        }
        intel_display_power_release(dev, power_domain::TC_COLD_OFF, cold);
        intel_tc_link_release(dig_port);
        EXPECT_FALSE(intel_tc_port_ref_held(dig_port));
    });
}

INSTANTIATE_TEST_SUITE_P(Fia, TypeCPortLanes, testing::ValuesIn(tc_lane_cases),
                         [](const testing::TestParamInfo<tc_lane_case>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; p++)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     n += *p;
                             return n;
                         });

// The VBT called port D legacy, but a DP alternate mode sink shows live:
// the flag flips once, with its debug line, and the port goes to DP-alt.
TEST_F(TypeCPort, LiveStatusCorrectsTheLegacyFlagOnce)
{
    run_with_port(true, [&](vyra_device*, digital_port* dig_port) {
        intel_tc_port_lock(dig_port);
        EXPECT_FALSE(dig_port->tc_legacy_port);
        EXPECT_EQ(dig_port->tc_mode, TC_PORT_DP_ALT);
        intel_tc_port_unlock(dig_port);
        EXPECT_TRUE(intel_tc_port_is_connected(&dig_port->encoder));
        const std::string line = "Port D/TC#1: live status 00000002 mismatches the legacy port flag 00000004, "
                                 "fixing flag\n";
        EXPECT_EQ(tc_count_of(board(), line), 1u) << board();
        EXPECT_TRUE(board_has("Port D/TC#1: TC port mode reset (tbt-alt -> dp-alt)")) << board();
    });
}

// While a link is active the mode stays, whatever the live status says;
// once it is released the next lock follows the sink's departure.
TEST_F(TypeCPort, ActiveLinkPinsTheModeUntilReleased)
{
    run_with_port(false, [&](vyra_device*, digital_port* dig_port) {
        intel_tc_link_acquire(dig_port, 4);
        ASSERT_EQ(dig_port->tc_mode, TC_PORT_DP_ALT);
        gpu().hotplug()->plug("D", false);
        intel_tc_port_lock(dig_port);
        EXPECT_EQ(dig_port->tc_mode, TC_PORT_DP_ALT);
        EXPECT_EQ(fia(tc_fia_ownership) & 1, 1u);
        intel_tc_port_unlock(dig_port);
        EXPECT_FALSE(intel_tc_port_is_connected(&dig_port->encoder)) << "the sink is gone";
        EXPECT_FALSE(board_has("(dp-alt -> tbt-alt)")) << board();

        intel_tc_link_release(dig_port);
        intel_tc_port_lock(dig_port);
        EXPECT_EQ(dig_port->tc_mode, TC_PORT_TBT_ALT);
        intel_tc_port_unlock(dig_port);
        EXPECT_EQ(fia(tc_fia_ownership) & 1, 0u);
        EXPECT_TRUE(board_has("Port D/TC#1: TC port mode reset (dp-alt -> tbt-alt)")) << board();

        // The sink comes back (the USB-C side has the PHY set up a moment
        // later); a port record made afresh (a reload) finds the PHY in the
        // state the hardware keeps.
        gpu().hotplug()->plug("D", true);
        msleep(1);
        intel_tc_link_acquire(dig_port, 4);
        EXPECT_EQ(dig_port->tc_mode, TC_PORT_DP_ALT);
        dig_port->tc_link_refcount = 0;
        dig_port->tc_mode = TC_PORT_TBT_ALT;
        intel_tc_port_sanitize_state(dig_port);
        EXPECT_EQ(dig_port->tc_mode, TC_PORT_DP_ALT);
        EXPECT_EQ(dig_port->tc_link_refcount, 0) << "no pipe runs on it";
        EXPECT_TRUE(board_has("Port D/TC#1: sanitize mode (dp-alt)")) << board();
    });
}

// The PHY drops into TC cold although the driver holds its block: every FIA
// read gives all ones, which is never taken as state.
TEST_F(TypeCPort, FiaInTcColdIsNotTakenAsState)
{
    warnings_expected = true;
    run_with_port(false, [&](vyra_device* dev, digital_port* dig_port) {
        intel_tc_link_acquire(dig_port, 4);
        ASSERT_EQ(dig_port->tc_mode, TC_PORT_DP_ALT);
        const intel_wakeref_t cold = intel_display_power_acquire(dev, power_domain::TC_COLD_OFF);
        // The power controller lets the PHY go cold.
        gpu().mmio_write(0, tc_pcode_data0, 4, 1);
        gpu().mmio_write(0, tc_pcode_data1, 4, 0);
        gpu().mmio_write(0, tc_pcode_mailbox, 4, 0x80000026);
        msleep(1);
        ASSERT_EQ(fia(tc_fia_ownership), 0xffffffffu);

        EXPECT_EQ(intel_tc_port_get_lane_mask(dig_port), 0xfu);
        EXPECT_TRUE(board_has("drm_WARN_ON(lane_mask == 0xffffffff)")) << board();
        EXPECT_FALSE(intel_tc_port_is_connected(&dig_port->encoder));
        EXPECT_TRUE(board_has("Port D/TC#1: PHY in TCCOLD, nothing connected\n")) << board();
        intel_tc_link_release(dig_port);

        intel_tc_port_mode_refresh(dig_port);
        EXPECT_TRUE(board_has("Port D/TC#1: PHY in TCCOLD, can't release ownership\n")) << board();
        EXPECT_EQ(dig_port->tc_mode, TC_PORT_TBT_ALT);

        intel_tc_port_lock(dig_port);
        EXPECT_EQ(dig_port->tc_mode, TC_PORT_TBT_ALT);
        intel_tc_port_unlock(dig_port);
        EXPECT_TRUE(board_has("Port D/TC#1: PHY in TCCOLD, assuming not complete\n")) << board();

        dig_port->tc_mode = TC_PORT_DP_ALT;
        intel_tc_port_sanitize_state(dig_port);
        EXPECT_TRUE(board_has("Port D/TC#1: PHY in TCCOLD, assume not owned\n")) << board();
        EXPECT_EQ(dig_port->tc_mode, TC_PORT_TBT_ALT);
        intel_display_power_release(dev, power_domain::TC_COLD_OFF, cold);
    });
}

// ALDERLAKE_P keeps the live state and readiness per Type-C port in the
// Type-C subsystem's status, the PHY ownership in the DDI buffer control,
// and the FIA out of TC cold while the port's AUX well is on.
constexpr u16 adlp_gpu = 0x46a6;
constexpr u32 adlp_ddi_buf_ctl_d = 0x64300;

class TypeCPortAdlp : public TypeCPort {
protected:
    sim::machine_config config() override
    {
        sim::gpu::gpu_config g = vyra_test::gpu_of(adlp_gpu);
        sim::gpu::output_config dp_alt;
        dp_alt.port = "D";
        dp_alt.kind = sim::gpu::output_kind::typec;
        dp_alt.fia_lanes = 0x3;
        sim::gpu::output_config dock;
        dock.port = "E";
        dock.kind = sim::gpu::output_kind::typec;
        dock.tc_mode = sim::gpu::typec_mode::tbt;
        g.outputs = {dp_alt, dock};
        return vyra_test::pc_with(g);
    }
};

TEST_F(TypeCPortAdlp, ModesFollowTheSubsystemStatusAndOwnershipIsInTheBufferControl)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            ASSERT_EQ(intel_power_domains_init(dev), 0);
            vyra_test::display_power_init_hw(dev);
            auto port_d = new_tc_test_port(dev, PORT_D);
            auto port_e = new_tc_test_port(dev, PORT_E);
            intel_tc_port_setup(&port_d->dig_port, false);
            intel_tc_port_setup(&port_e->dig_port, false);
            EXPECT_EQ(port_e->dig_port.tc_phy_fia_idx, 1);

            // Two lanes for a two-lane link: DP-alt, the PHY the display's.
            intel_tc_link_acquire(&port_d->dig_port, 2);
            EXPECT_EQ(port_d->dig_port.tc_mode, TC_PORT_DP_ALT) << board();
            EXPECT_EQ(fia(adlp_ddi_buf_ctl_d) & (1u << 6), 1u << 6);
            {
                const intel_wakeref_t aux = intel_display_power_acquire(dev, power_domain::AUX_D);
                EXPECT_EQ(intel_tc_port_fia_max_lane_count(&port_d->dig_port), 2);
                intel_display_power_release(dev, power_domain::AUX_D, aux);
            }
            intel_tc_link_release(&port_d->dig_port);
            // A Thunderbolt dock: the port stays in Thunderbolt mode and is
            // connected there; its PHY is never taken.
            EXPECT_TRUE(intel_tc_port_is_connected(&port_e->dig_port.encoder));
            EXPECT_EQ(port_e->dig_port.tc_mode, TC_PORT_TBT_ALT);
            EXPECT_EQ(fia(adlp_ddi_buf_ctl_d + 0x100) & (1u << 6), 0u);

            // The sink leaves: the next lock hands the PHY back.
            gpu().hotplug()->plug("D", false);
            intel_tc_port_lock(&port_d->dig_port);
            EXPECT_EQ(port_d->dig_port.tc_mode, TC_PORT_TBT_ALT);
            intel_tc_port_unlock(&port_d->dig_port);
            EXPECT_EQ(fia(adlp_ddi_buf_ctl_d) & (1u << 6), 0u);
            intel_display_power_flush_deferred(dev);
            intel_power_domains_cleanup(dev);
        },
        {}, DRM_DBG_CAT_KMS);
}

}  // namespace

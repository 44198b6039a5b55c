// The AUX wells of combo and Type-C PHYs and the TC-cold well, as the
// registers and the pcode mailbox see them; the PHY of a well is that of
// the port the VBT puts on its channel.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_encoder.h>
#include <vantu/list.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace vmod;
using namespace vyra_test;

namespace {

constexpr u32 aux_well_driver = 0x45444;
constexpr u32 tc_window_index = 0x1010a0;    // Type-C ports 0-3
constexpr u32 tc0_uc_status = 0x16836c;      // Type-C port 0
constexpr u32 tc1_uc_status = 0x16936c;      // Type-C port 1
constexpr u32 tc_uc_healthy = 1u << 15;
constexpr u32 aux_ctl_tbt_io = 1u << 11;
constexpr u32 aux_d_ctl = 0x64310;           // AUX channel D (USBC1 on TIGERLAKE)
constexpr u32 combo_a_cl_dw12 = 0x162030;
constexpr u32 combo_a_aux_override = 0x162398;

constexpr u32 aux_req(u32 idx) { return 2u << (2 * idx); }
constexpr u32 aux_state(u32 idx) { return 1u << (2 * idx); }

// A DDI port as output creation leaves it: in the device's encoder list,
// on the AUX channel its VBT names.
struct aux_test_port {
    digital_port dig{};
};

std::unique_ptr<aux_test_port> add_aux_test_port(vyra_device* dev, port p, aux_ch ch, bool legacy = false)
{
    auto t = std::make_unique<aux_test_port>();
    t->dig.encoder.base.dev = &dev->drm;
    t->dig.encoder.type = INTEL_OUTPUT_DDI;
    t->dig.encoder.port = p;
    t->dig.aux_channel = ch;
    t->dig.tc_legacy_port = legacy;
    list_add_tail(&t->dig.encoder.base.head, &dev->drm.mode_config.encoder_list);
    return t;
}

class AuxWells : public VyraTest {
protected:
    void up()
    {
        vmod::zuv515_debug = DRM_DBG_CAT_KMS;
        vmod::zuv_log_set_level(7);
        probe_setup s;
        s.display_step = 1;
        probe_now(s);
        // No outputs yet: the ports a test adds.
        list_init(&dev()->drm.mode_config.encoder_list);
        ASSERT_EQ(intel_power_domains_init(dev()), 0);
        display_power_init_hw(dev());
        intel_power_domains_enable(dev());
        before_trace();
        gpu().regs().record_trace(true, true);
    }
    virtual void before_trace() {}
    u32 reg(u32 offset) { return gpu().regs().get(offset); }
    // The values the driver wrote to a register, in order.
    std::vector<u32> written(u32 offset)
    {
        std::vector<u32> out;
        for (auto& a : gpu().regs().trace())
            if (a.write && a.offset == offset)
                out.push_back(a.value);
        return out;
    }
};

class AuxWellsTgl : public AuxWells {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(0x9a49), 0x9a14); }

    // Type-C port 0's PHY microcontroller reports healthy (its status word
    // sits in window 2 of the PHY's registers); port 1's never does.
    void before_trace() override
    {
        with_intel_rpm(&dev()->runtime_pm)
        {
            intel_uncore_write(uncore(), vyra_reg(tc_window_index), 0x202);
            intel_uncore_write(uncore(), vyra_reg(tc0_uc_status), tc_uc_healthy);
            intel_uncore_write(uncore(), vyra_reg(tc1_uc_status), 0);
            intel_uncore_write(uncore(), vyra_reg(tc_window_index), 0);
        }
    }
};

class AuxWellsIcl : public AuxWells {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(0x8a52), 0x9a14); }
};

}  // namespace

TEST_F(AuxWellsTgl, TypeCAuxWellsRouteTheChannelAndCheckTheMicrocontroller)
{
    run([&] {
        up();
        // AUX USBC1: control index 3, channel D, Type-C port 0.
        intel_wakeref_t d = intel_display_power_acquire(dev(), power_domain::AUX_D);
        EXPECT_EQ(reg(aux_well_driver) & (aux_req(3) | aux_state(3)), aux_req(3) | aux_state(3));
        auto ctl = written(aux_d_ctl);
        ASSERT_EQ(ctl.size(), 1u);
        EXPECT_EQ(ctl[0] & aux_ctl_tbt_io, 0u) << "the channel's I/O stays on the PHY";
        EXPECT_EQ(written(tc_window_index), std::vector<u32>{0x2}) << "port 0's byte selects window 2";
        EXPECT_FALSE(board_has("Timeout waiting TC uC health")) << board();

        // AUX USBC2: port 1 (byte 1 of the index); its microcontroller never
        // reports healthy, which only warns.
        intel_wakeref_t e = intel_display_power_acquire(dev(), power_domain::AUX_E);
        EXPECT_EQ(written(tc_window_index).back(), 0x200u);
        EXPECT_TRUE(board_has("[drm] Timeout waiting TC uC health")) << board();
        EXPECT_TRUE(intel_display_power_domain_is_on(dev(), power_domain::AUX_E));

        // AUX TBT1: control index 9 serves channel D through Thunderbolt, with
        // no microcontroller check.
        size_t index_writes = written(tc_window_index).size();
        intel_wakeref_t tbt = intel_display_power_acquire(dev(), power_domain::AUX_D_TBT);
        EXPECT_NE(written(aux_d_ctl).back() & aux_ctl_tbt_io, 0u);
        EXPECT_EQ(written(tc_window_index).size(), index_writes);
        EXPECT_NE(reg(aux_well_driver) & aux_state(9), 0u);

        intel_display_power_release(dev(), power_domain::AUX_D_TBT, tbt);
        intel_display_power_release(dev(), power_domain::AUX_E, e);
        intel_display_power_release(dev(), power_domain::AUX_D, d);
        EXPECT_EQ(reg(aux_well_driver) & 0x3ffffffu, 0u) << "every AUX well is off again";
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(AuxWellsTgl, TcColdBlockThatFailsThreeTimesLogsOnceAndCountsTheWellOn)
{
    run([&] {
        up();
        std::vector<u32> requests;  // the low data word of each TC cold command
        gpu().script_pcode([&](u32 mbox, u32 data0, u32) -> std::optional<sim::gpu::pcode_answer> {
            if ((mbox & 0xff) != 0x26)
                return std::nullopt;
            requests.push_back(data0);
            // A block always reports that the exit failed.
            return sim::gpu::pcode_answer{0, data0 == 0 ? 1u : 0u, 0};
        });
        size_t from = board().size();
        intel_wakeref_t w = intel_display_power_acquire(dev(), power_domain::TC_COLD_OFF);
        EXPECT_EQ(requests, (std::vector<u32>{0, 0, 0})) << "three attempts at the block";
        std::string said = board().substr(from);
        EXPECT_EQ(count_of(said, "[drm] *ERROR* TC cold block failed"), 1u) << said;
        EXPECT_TRUE(intel_display_power_domain_is_on(dev(), power_domain::TC_COLD_OFF));

        intel_display_power_release(dev(), power_domain::TC_COLD_OFF, w);
        EXPECT_EQ(requests.back(), 1u);
        EXPECT_EQ(requests.size(), 4u) << "the unblock went through at once";
        EXPECT_TRUE(board_has("TC cold unblock succeeded")) << board();
    });
}

TEST_F(AuxWellsIcl, ComboPhyAuxWellEnablesTheAuxLane)
{
    run([&] {
        up();
        intel_wakeref_t a = intel_display_power_acquire(dev(), power_domain::AUX_A);
        EXPECT_EQ(reg(aux_well_driver) & (aux_req(0) | aux_state(0)), aux_req(0) | aux_state(0));
        ASSERT_FALSE(written(combo_a_cl_dw12).empty());
        EXPECT_NE(written(combo_a_cl_dw12).back() & 1u, 0u) << "the AUX lane is enabled";
        ASSERT_FALSE(written(combo_a_aux_override).empty()) << "no eDP panel on port A";
        EXPECT_EQ(written(combo_a_aux_override).back() & 0x81u, 0x81u);

        intel_display_power_release(dev(), power_domain::AUX_A, a);
        EXPECT_EQ(written(combo_a_cl_dw12).back() & 1u, 0u) << "the lane goes off before the well";
        EXPECT_EQ(reg(aux_well_driver) & (aux_req(0) | aux_state(0)), 0u);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

// ICELAKE port B, a combo PHY, whose VBT puts it on AUX channel C: the
// channel's well drives PHY B's AUX lane like a combo well, not channel C's
// Type-C PHY.
TEST_F(AuxWellsIcl, AComboPortOnAnotherChannelGetsItsOwnPhysAuxLane)
{
    constexpr u32 combo_b_cl_dw12 = 0x6c030, aux_c_ctl = 0x64210;
    run([&] {
        up();
        auto b = add_aux_test_port(dev(), PORT_B, AUX_CH_C);
        intel_wakeref_t w = intel_display_power_acquire(dev(), power_domain::AUX_C);
        EXPECT_EQ(reg(aux_well_driver) & (aux_req(2) | aux_state(2)), aux_req(2) | aux_state(2));
        ASSERT_FALSE(written(combo_b_cl_dw12).empty());
        EXPECT_NE(written(combo_b_cl_dw12).back() & 1u, 0u) << "PHY B's AUX lane";
        EXPECT_TRUE(written(aux_c_ctl).empty()) << "no Thunderbolt routing of a Type-C channel";
        EXPECT_TRUE(written(combo_a_aux_override).empty()) << "the override is AUX A's and B's only";

        intel_display_power_release(dev(), power_domain::AUX_C, w);
        EXPECT_EQ(written(combo_b_cl_dw12).back() & 1u, 0u);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

namespace {

// A Type-C AUX well whose PHY never acknowledges (the port is in TC cold):
// a time-out the port expects is a debug line only, another one warns.
struct tc_cold_case {
    const char* name;
    u16 device;
    vmod::port port;
    bool legacy;
    power_domain domain;
    const char* well;
    bool warns;
};

void PrintTo(const tc_cold_case& c, std::ostream* os) { *os << c.name; }

const tc_cold_case tc_cold_cases[] = {
    // Alder Lake P: every Type-C port needs AUX power to leave TC cold.
    {"AdlpTypeC", 0x46a6, PORT_D, false, power_domain::AUX_D, "AUX USBC1", false},
    // Ice Lake: a legacy port leaves TC cold through pcode first.
    {"IclLegacy", 0x8a52, PORT_C, true, power_domain::AUX_C, "AUX C TC1", false},
    // Tiger Lake blocks TC cold with a well of its own: a time-out here is
    // a fault.
    {"TglTypeC", 0x9a49, PORT_D, false, power_domain::AUX_D, "AUX USBC1", true},
};

class AuxWellsTcCold : public AuxWells, public testing::WithParamInterface<tc_cold_case> {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(GetParam().device), 0x9a14); }
};

}  // namespace

TEST_P(AuxWellsTcCold, TheTimeOutWarnsOnlyWhereThePortDoesNotExpectIt)
{
    const tc_cold_case& c = GetParam();
    run([&] {
        up();
        std::vector<u32> exits;  // the data of each TC cold exit command
        gpu().script_pcode([&](u32 mbox, u32 data0, u32) -> std::optional<sim::gpu::pcode_answer> {
            if ((mbox & 0xff) == 0x12)
                exits.push_back(data0);
            return std::nullopt;
        });
        auto p = add_aux_test_port(dev(), c.port, static_cast<aux_ch>(AUX_CH_A + (c.port - PORT_A)), c.legacy);
        gpu().stick_aux_wells(true);
        intel_wakeref_t w = intel_display_power_acquire(dev(), c.domain);
        EXPECT_TRUE(board_has(std::string(c.well) + " power well enable timeout")) << board();
        EXPECT_EQ(board_has("drm_WARN_ON(!timeout_expected)"), c.warns) << board();
        if (c.legacy) {
            EXPECT_EQ(exits, std::vector<u32>{0}) << "the legacy port leaves TC cold";
            EXPECT_TRUE(board_has("TC cold block succeeded")) << board();
        } else {
            EXPECT_TRUE(exits.empty());
        }
        gpu().stick_aux_wells(false);
        intel_display_power_release(dev(), c.domain, w);
    });
}

INSTANTIATE_TEST_SUITE_P(Ports, AuxWellsTcCold, testing::ValuesIn(tc_cold_cases),
                         [](const testing::TestParamInfo<tc_cold_case>& i) { return std::string(i.param.name); });

// The DVO encoder chips of the i830 laptop on their bit-banged bus: which
// driver claims a chip (the table order decides between chips at the same
// address), the limits of each chip's modes, the ivch's saved registers
// coming back, and the ns2501's register sets.
#include "sink_support.h"

#include "support/machine_variants.h"

#include "devices/dvo_chips.h"
#include "gpu/outputs.h"

#include "drivers/gpu/drm/vyra/display/intel_dvo_dev.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_outputs.h"

#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <vantu/i2c.h>

#include <string>
#include <vector>

namespace {

using namespace sink_test;
using sim::gpu::dvo_chip_kind;

constexpr u32 dvo_dpll_a = 0x6014;
constexpr u32 dvo_2x_mode = 1u << 30;

class DvoChips : public SinkTest {
protected:
    dvo_chip_kind chip_ = dvo_chip_kind::ch7017;
    std::string port_ = "C";

    sim::machine_config config() override
    {
        return named_machine_with_gpu("i830-dvo", [&](sim::gpu::gpu_config& gc) {
            for (sim::gpu::output_config& o : gc.outputs) {
                if (o.kind != sim::gpu::output_kind::dvo)
                    continue;
                o.dvo = sim::gpu::dvo_config{chip_, 0};
                o.port = port_;
            }
        });
    }

    void run_dvo(std::function<void(vmod::vyra_device*)> body)
    {
        run_sinks([&](vmod::vyra_device* dev) {
            ASSERT_EQ(vmod::i2c_subsystem_init(), 0);
            ASSERT_EQ(vmod::intel_gmbus_create_adapters(dev), 0);
            body(dev);
            vmod::intel_gmbus_remove_adapters(dev);
        });
    }

    // A fresh machine for the next case of a table.
    void reset_machine()
    {
        TearDown();
        SetUp();
    }

    sim::dvo_chip* sim_chip() { return gpu().outputs().dvo(static_cast<u32>(port_[0] - 'A')); }

    // A chip driver on its own, as the DVO output probes it.
    static vmod::dvo_chip_entry entry(const vmod::dvo_chip_ops* ops, u32 type, u32 addr)
    {
        return {"chip", type, 0x61160, 0x61164, 0, addr, ops, nullptr, nullptr};
    }
    static vmod::i2c_bus_adapter* bus(vmod::vyra_device* dev, u32 pin)
    {
        vmod::i2c_bus_adapter* adapter = vmod::intel_gmbus_adapter_for_pin(dev, pin);
        vmod::intel_gmbus_set_force_bitbang(adapter, true);
        return adapter;
    }
};


struct claim_case {
    dvo_chip_kind chip;
    const char* port;
    const char* encoder;   // the DVO output's encoder
    int connector_type;    // DVI-I for the TMDS chips, LVDS for the panel ones
    const char* message;   // what the claiming driver (or an earlier one) says
};

TEST_F(DvoChips, TheFirstDriverInTableOrderClaimsTheChip)
{
    const claim_case cases[] = {
        // sil164 comes first at 0x38.
        {dvo_chip_kind::sil164, "C", "DVO C", vmod::DRM_MODE_CONNECTOR_DVII, "init sil164 dvo controller successfully!"},
        // A tfp410 at 0x38 is turned down by the sil164 driver (vendor 0x4c),
        // then claimed by its own.
        {dvo_chip_kind::tfp410, "C", "DVO C", vmod::DRM_MODE_CONNECTOR_DVII, "sil164 not detected got 76"},
        {dvo_chip_kind::ch7xxx, "C", "DVO C", vmod::DRM_MODE_CONNECTOR_DVII, "Detected CH7009A chipset"},
        {dvo_chip_kind::ch7017, "C", "DVO C", vmod::DRM_MODE_CONNECTOR_LVDS, "ch7017 detected on"},
        {dvo_chip_kind::ivch, "A", "DVO A", vmod::DRM_MODE_CONNECTOR_LVDS, "VR00: 0x0002"},
        {dvo_chip_kind::ns2501, "B", "DVO B", vmod::DRM_MODE_CONNECTOR_LVDS, "init ns2501 dvo controller successfully!"},
    };
    for (const claim_case& c : cases) {
        SCOPED_TRACE(c.encoder + std::string(" ") + c.message);
        chip_ = c.chip;
        port_ = c.port;
        reset_machine();
        run_dvo([&](vmod::vyra_device* dev) {
            gpu().regs().record_trace(true, true);
            vmod::intel_dvo_output_init(dev);
            vmod::mode_config* mc = &dev->drm.mode_config;
            std::vector<std::string> encoders;
            for (vmod::drm_kms_encoder* e : vmod::drm_list_entries(&mc->encoder_list, &vmod::drm_kms_encoder::head))
                encoders.push_back(e->name);
            ASSERT_EQ(encoders, std::vector<std::string>{c.encoder});
            int type = -1;
            for (vmod::drm_kms_connector* k : vmod::drm_list_entries(&mc->connector_list, &vmod::drm_kms_connector::head))
                type = k->connector_type;
            EXPECT_EQ(type, c.connector_type);
            EXPECT_TRUE(board_has(c.message)) << board();
            // Each probe sets the 2x mode bit of the PLL and puts it back.
            std::vector<u32> dpll;
            for (const auto& a : gpu().regs().trace())
                if (a.write && a.offset == dvo_dpll_a)
                    dpll.push_back(a.value);
            ASSERT_FALSE(dpll.empty());
            EXPECT_TRUE(dpll.front() & dvo_2x_mode);
            EXPECT_EQ(dpll.back() & dvo_2x_mode, reg(dvo_dpll_a) & dvo_2x_mode);
            EXPECT_EQ(dpll.back(), reg(dvo_dpll_a));
            outputs_teardown(dev);
        });
    }
}

TEST_F(DvoChips, EachChipRefusesTheModesItCannotCarry)
{
    struct {
        const vmod::dvo_chip_ops* ops;
        int hdisplay, vdisplay, clock;
        vmod::drm_mode_status status;
    } cases[] = {
        {&vmod::ch7017_ops, 1600, 1200, 160000, vmod::MODE_OK},
        {&vmod::ch7017_ops, 1600, 1200, 160001, vmod::MODE_CLOCK_HIGH},
        {&vmod::ch7xxx_ops, 1600, 1200, 165000, vmod::MODE_OK},
        {&vmod::ch7xxx_ops, 1600, 1200, 165001, vmod::MODE_CLOCK_HIGH},
        {&vmod::ivch_ops, 1400, 1050, 112000, vmod::MODE_OK},
        {&vmod::ivch_ops, 1400, 1050, 112001, vmod::MODE_CLOCK_HIGH},
        {&vmod::sil164_ops, 2560, 1600, 400000, vmod::MODE_OK},
        {&vmod::tfp410_ops, 2560, 1600, 400000, vmod::MODE_OK},
        // The ns2501 takes its three sizes at their exact clocks only.
        {&vmod::ns2501_ops, 640, 480, 25175, vmod::MODE_OK},
        {&vmod::ns2501_ops, 800, 600, 40000, vmod::MODE_OK},
        {&vmod::ns2501_ops, 800, 600, 40001, vmod::MODE_ONE_SIZE},
        {&vmod::ns2501_ops, 1024, 768, 65000, vmod::MODE_OK},
        {&vmod::ns2501_ops, 1280, 1024, 108000, vmod::MODE_ONE_SIZE},
    };
    run_dvo([&](vmod::vyra_device*) {
        for (const auto& c : cases) {
            vmod::drm_kms_mode mode{};
            mode.hdisplay = static_cast<vmod::u16>(c.hdisplay);
            mode.vdisplay = static_cast<vmod::u16>(c.vdisplay);
            mode.clock = c.clock;
            vmod::dvo_chip_entry e = entry(c.ops, vmod::DVO_CHIP_TMDS, 0x38);
            EXPECT_EQ(c.ops->mode_check(&e, &mode), c.status) << c.hdisplay << "x" << c.vdisplay << "@" << c.clock;
        }
    });
}

// The ivch's registers as the firmware left them come back before every
// use, whatever happened to the chip meanwhile; VR10 is written 0 first and
// its saved value last.
TEST_F(DvoChips, IvchPutsTheFirmwaresRegistersBack)
{
    chip_ = dvo_chip_kind::ivch;
    port_ = "A";
    reset_machine();
    run_dvo([&](vmod::vyra_device* dev) {
        auto* ivch = dynamic_cast<sim::ivch_chip*>(sim_chip());
        ASSERT_NE(ivch, nullptr);
        vmod::i2c_bus_adapter* adapter = bus(dev, vmod::GMBUS_PIN_SSC);
        vmod::dvo_chip_entry e = entry(&vmod::ivch_ops, vmod::DVO_CHIP_LVDS, 0x02);
        ASSERT_TRUE(vmod::ivch_ops.init(&e, adapter));
        const vmod::u16 saved_vr10 = ivch->reg(0x10), saved_vr11 = ivch->reg(0x11);
        // Something else writes the chip's registers behind the driver's back.
        for (vmod::u8 r : {vmod::u8(0x10), vmod::u8(0x11)}) {
            vmod::u8 w[3] = {r, 0x34, 0x12};
            vmod::i2c_xfer_msg msg = {0x02, 0, 3, w};
            ASSERT_EQ(vmod::i2c_xfer_msgs(adapter, &msg, 1), 1);
        }
        ASSERT_EQ(ivch->reg(0x11), 0x1234);
        (void)vmod::ivch_ops.read_hw_state(&e);
        EXPECT_EQ(ivch->reg(0x10), saved_vr10);
        EXPECT_EQ(ivch->reg(0x11), saved_vr11);
        EXPECT_TRUE(board_has("Resetting the IVCH registers")) << board();
        vmod::ivch_ops.destroy(&e);
        EXPECT_EQ(e.chip_priv, nullptr);
        vmod::intel_gmbus_set_force_bitbang(adapter, false);
    });
}

// The panel scaler's ratios: none for an unscaled mode; (source - 1) over
// (panel - 1) in 16-bit fixed point, shifted by 2; and a panel of one line
// has no ratio at all rather than a division by zero.
TEST_F(DvoChips, IvchScalesOnlyWhereARatioExists)
{
    chip_ = dvo_chip_kind::ivch;
    port_ = "A";
    struct {
        int mode_w, mode_h, panel_w, panel_h;
        vmod::u16 vr40, vr41, vr42;
    } cases[] = {
        {1024, 768, 1024, 768, 0x3400, 0, 0},
        {800, 600, 1024, 768, 0x3500, static_cast<vmod::u16>(((599u << 16) / 767u) >> 2),
         static_cast<vmod::u16>(((799u << 16) / 1023u) >> 2)},
        {1024, 768, 1, 1, 0x3400, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.panel_w) + "x" + std::to_string(c.panel_h));
        reset_machine();
        run_dvo([&](vmod::vyra_device* dev) {
            auto* ivch = dynamic_cast<sim::ivch_chip*>(sim_chip());
            ASSERT_NE(ivch, nullptr);
            vmod::dvo_chip_entry e = entry(&vmod::ivch_ops, vmod::DVO_CHIP_LVDS, 0x02);
            ASSERT_TRUE(vmod::ivch_ops.init(&e, bus(dev, vmod::GMBUS_PIN_SSC)));
            vmod::drm_kms_mode mode{}, adjusted{};
            mode.hdisplay = static_cast<vmod::u16>(c.mode_w);
            mode.vdisplay = static_cast<vmod::u16>(c.mode_h);
            adjusted.crtc_hdisplay = static_cast<vmod::u16>(c.panel_w);
            adjusted.crtc_vdisplay = static_cast<vmod::u16>(c.panel_h);
            vmod::ivch_ops.mode_set(&e, &mode, &adjusted);
            EXPECT_EQ(ivch->reg(0x40), c.vr40);
            EXPECT_EQ(ivch->reg(0x41), c.vr41);
            EXPECT_EQ(ivch->reg(0x42), c.vr42);
            EXPECT_EQ((ivch->reg(0x01) & 0x8) != 0, c.vr40 == 0x3500);
            vmod::ivch_ops.destroy(&e);
        });
    }
}

// Power-on writes the register set of the last mode set; before any mode
// set there is none, and the chip is left alone.
TEST_F(DvoChips, Ns2501PowersOnOnlyWithAModesRegisterSet)
{
    chip_ = dvo_chip_kind::ns2501;
    port_ = "B";
    reset_machine();
    run_dvo([&](vmod::vyra_device* dev) {
        auto* chip = dynamic_cast<sim::dvo_register_chip*>(sim_chip());
        ASSERT_NE(chip, nullptr);
        vmod::dvo_chip_entry e = entry(&vmod::ns2501_ops, vmod::DVO_CHIP_LVDS_NO_FIXED, 0x38);
        ASSERT_TRUE(vmod::ns2501_ops.init(&e, bus(dev, vmod::GMBUS_PIN_DPB)));
        vmod::ns2501_ops.power(&e, true);
        EXPECT_EQ(chip->reg(0xc0), 0);
        EXPECT_FALSE(chip->output_on());

        vmod::drm_kms_mode mode{};
        mode.hdisplay = 1024;
        mode.vdisplay = 768;
        mode.clock = 65000;
        vmod::ns2501_ops.mode_set(&e, &mode, &mode);
        EXPECT_EQ(chip->reg(0x1c), 0x46);  // the 1024x768 set's PLL pair, low byte first
        EXPECT_EQ(chip->reg(0x1d), 0x05);
        vmod::ns2501_ops.power(&e, true);
        EXPECT_EQ(chip->reg(0xc0), 0x05);
        EXPECT_EQ(chip->reg(0x08), 0x31);
        EXPECT_TRUE(chip->output_on());
        EXPECT_TRUE(vmod::ns2501_ops.read_hw_state(&e));
        vmod::ns2501_ops.destroy(&e);
    });
}

}  // namespace

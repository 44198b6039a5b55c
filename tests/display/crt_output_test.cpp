// The analog output on its own: the modes the DAC (and on HASWELL the FDI
// link and the LPT transcoder) can carry, the firmware's FDI receiver
// settings kept for the link training, a DVI-I monitor's digital EDID not
// taken for a VGA monitor, and HASWELL's readout of the pixel clock.
#include "sink_support.h"

#include "support/machine_variants.h"

#include "gpu/sideband.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_crt.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"

#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <vantu/i2c.h>

#include <string>

namespace {

using namespace sink_test;

constexpr u32 crt_fdi_rx_ctl_a = 0xf000c;
constexpr u32 crt_fdi_rx_board_bits = 3u << 15;  // polarity reversed, link reversal override

class CrtOutput : public SinkTest {
protected:
    std::string machine_name_ = "g45";
    bool digital_edid_ = false;

    sim::machine_config config() override
    {
        return named_machine_with_gpu(machine_name_, [&](sim::gpu::gpu_config& gc) {
            for (sim::gpu::output_config& o : gc.outputs) {
                if (o.kind != sim::gpu::output_kind::vga || !digital_edid_ || o.edid.size() < 128)
                    continue;
                // A DVI-I monitor: the input definition says digital.
                o.edid[20] |= 0x80;
                u8 sum = 0;
                for (int i = 0; i < 127; i++)
                    sum = static_cast<u8>(sum + o.edid[i]);
                o.edid[127] = static_cast<u8>(0x100 - sum);
            }
        });
    }

    void remake(const std::string& name)
    {
        TearDown();
        machine_name_ = name;
        SetUp();
    }

    // body gets the analog connector the output made.
    void run_crt(std::function<void(vmod::vyra_device*, vmod::drm_kms_connector*)> body)
    {
        run_sinks([&](vmod::vyra_device* dev) {
            ASSERT_EQ(vmod::i2c_subsystem_init(), 0);
            ASSERT_EQ(vmod::intel_gmbus_create_adapters(dev), 0);
            vmod::intel_bios_load_and_parse(dev);  // the CRT's DDC pin
            vmod::intel_crt_output_init(dev);
            vmod::mode_config* mc = &dev->drm.mode_config;
            vmod::drm_kms_connector* vga = nullptr;
            for (vmod::drm_kms_connector* c : vmod::drm_list_entries(&mc->connector_list, &vmod::drm_kms_connector::head))
                if (c->connector_type == vmod::DRM_MODE_CONNECTOR_VGA)
                    vga = c;
            ASSERT_NE(vga, nullptr);
            // The CD clock's limit is above every DAC limit here.
            dev->max_dotclock_khz = 1000000;
            body(dev, vga);
            outputs_teardown(dev);
            vmod::intel_bios_release_parsed_data(dev);
            vmod::intel_gmbus_remove_adapters(dev);
        });
    }

    static vmod::drm_mode_status check(vmod::drm_kms_connector* c, int w, int h, int clock, vmod::u32 flags = 0)
    {
        vmod::drm_kms_mode mode{};
        mode.hdisplay = static_cast<vmod::u16>(w);
        mode.vdisplay = static_cast<vmod::u16>(h);
        mode.clock = clock;
        mode.flags = flags;
        auto* helpers = static_cast<const vmod::drm_kms_connector_helper_ops*>(c->helper_private);
        return helpers->mode_valid(c, &mode);
    }
};

TEST_F(CrtOutput, TheDacRefusesModesOutsideItsLimits)
{
    struct {
        const char* machine;
        int w, h, clock;
        vmod::u32 flags;
        vmod::drm_mode_status status;
    } cases[] = {
        {"g45", 1280, 1024, 108000, 0, vmod::MODE_OK},
        {"g45", 640, 480, 24999, 0, vmod::MODE_CLOCK_LOW},
        {"g45", 2048, 1536, 400000, 0, vmod::MODE_OK},  // display version 4: up to 400 MHz
        {"g45", 2048, 1536, 400001, 0, vmod::MODE_CLOCK_HIGH},
        {"g45", 4097, 1024, 108000, 0, vmod::MODE_H_ILLEGAL},
        {"g45", 640, 480, 25175, vmod::DRM_MODE_FLAG_DBLSCAN, vmod::MODE_NO_DBLESCAN},
        {"i830-dvo", 1600, 1200, 162000, 0, vmod::MODE_OK},
        {"i830-dvo", 4097, 768, 65000, 0, vmod::MODE_H_ILLEGAL},
        // LynxPoint: 180 MHz, where two FDI lanes at 24 bpp run out too.
        {"desktop-hsw", 1920, 1080, 148500, 0, vmod::MODE_OK},
        {"desktop-hsw", 1920, 1200, 180001, 0, vmod::MODE_CLOCK_HIGH},
        {"desktop-hsw", 4097, 1024, 108000, 0, vmod::MODE_H_ILLEGAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) + "@" +
                     std::to_string(c.clock));
        if (machine_name_ != c.machine)
            remake(c.machine);
        run_crt([&](vmod::vyra_device*, vmod::drm_kms_connector* vga) {
            EXPECT_EQ(check(vga, c.w, c.h, c.clock, c.flags), c.status);
        });
    }
}

// The receiver's lane polarity and reversal are the board's: what the
// firmware left in pipe A's receiver is what the link training writes.
TEST_F(CrtOutput, LynxPointKeepsTheFirmwaresFdiReceiverBits)
{
    remake("desktop-hsw");
    gpu().regs().set(crt_fdi_rx_ctl_a, crt_fdi_rx_board_bits | 0x2040);
    run_crt([&](vmod::vyra_device* dev, vmod::drm_kms_connector*) {
        EXPECT_EQ(dev->display_core.fdi_rx_config_bits, crt_fdi_rx_board_bits);
    });
}

// The i830 has no hotplug sense: DDC decides. A monitor whose EDID says
// digital sits on a DVI-I connector's digital side and is no VGA monitor.
TEST_F(CrtOutput, ADigitalEdidIsNotAVgaMonitor)
{
    for (bool digital : {false, true}) {
        SCOPED_TRACE(digital ? "digital" : "analog");
        TearDown();
        machine_name_ = "i830-dvo";
        digital_edid_ = digital;
        SetUp();
        run_crt([&](vmod::vyra_device*, vmod::drm_kms_connector* vga) {
            auto* helpers = static_cast<const vmod::drm_kms_connector_helper_ops*>(vga->helper_private);
            int status = helpers->detect_ctx(vga, nullptr, false);
            if (digital) {
                EXPECT_NE(status, vmod::connector_status_connected);
                EXPECT_TRUE(board_has("CRT not detected via DDC:0x50 [EDID reports a digital panel]")) << board();
            } else {
                EXPECT_EQ(status, vmod::connector_status_connected);
                EXPECT_TRUE(board_has("CRT detected via DDC:0x50 [EDID]")) << board();
            }
        });
    }
}

// A detection trigger that never clears (the hotplug enable register's
// force-detect bit on G45, ADPA's force trigger with a PCH) only logs, each
// time-out a line of its own, and the sense result is still read.
TEST_F(CrtOutput, AStuckDetectionTriggerOnlyLogs)
{
    struct {
        const char* machine;
        u32 reg, stuck;
        const char* timed_out;
        const char* sensed;
    } cases[] = {
        {"g45", 0x61110, 1u << 3, "timed out waiting for FORCE_DETECT to go off\n", "detected via hotplug\n"},
        {"desktop-ivb", 0xe1100, 1u << 16, "timed out waiting for FORCE_TRIGGER\n", "ironlake hotplug adpa=0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        remake(c.machine);
        run_crt([&](vmod::vyra_device*, vmod::drm_kms_connector* vga) {
            gpu().regs().on_read(c.reg, [this, &c](u32) { gpu().regs().set(c.reg, gpu().regs().get(c.reg) | c.stuck); });
            auto* helpers = static_cast<const vmod::drm_kms_connector_helper_ops*>(vga->helper_private);
            (void)helpers->detect_ctx(vga, nullptr, false);
            EXPECT_TRUE(board_has(c.timed_out)) << board();
            EXPECT_TRUE(board_has(c.sensed)) << board();
        });
    }
}

// On HASWELL the analog output runs through DDI E and takes the DDI clock
// hooks, but its readout stays its own: the pixel clock is what iCLKIP
// makes (148500 kHz asked: divisor 1164, 148454 kHz), not the FDI link's
// M/N ratio of the port clock.
TEST_F(CrtOutput, HaswellReadoutTakesThePixelClockFromIclkip)
{
    constexpr u32 port_clk_sel_e = 0x46110, spll_ctl = 0x46020, trans_a_ddi_func = 0x60400;
    constexpr u32 pixclk_gate = 0xc6020, adpa = 0xe1100;
    constexpr u32 iclk = 0, sscctl6 = 0x60c, sscdivintphase6 = 0x600, sscauxdiv6 = 0x610;
    remake("desktop-hsw");
    run_crt([&](vmod::vyra_device* dev, vmod::drm_kms_connector*) {
        vmod::intel_dpll_mgr_init(dev);
        const vmod::intel_wakeref_t wakeref = vmod::intel_display_power_acquire(dev, vmod::power_domain::TRANSCODER_A);
        // SPLL at 1350 MHz on DDI E; transcoder A in FDI mode from port E,
        // two lanes, positive sync; the DAC on with positive sync; iCLKIP
        // running.
        gpu().regs().set(port_clk_sel_e, 0x60000000);
        gpu().regs().set(spll_ctl, 1u << 31 | 1u << 26);
        gpu().regs().set(trans_a_ddi_func, 1u << 31 | 4u << 28 | 4u << 24 | 1u << 17 | 1u << 16 | 1u << 1);
        gpu().regs().set(adpa, 1u << 31 | 0xf40000 | 1u << 4 | 1u << 3);
        gpu().regs().set(pixclk_gate, 1);
        gpu().sideband().set_sbi(iclk, sscctl6, 0);
        gpu().sideband().set_sbi(iclk, sscdivintphase6, 16u << 1 | 12u << 8);
        gpu().sideband().set_sbi(iclk, sscauxdiv6, 0);
        vmod::intel_encoder* crt = nullptr;
        for (vmod::drm_kms_encoder* e :
             vmod::drm_list_entries(&dev->drm.mode_config.encoder_list, &vmod::drm_kms_encoder::head))
            if (std::string(e->name) == "CRT")
                crt = vmod::to_intel_encoder(e);
        ASSERT_NE(crt, nullptr);
        vmod::intel_crtc* crtc = vmod::intel_crtc_for_pipe(dev, vmod::PIPE_A);
        vmod::crtc_state* cs = vmod::crtc_state_new(crtc);
        cs->cpu_transcoder = vmod::TRANSCODER_A;
        cs->master_transcoder = vmod::INVALID_TRANSCODER;
        // What the pipe's own readout found: the FDI link's M/N of 148500 kHz.
        cs->has_pch_encoder = true;
        cs->fdi_m_n = {64, 0x4d8f4c, 0x800000, 288358, 524288};
        crt->read_config(crt, cs);
        EXPECT_EQ(cs->port_clock, 270000);
        EXPECT_EQ(cs->hw.adjusted_mode.crtc_clock, 148454);
        EXPECT_TRUE(cs->output_types & 1u << vmod::INTEL_OUTPUT_ANALOG);
        vmod::intel_crtc_state_destroy(&crtc->base, &cs->uapi);
        vmod::intel_display_power_release(dev, vmod::power_domain::TRANSCODER_A, wakeref);
    });
}

}  // namespace

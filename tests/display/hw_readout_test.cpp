// The display read back from the hardware: a running pipe's configuration,
// the setup that keeps or repairs what the firmware left, the VGA plane,
// the quirk table and the device-wide mode check.
#include "pipe_support.h"
#include "running_pipe.h"
#include "support/class_drain.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_mode_config.h"
#include "drivers/gpu/drm/vyra/display/intel_modeset_setup.h"
#include "drivers/gpu/drm/vyra/display/intel_quirks.h"
#include "drivers/gpu/drm/vyra/display/intel_vga.h"

#include <drm/drm_modeset_lock.h>

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// ---------------------------------------------------------------------------
// An output whose encoder reports itself on pipe A as the firmware left it,
// behind a driver connector that reports on too.

bool hwro_test_encoder_on;
// The encoder hooks are plain function pointers with no user data, so the tests steer them through
// this global and hwro_test_encoder_on. A bpp of 24 stands for 8 bits per colour channel, 30 for
// 10.
int hwro_test_bpp = 24;

// The pipe is filled in whatever the answer, and the return value alone says whether the encoder
// is on. A caller therefore has to test the result before it believes *p.
bool hwro_encoder_read_hw_state(intel_encoder*, vmod::pipe* p)
{
    *p = PIPE_A;
    return hwro_test_encoder_on;
}
// As a DDI output: the bpp of its transcoder, the clock of its PLL.
void hwro_encoder_read_config(intel_encoder*, crtc_state* cs)
{
    // Stands in for what a DDI encoder would work out from its transcoder and PLL. The clock fits
    // the 1920x1080 timings the tests read back: 2200 x 1125 x 60 Hz = 148.5 MHz.
    cs->pipe_bpp = hwro_test_bpp;
    cs->port_clock = 148500;
    cs->hw.adjusted_mode.crtc_clock = 148500;
}
// Reports on even while the encoder hook says off. That disagreement is what
// AConnectorOnWhoseEncoderHasNoActivePipeIsSwitchedOff needs to see repaired.
bool hwro_connector_hw_state(driver_connector*) { return true; }

// The DRM object is embedded in the driver connector, so it is torn down first and the containing
// allocation is freed last. After this returns no pointer to either may be used.
void hwro_connector_destroy(drm_kms_connector* connector)
{
    drm_connector_teardown(connector);
    kfree(to_driver_connector(connector));
}

// Built by a lambda called on the spot, so the table can be const and the hooks not named here
// stay null. The duplicate hook is the digital connector's because hwro_output_new attaches a
// digital_connector_state.
const drm_kms_connector_funcs hwro_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.destroy = hwro_connector_destroy;
    f.atomic_duplicate_state = intel_digital_connector_dup_state;
    f.atomic_destroy_state = test_connector_state_destroy;
    return f;
}();

// Builds an HDMI output on port C and registers it with the DRM device. It has to run before
// hwro_setup, which can adopt or repair only outputs that exist by then. The returned connector is
// released through hwro_connector_destroy, not by the test.
driver_connector* hwro_output_new(vyra_device* dev)
{
    void* mem = kzalloc(sizeof(test_encoder), ALLOC_KERNEL);
    // The object is constructed in place over zeroed kernel memory, so its lifetime is run by the
    // driver's allocator and not by C++ new and delete.
    auto* e = new (mem) test_encoder();
    e->base.type = INTEL_OUTPUT_HDMI;
    e->base.port = PORT_C;
    e->base.pipe_mask = 0xff;
    e->base.read_hw_state = hwro_encoder_read_hw_state;
    e->base.read_config = hwro_encoder_read_config;
    EXPECT_EQ(drm_encoder_setup(&dev->drm, &e->base.base, &test_encoder_funcs, DRM_MODE_ENCODER_TMDS, "port C"), 0);
    // The driver's own mask of 0xff above lets the encoder go on any pipe; the mask DRM sees is
    // cut down to the pipes this device has.
    e->base.base.possible_crtcs = INTEL_INFO(dev)->pipe_mask;

    auto* c = static_cast<driver_connector*>(kzalloc(sizeof(driver_connector), ALLOC_KERNEL));
    EXPECT_EQ(drm_connector_setup(&dev->drm, &c->base, &hwro_connector_funcs, DRM_MODE_CONNECTOR_HDMIA), 0);
    auto* cs = static_cast<digital_connector_state*>(kzalloc(sizeof(digital_connector_state), ALLOC_KERNEL));
    // The readout writes its findings into connector->base.state (crtc, routed_encoder, max_bpc),
    // so a state must be attached before the first one runs.
    drm_atomic_helper_connector_state_attach(&c->base, &cs->base);
    c->base.possible_encoders = drm_encoder_mask(&e->base.base);
    c->encoder = &e->base;
    c->get_hw_state = hwro_connector_hw_state;
    return c;
}

// The readout as the display's initialisation runs it: every modeset lock
// held.
void hwro_setup(vyra_device* dev)
{
    // The context is initialised, used to take the locks, passed to the setup, then unlocked and
    // finished, in that order. The setup gets the same context because it may need locks that this
    // one already holds. ASSERT leaves just this helper, not the test that called it.
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, 0);
    ASSERT_EQ(drm_modeset_lock_every_object(&dev->drm, &ctx), 0);
    intel_modeset_setup_hw_state(dev, &ctx);
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
}

// The wells up as the load holds them while it reads the hardware.
struct hwro_init_power {
    vyra_device* dev;
    intel_wakeref_t wakeref;
    // Takes the INIT power domain for the life of the object and gives it back with the same
    // wakeref in the destructor. Tests declare it first in their body, so their register writes
    // and readouts happen before the release.
    explicit hwro_init_power(vyra_device* d) : dev(d), wakeref(intel_display_power_acquire(d, power_domain::INIT)) {}
    ~hwro_init_power() { intel_display_power_release(dev, power_domain::INIT, wakeref); }
};

}  // namespace

using HwReadoutKbl = PipeTestOn<kbl_gpu>;

// Reads the pipe twice, off and then running, so that a readout which claims success regardless
// would fail. The register values come from start_running_pipe.
TEST_F(HwReadoutKbl, ARunningDdiPipeReadsBackItsTranscoderTimingsAndSource)
{
    run_pipes([&](vyra_device* dev) {
        hwro_init_power init(dev);
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        with_scratch_state(crtc, [&](crtc_state* cs) { EXPECT_FALSE(intel_crtc_read_pipe_config(crtc, cs)); });

        start_running_pipe(dev);
        // An ASSERT that fails inside start_running_pipe returns from that helper alone. This
        // check carries the failure on, so that the readout is not judged on a pipe that never
        // started.
        ASSERT_FALSE(HasFatalFailure());
        with_scratch_state(crtc, [&](crtc_state* cs) {
            ASSERT_TRUE(intel_crtc_read_pipe_config(crtc, cs));
            EXPECT_TRUE(cs->hw.active);
            EXPECT_EQ(cs->cpu_transcoder, TRANSCODER_A);
            EXPECT_EQ(cs->output_format, INTEL_OUTPUT_FORMAT_RGB);
            EXPECT_EQ(cs->pipe_src_w, 1920);
            EXPECT_EQ(cs->pipe_src_h, 1080);
            const drm_kms_mode& m = cs->hw.adjusted_mode;
            EXPECT_EQ(m.crtc_hdisplay, 1920);
            EXPECT_EQ(m.crtc_htotal, 2200);
            EXPECT_EQ(m.crtc_hsync_start, 2008);
            EXPECT_EQ(m.crtc_hsync_end, 2052);
            EXPECT_EQ(m.crtc_vdisplay, 1080);
            EXPECT_EQ(m.crtc_vtotal, 1125);
            EXPECT_EQ(cs->pixel_multiplier, 1u);
            // No scaler was set up, so the id is -1 and not 0, which is a valid scaler: the next
            // test has both 0 and 1 in use.
            EXPECT_EQ(cs->scaler_state.scaler_id, -1);
            EXPECT_FALSE(cs->pch_pfit.enabled);
        });

        // Pipe B stays off.
        with_scratch_state(crtc_of(dev, PIPE_B),
                           [&](crtc_state* cs) { EXPECT_FALSE(intel_crtc_read_pipe_config(crtc_of(dev, PIPE_B), cs)); });
    });
}

// With two scalers enabled, the readout must choose by binding and not by taking the first one
// that is on.
TEST_F(HwReadoutKbl, APipeScalerNotBoundToAPlaneReadsAsThePanelFitterWindow)
{
    run_pipes([&](vyra_device* dev) {
        hwro_init_power init(dev);
        start_running_pipe(dev);
        ASSERT_FALSE(HasFatalFailure());
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        // Scaler 0 serves plane 1 (not the pipe), scaler 1 the pipe.
        running_pipe_write(dev, 0x68180, 1u << 31 | 2u << 25);
        // Enabled with the binding field left at 0, which means the pipe itself. Scaler 0 above
        // has 2 in that field and must be passed over.
        running_pipe_write(dev, 0x68280, 1u << 31);
        // Position and size are packed as x << 16 | y. The window starts at 10,20 and measures
        // 1900x1040, so its far corner is 10 + 1900 = 1910 and 20 + 1040 = 1060, as expected
        // below.
        running_pipe_write(dev, 0x68270, 10u << 16 | 20);
        running_pipe_write(dev, 0x68274, 1900u << 16 | 1040);
        with_scratch_state(crtc, [&](crtc_state* cs) {
            ASSERT_TRUE(intel_crtc_read_pipe_config(crtc, cs));
            EXPECT_TRUE(cs->pch_pfit.enabled);
            EXPECT_EQ(cs->scaler_state.scaler_id, 1);
            // Bit 31 of the user mask marks the pipe as the scaler's user, in place of a plane.
            // The shift binds tighter than the &, so this tests that single bit.
            EXPECT_TRUE(cs->scaler_state.scaler_users & 1u << 31);
            EXPECT_EQ(cs->pch_pfit.dst.x1, 10);
            EXPECT_EQ(cs->pch_pfit.dst.y1, 20);
            EXPECT_EQ(cs->pch_pfit.dst.x2, 1910);
            EXPECT_EQ(cs->pch_pfit.dst.y2, 1060);
        });
    });
}

// No output is created here, so nothing claims the running pipe and the setup has to shut it down.
// Hardware state, software state, both active masks and the power references must agree
// afterwards.
TEST_F(HwReadoutKbl, APipeLeftRunningWithoutAnEncoderIsSwitchedOffAndLeavesTheActiveMasks)
{
    // Without an encoder nothing gives the pipe a clock: the vblank core
    // warns once about the timestamps of a pipe with no dot clock.
    warnings_expected = true;
    run_pipes([&](vyra_device* dev) {
        start_running_pipe(dev);
        ASSERT_FALSE(HasFatalFailure());
        hwro_setup(dev);

        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        EXPECT_FALSE(crtc->active);
        EXPECT_FALSE(crtc->current_state->hw.active);
        EXPECT_FALSE(crtc->current_state->uapi.active);
        // The set of active pipes is held twice, in display_core and in the cdclk state. Clearing
        // one copy alone would leave the clock code counting a pipe that is off.
        EXPECT_EQ(dev->display_core.active_pipes, 0);
        EXPECT_EQ(to_intel_cdclk_state(dev->cdclk.obj.state)->active_pipes, 0);
        EXPECT_TRUE(board_has("hw state adjusted, was enabled, now disabled"));
        EXPECT_TRUE(board_has("[setup_hw_state]"));
        // The pipe's power domains have to be given back along with the pipe; a bit left in this
        // mask would be a reference that keeps a well up.
        EXPECT_EQ(crtc->enabled_power_domains.mask, 0u);
    }, {}, pipe_env::power, DRM_DBG_CAT_KMS);
}

// The counterpart of the previous test: the same running pipe, now with an encoder that claims it.
// The setup has to adopt it without touching its enable register.
TEST_F(HwReadoutKbl, AFirmwarePipeWithItsEncoderIsKeptAndMarkedAsFromTheFirmware)
{
    run_pipes([&](vyra_device* dev) {
        driver_connector* connector = hwro_output_new(dev);
        hwro_test_encoder_on = true;
        // 30 bits per pixel over three channels is 10 bits per channel, which is the max_bpc
        // expected of the connector state below.
        hwro_test_bpp = 30;
        start_running_pipe(dev);
        ASSERT_FALSE(HasFatalFailure());
        // Recording starts once the pipe is running, so the writes that started it are not
        // mistaken for writes of the setup.
        size_t from = start_recording();
        hwro_setup(dev);

        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        crtc_state* cs = crtc->current_state;
        EXPECT_TRUE(crtc->active);
        EXPECT_TRUE(cs->from_firmware);
        EXPECT_TRUE(cs->uapi.active);
        EXPECT_EQ(cs->uapi.mode.hdisplay, 1920);
        EXPECT_EQ(dev->display_core.active_pipes, 1u << PIPE_A);
        EXPECT_TRUE(crtc->cpu_fifo_underrun_disabled);
        // The routing is recorded in several places: the connector state, the encoder's own crtc
        // pointer and the CRTC state's connector mask. These checks make sure that the readout
        // fills them consistently.
        EXPECT_EQ(connector->base.state->crtc, &crtc->base);
        EXPECT_EQ(connector->base.state->routed_encoder, &connector->encoder->base);
        EXPECT_EQ(connector->base.state->max_bpc, 10);
        EXPECT_EQ(connector->encoder->base.crtc, &crtc->base);
        EXPECT_TRUE(cs->uapi.connector_mask & drm_connector_mask(&connector->base));
        EXPECT_NE(reg(0x70008) & (1u << 31), 0u);
        // The enable bit tested above would also be set after a disable followed by a new enable,
        // which would blink the screen. An empty list of writes rules that out.
        EXPECT_TRUE(writes_of(gpu().regs(), 0x70008, from).empty()) << "no pipe disable";
        // Comparing the whole list demands exactly one write, with bits 31 and 30 set and the
        // colour bits 0.
        EXPECT_EQ(writes_of(gpu().regs(), 0x70034, from), std::vector<u32>{0xc0000000u}) << "bottom colour";
        // The flag is a global that outlives this device, so it is put back to off for the tests
        // that follow.
        hwro_test_encoder_on = false;
    });
}

// The pipe is never started and the encoder says off, while the connector hook still says on. The
// setup must settle the conflict towards off and clear the links in both the connector and its
// state.
TEST_F(HwReadoutKbl, AConnectorOnWhoseEncoderHasNoActivePipeIsSwitchedOff)
{
    run_pipes([&](vyra_device* dev) {
        driver_connector* connector = hwro_output_new(dev);
        hwro_test_encoder_on = false;
        hwro_setup(dev);
        EXPECT_EQ(connector->base.dpms, DRM_MODE_DPMS_OFF);
        EXPECT_EQ(connector->base.encoder, nullptr);
        EXPECT_EQ(connector->base.state->crtc, nullptr);
        EXPECT_EQ(connector->encoder->base.crtc, nullptr);
    });
}

// Goes through three situations: encoder off, encoder on but its pipe off, and both running. The
// first two give null, so a caller has to check the pointer before using it.
TEST_F(HwReadoutKbl, TheActiveModeOfAnEncoderIsItsPipesTimings)
{
    run_pipes([&](vyra_device* dev) {
        driver_connector* connector = hwro_output_new(dev);
        hwro_test_encoder_on = false;
        EXPECT_EQ(intel_encoder_read_active_mode(connector->encoder), nullptr);
        hwro_test_encoder_on = true;
        EXPECT_EQ(intel_encoder_read_active_mode(connector->encoder), nullptr) << "pipe off";
        hwro_init_power init(dev);
        start_running_pipe(dev);
        ASSERT_FALSE(HasFatalFailure());
        drm_kms_mode* mode = intel_encoder_read_active_mode(connector->encoder);
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(mode->hdisplay, 1920);
        EXPECT_EQ(mode->htotal, 2200);
        EXPECT_EQ(mode->vdisplay, 1080);
        EXPECT_EQ(mode->vsync_end, 1089);
        // The mode returned is a fresh allocation that belongs to the caller, hence the free here.
        drm_mode_free(&dev->drm, mode);
        hwro_test_encoder_on = false;
    });
}

// ---------------------------------------------------------------------------
// The VGA plane.

class VgaPlaneKbl : public PipeTestOn<kbl_gpu> {
protected:
    // Filled by the port handlers installed in SetUp, in the order of the accesses and with port
    // numbers in decimal. Tests compare the whole list, so order and count matter as much as the
    // values.
    std::vector<std::string> port_io;
    // What a read of the sequencer's data port returns. The write handler does not update it. It
    // starts non-zero so that a driver which overwrote the register, and did not merge its bit in,
    // would be noticed.
    u8 sr01 = 0x01;

    void SetUp() override
    {
        PipeTestOn<kbl_gpu>::SetUp();
        // Eleven ports from 0x3c2 reach up to 0x3cc, which takes in the miscellaneous output
        // register (written at 0x3c2, read at 0x3cc) and the sequencer's index and data ports
        // 0x3c4 and 0x3c5. The base SetUp has to come first because the machine is needed here.
        machine().add_ports({0x3c2, 11,
                             [this](u16 port, unsigned) -> u32 {
                                 port_io.push_back("in " + std::to_string(port));
                                 return port == 0x3c5 ? sr01 : port == 0x3cc ? 0x67 : 0;
                             },
                             [this](u16 port, unsigned, u32 value) {
                                 port_io.push_back("out " + std::to_string(port) + " " + std::to_string(value));
                             }});
    }
};

// Covers the first switch-off, the repeats that must do nothing, and the rearming of the legacy
// decode.
TEST_F(VgaPlaneKbl, ThePlaneIsSwitchedOffThroughTheSequencerThenTheControlRegister)
{
    run_pipes([&](vyra_device* dev) {
        // Bit 31 is the disable bit, so writing 0 turns the plane on and gives the driver
        // something to switch off.
        running_pipe_write(dev, 0x41000, 0);
        port_io.clear();  // the wells' bring-up re-armed the decode
        size_t from = start_recording();
        intel_vga_plane_off(dev);
        // Port 964 is 0x3c4 and 965 is 0x3c5. The driver selects sequencer register 1, reads 0x01
        // and writes it back with the screen-off bit 0x20 added: 0x21, or 33. The index has to be
        // written before the data port means anything.
        EXPECT_EQ(port_io, (std::vector<std::string>{"out 964 1", "in 965", "out 965 33"}));
        EXPECT_EQ(writes_of(gpu().regs(), 0x41000, from), std::vector<u32>{0x80000000u});

        // Already off: no port I/O, no write.
        port_io.clear();
        from = start_recording();
        // The disable bit is now set in the register, and both entry points have to notice it and
        // leave early.
        intel_vga_plane_off(dev);
        intel_vga_plane_off_if_enabled(dev);
        EXPECT_TRUE(port_io.empty());
        EXPECT_TRUE(writes_of(gpu().regs(), 0x41000, from).empty());

        intel_vga_decode_rearm(dev);
        // The value read at 0x3cc (972) goes back unchanged to 0x3c2 (962): 0x67 is 103. The write
        // itself is what matters, not a new value.
        EXPECT_EQ(port_io, (std::vector<std::string>{"in 972", "out 962 103"}));
    });
}

// ---------------------------------------------------------------------------
// The quirk table and the mode check.

using DisplayQuirks = DisplayTest;

// Runs the quirk matching once per row on a device whose PCI ids are swapped in place.
TEST_F(DisplayQuirks, OnlyARowMatchingDeviceAndBothSubsystemIdsSetsItsBit)
{
    struct row {
        u16 device, vendor, subdevice;
        u32 quirks;
    };
    // The first three rows are a set: one that matches, then one with the subsystem device off by
    // one and one with the subsystem vendor off by one. Both near misses must give no quirk.
    const row rows[] = {
        {0x0a06, 0x1025, 0x0a11, QUIRK_BACKLIGHT_PRESENT},
        {0x0a06, 0x1025, 0x0a12, 0},
        {0x0a06, 0x1026, 0x0a11, 0},
        {0x0046, 0x17aa, 0x3920, QUIRK_LVDS_SSC_DISABLE},
        {0x191b, 0x1179, 0xf840, QUIRK_INCREASE_T12_DELAY},
        {0x3184, 0x1019, 0xa94d, QUIRK_INCREASE_DDI_DISABLED_TIME},
        {0x0f31, 0x103c, 0x220f, QUIRK_INVERT_BRIGHTNESS},
    };
    run_with_crtcs([&](vyra_device* dev) {
        // The ids are overwritten in the live PCI device, so the real ones are kept here and put
        // back after the loop, before the device is torn down.
        zuv_pci_dev saved = *dev->pdev;
        for (const row& r : rows) {
            dev->pdev->device = r.device;
            dev->pdev->subsystem_vendor = r.vendor;
            dev->pdev->subsystem_device = r.subdevice;
            // Cleared for every row, so that a bit set by an earlier row cannot satisfy a later
            // one.
            dev->quirks = 0;
            intel_quirks_apply(dev);
            EXPECT_EQ(dev->quirks, r.quirks) << std::hex << r.device << ":" << r.vendor << ":" << r.subdevice;
        }
        dev->pdev->device = saved.device;
        dev->pdev->subsystem_vendor = saved.subsystem_vendor;
        dev->pdev->subsystem_device = saved.subsystem_device;
    });
    EXPECT_TRUE(board_has("[drm] applying backlight present quirk"));
    EXPECT_TRUE(board_has("[drm] Applying Increase DDI Disabled quirk"));
}

using ModeConfigCheck = DisplayTest;

// One table drives the check over several display versions. Neighbouring rows mostly differ in one
// number or in the version, so a failure points at a single limit.
TEST_F(ModeConfigCheck, LimitsFollowTheDisplayVersion)
{
    // Arguments come in the usual modeline order, horizontal then vertical: active, sync start,
    // sync end, total. The casts are there because the mode's fields are 16 bits wide.
    auto mode = [](int hd, int hss, int hse, int ht, int vd, int vss, int vse, int vt, u32 flags = 0) {
        drm_kms_mode m{};
        m.hdisplay = static_cast<u16>(hd);
        m.hsync_start = static_cast<u16>(hss);
        m.hsync_end = static_cast<u16>(hse);
        m.htotal = static_cast<u16>(ht);
        m.vdisplay = static_cast<u16>(vd);
        m.vsync_start = static_cast<u16>(vss);
        m.vsync_end = static_cast<u16>(vse);
        m.vtotal = static_cast<u16>(vt);
        m.flags = flags;
        return m;
    };
    struct row {
        u8 ver;
        drm_kms_mode m;
        drm_mode_status want;
    };
    // One pixel over 2048, which version 2 refuses and version 3 takes.
    const drm_kms_mode wide = mode(2049, 2100, 2200, 2300, 1080, 1084, 1089, 1125);
    // One pixel under 64, which version 5 refuses and version 4 takes. Its blanking is 100 - 63 =
    // 37 pixels.
    const drm_kms_mode narrow = mode(63, 70, 80, 100, 480, 490, 492, 525);
    // The vertical blanking rows: on version 9, 1084 - 1080 = 4 lines are refused; on version 4,
    // 483 - 480 = 3 lines pass and 482 - 480 = 2 do not. The last three rows add one flag each to
    // a timing that passes without it, so the status must come from the flag.
    const row rows[] = {
        {2, wide, MODE_H_ILLEGAL},
        {3, wide, MODE_OK},
        {9, mode(1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125), MODE_OK},
        {9, mode(8193, 8200, 8202, 8300, 1080, 1084, 1089, 1125), MODE_H_ILLEGAL},
        {9, mode(1920, 2008, 2052, 2200, 4097, 4100, 4102, 4200), MODE_V_ILLEGAL},
        {11, mode(1920, 2008, 2052, 2200, 4097, 4100, 4102, 4200), MODE_OK},
        {5, narrow, MODE_H_ILLEGAL},
        {4, narrow, MODE_OK},
        {9, mode(1920, 2008, 2052, 1951, 1080, 1084, 1089, 1125), MODE_H_ILLEGAL},
        {9, mode(1920, 2008, 2052, 2200, 1080, 1081, 1082, 1084), MODE_V_ILLEGAL},
        {4, mode(640, 656, 752, 800, 480, 481, 482, 483), MODE_OK},
        {4, mode(640, 656, 752, 800, 480, 481, 482, 482), MODE_V_ILLEGAL},
        {9, mode(1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, DRM_MODE_FLAG_HSKEW), MODE_H_ILLEGAL},
        {9, mode(1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, DRM_MODE_FLAG_PCSYNC), MODE_HSYNC},
        {9, mode(1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, DRM_MODE_FLAG_PIXMUX), MODE_BAD},
    };
    run_with_crtcs([&](vyra_device* dev) {
        const u8 saved = static_cast<u8>(dev->__info.display.ver);
        for (const row& r : rows) {
            // The check reads the version from the device info, so it is patched there for each
            // row and restored at the end, before teardown runs on the wrong version.
            dev->__info.display.ver = r.ver;
            EXPECT_EQ(intel_mode_config_mode_check(&dev->drm, &r.m), r.want)
                << "version " << int(r.ver) << " " << r.m.hdisplay << "x" << r.m.vdisplay;
        }
        // Row 2 is the plain 1080p mode that passed on version 9, the version still set after the
        // last row, so vscan is the sole reason for a refusal.
        drm_kms_mode scanned = rows[2].m;
        scanned.vscan = 2;
        EXPECT_EQ(intel_mode_config_mode_check(&dev->drm, &scanned), MODE_NO_VSCAN);
        dev->__info.display.ver = saved;
    });
}

// ---------------------------------------------------------------------------
// A GMCH pipe read back (G45).

using HwReadoutG45 = PipeTestOn<0x2e22>;

// Pipe B is set up in full and pipe A with little more than its enable bit, which shows that the
// shared panel fitter and the PLL values are credited to the right pipe.
TEST_F(HwReadoutG45, APipeReadsItsPllWordsMultiplierAndOnlyItsOwnPanelFitter)
{
    run_pipes([&](vyra_device* dev) {
        hwro_init_power init(dev);
        auto wr = [dev](u32 offset, u32 value) { running_pipe_write(dev, offset, value); };
        // Pipe B, 640x480, its PLL on with a pixel multiplier of 2.
        wr(0x61000, (800 - 1) << 16 | (640 - 1));
        wr(0x61004, (800 - 1) << 16 | (640 - 1));
        // Timing registers hold each value minus one, with the end or total in the upper half and
        // the start or active size in the lower: sync runs from 656 to 752 in a line of 800.
        wr(0x61008, (752 - 1) << 16 | (656 - 1));
        wr(0x6100c, (525 - 1) << 16 | (480 - 1));
        wr(0x61010, (525 - 1) << 16 | (480 - 1));
        wr(0x61014, (492 - 1) << 16 | (490 - 1));
        // The source size uses the halves the other way round from the timings: width above,
        // height below.
        wr(0x6101c, (640 - 1) << 16 | (480 - 1));
        const u32 fp0 = 2u << 16 | 18u << 8 | 7u;
        const u32 dpll = 1u << 31 | 1u << 26 | 1u << 16;  // VCO on, DAC mode, P1 = 1
        wr(0x6048, fp0);
        wr(0x604c, fp0);
        wr(0x6018, dpll);
        // The field holds the multiplier minus one, so 1 << 8 is read back as 2.
        wr(0x6020, 1u << 8);                         // DPLL_MD B: multiplier 2
        // There is one fitter for both pipes, and the field at bit 29 names its user: 1 is pipe B.
        wr(0x61230, 1u << 31 | 1u << 29);            // panel fitter on pipe B
        wr(0x61234, 0x12345678);
        // 10 bits per channel times three channels is the pipe_bpp of 30 expected below.
        wr(0x71008, 1u << 31 | 1u << 5);             // PIPECONF B: on, 10 bpc

        with_scratch_state(crtc_of(dev, PIPE_B), [&](crtc_state* cs) {
            ASSERT_TRUE(intel_crtc_read_pipe_config(crtc_of(dev, PIPE_B), cs));
            EXPECT_EQ(cs->cpu_transcoder, TRANSCODER_B);
            EXPECT_EQ(cs->pipe_bpp, 30);
            EXPECT_EQ(cs->pixel_multiplier, 2u);
            EXPECT_EQ(cs->dpll_hw_state.dpll, dpll);
            EXPECT_EQ(cs->dpll_hw_state.dpll_md, 1u << 8);
            EXPECT_EQ(cs->dpll_hw_state.fp0, fp0);
            EXPECT_EQ(cs->gmch_pfit.control, 1u << 31 | 1u << 29);
            EXPECT_EQ(cs->gmch_pfit.pgm_ratios, 0x12345678u);
            EXPECT_EQ(cs->pipe_src_w, 640);
            EXPECT_EQ(cs->hw.adjusted_mode.crtc_htotal, 800);
            EXPECT_GT(cs->port_clock, 0);
            // With a multiplier of 2 each pixel is sent twice, so the pixel clock is half of the
            // port clock. The check is relative and does not pin down the PLL's frequency.
            EXPECT_EQ(cs->hw.adjusted_mode.crtc_clock, cs->port_clock / 2);
        });

        // Pipe A running with its PLL off: the fitter is pipe B's, the
        // clock stays 0.
        wr(0x60000, (800 - 1) << 16 | (640 - 1));
        wr(0x6001c, (640 - 1) << 16 | (480 - 1));
        wr(0x70008, 1u << 31);
        with_scratch_state(crtc_of(dev, PIPE_A), [&](crtc_state* cs) {
            ASSERT_TRUE(intel_crtc_read_pipe_config(crtc_of(dev, PIPE_A), cs));
            // The fitter register is still enabled from the pipe B half of the test; pipe A must
            // report 0 because the fitter names another pipe.
            EXPECT_EQ(cs->gmch_pfit.control, 0u);
            EXPECT_EQ(cs->port_clock, 0);
            EXPECT_EQ(cs->hw.adjusted_mode.crtc_clock, 0);
        });
    });
}

// CHERRYVIEW: pipes B and C share pipe B's DPLL_MD, which holds what was
// written last; each pipe reads back the multiplier it was given.
using HwReadoutChv = PipeTestOn<0x22b0>;

// Programs B and then C through the driver's own PLL enable, since plain register writes would
// give the driver no chance to remember what each pipe was given.
TEST_F(HwReadoutChv, PipesBAndCReadBackTheirOwnMultiplierThoughTheyShareOneDpllMd)
{
    constexpr u32 dpll_b = 0x180000 + 0x6018, dpll_md_b = 0x180000 + 0x6020, dpll_md_c = 0x180000 + 0x603c;
    constexpr u32 pipeconf_b = 0x180000 + 0x71008, pipeconf_c = 0x180000 + 0x74008;
    run_pipes([&](vyra_device* dev) {
        hwro_init_power init(dev);
        running_pipe_write(dev, dpll_b, 1u << 28);  // VGA mode off
        // Indexed by pipe number, so the first entry is pipe A's and is not used. Fields hold the
        // multiplier minus one: 1 reads as 2 and 2 reads as 3.
        const u32 md[] = {0, 1u << 8, 2u << 8};      // B: multiplier 2, C: 3
        for (vmod::pipe p : {PIPE_B, PIPE_C})
            with_scratch_state(crtc_of(dev, p), [&](crtc_state* cs) {
                cs->cpu_transcoder = static_cast<transcoder>(p);
                cs->dpll_hw_state.dpll_md = md[p];
                chv_pll_enable(crtc_of(dev, p), cs);
            });
        // Without this the test would prove nothing: B's value has been overwritten by C's, so a
        // readout of 2 for pipe B cannot come from the register.
        ASSERT_EQ(reg(dpll_md_b), md[PIPE_C]) << "the shared register holds the last write";
        ASSERT_EQ(reg(dpll_md_c), 0u);

        running_pipe_write(dev, pipeconf_b, 1u << 31);
        running_pipe_write(dev, pipeconf_c, 1u << 31);
        for (vmod::pipe p : {PIPE_B, PIPE_C})
            with_scratch_state(crtc_of(dev, p), [&](crtc_state* cs) {
                ASSERT_TRUE(intel_crtc_read_pipe_config(crtc_of(dev, p), cs));
                EXPECT_EQ(cs->pixel_multiplier, p == PIPE_B ? 2u : 3u) << "pipe " << int(p);
                EXPECT_EQ(cs->dpll_hw_state.dpll_md, md[p]) << "pipe " << int(p);
            });
    });
}

// The watermarks the firmware left are read back with the rest of the
// state, on every readout (a display reset's too), and sanitised: G45's
// watermarks of planes that show nothing drop to 0; Ironlake's low-power
// watermarks are switched off.
TEST_F(HwReadoutG45, TheWatermarksOfPlanesThatShowNothingAreZeroedByTheReadout)
{
    // No pipe is started, so every plane counts as showing nothing and its firmware watermark has
    // to go.
    run_pipes([&](vyra_device* dev) {
        running_pipe_write(dev, 0x70034, 0x20u << 16 | 0x30u << 8 | 0x3f);  // cursor B, plane B, plane A
        running_pipe_write(dev, 0x70038, 0x3fu << 8 | 0x2a);               // cursor A, sprite A
        hwro_setup(dev);
        // The mask covers just the three fields written above: six bits for cursor B, seven each
        // for planes B and A. Other bits of the register are not judged.
        EXPECT_EQ(reg(0x70034) & 0x003f7f7f, 0u);
        EXPECT_EQ(reg(0x70038) & 0x00003f7f, 0u);
    });
}

// A pipe left running without an encoder whose state cannot be taken into
// the update that would switch it off is left running, with a warning, as
// when the update itself cannot be had.
TEST_F(HwReadoutG45, APipeWhoseStateCannotBeTakenForItsDisableIsLeftRunning)
{
    // The setup is expected to complain with a drm_WARN_ON, which would otherwise count against
    // the test.
    warnings_expected = true;
    run_pipes([&](vyra_device* dev) {
        auto wr = [dev](u32 offset, u32 value) { running_pipe_write(dev, offset, value); };
        // Pipe A, 640x480, on its PLL; no output reports itself on it.
        wr(0x60000, (800 - 1) << 16 | (640 - 1));
        wr(0x60004, (800 - 1) << 16 | (640 - 1));
        wr(0x60008, (752 - 1) << 16 | (656 - 1));
        wr(0x6000c, (525 - 1) << 16 | (480 - 1));
        wr(0x60010, (525 - 1) << 16 | (480 - 1));
        wr(0x60014, (492 - 1) << 16 | (490 - 1));
        wr(0x6001c, (640 - 1) << 16 | (480 - 1));
        wr(0x6040, 2u << 16 | 18u << 8 | 7u);
        wr(0x6044, 2u << 16 | 18u << 8 | 7u);
        wr(0x6014, 1u << 31 | 1u << 26 | 1u << 16);
        wr(0x70008, 1u << 31);

        // The update's own record comes from blocks already free; the
        // CRTC's state needs a fresh page, which the host refuses.
        drm_kms_atomic_state* spare[4];
        // All four are created before any is released, so they occupy four separate blocks.
        // Releasing them leaves free blocks for the update's own record, which then needs no new
        // page and does not use up the failure armed below.
        for (drm_kms_atomic_state*& st : spare)
            st = drm_atomic_state_create(&dev->drm);
        for (drm_kms_atomic_state* st : spare)
            drm_atomic_state_put(st);
        // Takes the free blocks of the size class that serves crtc_state, so the next allocation
        // of that size must ask the host for memory. The failure is armed after this, so that the
        // draining cannot consume it.
        std::vector<void*> taken = drain_size_class(machine(), sizeof(crtc_state));
        machine().fail_calls("KernelAlloc", 1);
        hwro_setup(dev);
        // Given back before the checks, so that an early exit or the teardown finds the allocator
        // in its normal condition.
        free_all(taken);

        EXPECT_TRUE(board_has("drm_WARN_ON(IS_ERR(temp_crtc_state) || ret)")) << board();
        EXPECT_FALSE(board_has("hw state adjusted, was enabled, now disabled"));
        // Software and hardware still agree: the CRTC is marked active and its enable bit is set.
        // Marking it off here would hide a pipe that is scanning out.
        EXPECT_TRUE(crtc_of(dev, PIPE_A)->active);
        EXPECT_NE(reg(0x70008) & (1u << 31), 0u);
    }, {}, pipe_env::power, DRM_DBG_CAT_KMS);
}

using HwReadoutIlk = PipeTestOn<0x0046, 0x3b00>;

TEST_F(HwReadoutIlk, TheFirmwaresLowPowerWatermarksAreSwitchedOff)
{
    run_pipes([&](vyra_device* dev) {
        for (u32 lp : {0x45108u, 0x4510cu, 0x45110u})
            running_pipe_write(dev, lp, 1u << 31 | 0x0a0b0c);
        hwro_setup(dev);
        // Bit 31 enables each level. It alone is cleared; the firmware's values in the lower bits
        // stay as they were.
        for (u32 lp : {0x45108u, 0x4510cu, 0x45110u})
            EXPECT_EQ(reg(lp), 0x0a0b0cu) << std::hex << lp;
    });
}

namespace {

// A pipe's compression engine and big joiner as the firmware left them on
// Tiger Lake: the engine's two control words (DSS_CTL1, DSS_CTL2 at
// 0x78000 + 0x200 x pipe) and its PPS1 word (bits per pixel x 16).
struct dsc_readout_case {
    const char* name;
    vmod::pipe pipe;
    bool transcoder_on;
    u32 ctl1, ctl2, pps1;
    // What the pipe reads back.
    bool compressed, split, joined, slave;
    // The other pipe of a joined pair, or INVALID_PIPE where there is none; the test turns that
    // into a null linked CRTC.
    vmod::pipe linked;
    int compressed_bpp;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of the struct.
// Failures then print the case's name in place of its raw bytes.
void PrintTo(const dsc_readout_case& c, std::ostream* os) { *os << c.name; }

// The joiner bits belong to the first control word and the branch enables to the second. Two
// branches together read as a split stream, the left one alone as plain compression.
constexpr u32 dss_joiner = 1u << 30, dss_big_joiner = 1u << 29, dss_big_joiner_master = 1u << 28;
constexpr u32 dss_left_branch = 1u << 31, dss_right_branch = 1u << 15;

const dsc_readout_case dsc_readout_cases[] = {
    {"SplitStream", PIPE_A, true, dss_joiner, dss_left_branch | dss_right_branch, 8 << 4, true, true, false, false,
     INVALID_PIPE, 8},
    {"BigJoinerMaster", PIPE_A, true, dss_big_joiner | dss_big_joiner_master, dss_left_branch, 12 << 4, true, false,
     true, false, PIPE_B, 12},
    // The slave's transcoder is off (the master drives it): it still reads
    // as active, with no timings of its own and multiplier 0.
    {"BigJoinerSlave", PIPE_B, false, dss_big_joiner, dss_left_branch, 12 << 4, true, false, true, true, PIPE_A, 12},
};

class HwReadoutDscTgl : public PipeTestOn<0x9a49>, public testing::WithParamInterface<dsc_readout_case> {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x9a49), 0x9a14); }
};

}  // namespace

TEST_P(HwReadoutDscTgl, ThePipeReadsBackItsCompressionAndJoiner)
{
    const dsc_readout_case& c = GetParam();
    run_pipes([&](vyra_device* dev) {
        hwro_init_power init(dev);
        // The blocks are 0x200 apart, so pipe B's engine is at 0x78200 and its PPS1 word at
        // 0x78274. The word has four fraction bits: 12 << 4 reads back as 12 bits per pixel.
        const u32 engine = 0x78000 + 0x200 * static_cast<u32>(c.pipe);
        running_pipe_write(dev, engine, c.ctl1);
        running_pipe_write(dev, engine + 4, c.ctl2);
        running_pipe_write(dev, engine + 0x74, c.pps1);
        // Left off for the slave, whose readout must succeed from the joiner bits alone.
        if (c.transcoder_on)
            running_pipe_write(dev, 0x70008 + 0x1000 * static_cast<u32>(c.pipe), 1u << 31);
        intel_crtc* crtc = crtc_of(dev, c.pipe);
        with_scratch_state(crtc, [&](crtc_state* cs) {
            ASSERT_TRUE(intel_crtc_read_pipe_config(crtc, cs));
            EXPECT_EQ(cs->dsc.compression_enable, c.compressed);
            EXPECT_EQ(cs->dsc.dsc_split, c.split);
            EXPECT_EQ(cs->dsc.compressed_bpp, c.compressed_bpp);
            EXPECT_EQ(cs->bigjoiner, c.joined);
            EXPECT_EQ(cs->bigjoiner_slave, c.slave);
            EXPECT_EQ(cs->bigjoiner_linked_crtc, c.linked == INVALID_PIPE ? nullptr : crtc_of(dev, c.linked));
            EXPECT_EQ((cs->readout_quirks & READOUT_QUIRK_BIGJOINER_SLAVE) != 0, c.slave);
            // A slave has no transcoder timings to derive a multiplier from, so 0 marks it as not
            // read; a pipe that drives its own transcoder gets 1.
            EXPECT_EQ(cs->pixel_multiplier, c.slave ? 0u : 1u);
        });
    });
}

// The row names become test name suffixes, so GoogleTest needs them unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Engines, HwReadoutDscTgl, testing::ValuesIn(dsc_readout_cases),
                         [](const testing::TestParamInfo<dsc_readout_case>& i) { return std::string(i.param.name); });

// Display version 13: a joiner without compression is read from its own
// bits of DSS_CTL1.
class HwReadoutAdlp : public PipeTestOn<0x46a6> {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x46a6), 0x4621); }
};

// The second control word is not written, so no compression branch is on and the joiner has to be
// recognised from the first word alone. The partner of pipe A is again pipe B.
TEST_F(HwReadoutAdlp, AnUncompressedJoinerMasterReadsAsABigJoiner)
{
    constexpr u32 uncompressed_joiner_master = 1u << 21;
    run_pipes([&](vyra_device* dev) {
        hwro_init_power init(dev);
        running_pipe_write(dev, 0x78000, uncompressed_joiner_master);
        running_pipe_write(dev, 0x70008, 1u << 31);
        with_scratch_state(crtc_of(dev, PIPE_A), [&](crtc_state* cs) {
            ASSERT_TRUE(intel_crtc_read_pipe_config(crtc_of(dev, PIPE_A), cs));
            EXPECT_FALSE(cs->dsc.compression_enable);
            EXPECT_TRUE(cs->bigjoiner);
            EXPECT_FALSE(cs->bigjoiner_slave);
            EXPECT_EQ(cs->bigjoiner_linked_crtc, crtc_of(dev, PIPE_B));
        });
    });
}

// BROADWELL: the eDP transcoder taking pipe A through its forced panel
// fitter makes pipe A's readout the eDP transcoder's with the fitter
// forced; pipe B, on its own transcoder, keeps its fitter free.
using HwReadoutBdw = PipeTestOn<0x1616>;

// Pipe A's own transcoder is not switched on here, so its readout can succeed only by way of the
// eDP transcoder.
TEST_F(HwReadoutBdw, TheForcedFitterOfTheEdpTranscodersInputIsThatPipesOnly)
{
    constexpr u32 edp_func_ctl = 0x6f400, edp_transconf = 0x7f008, pipeconf_b = 0x71008;
    // This input choice means both pipe A and the forced fitter, which is why a single field gives
    // the transcoder and force_thru.
    constexpr u32 input_a_onoff = 4u << 12;
    run_pipes([&](vyra_device* dev) {
        hwro_init_power init(dev);
        running_pipe_write(dev, edp_func_ctl, 1u << 31 | input_a_onoff);
        running_pipe_write(dev, edp_transconf, 1u << 31);
        running_pipe_write(dev, pipeconf_b, 1u << 31);
        with_scratch_state(crtc_of(dev, PIPE_A), [&](crtc_state* cs) {
            ASSERT_TRUE(intel_crtc_read_pipe_config(crtc_of(dev, PIPE_A), cs));
            EXPECT_EQ(cs->cpu_transcoder, TRANSCODER_EDP);
            EXPECT_TRUE(cs->pch_pfit.force_thru);
        });
        with_scratch_state(crtc_of(dev, PIPE_B), [&](crtc_state* cs) {
            ASSERT_TRUE(intel_crtc_read_pipe_config(crtc_of(dev, PIPE_B), cs));
            EXPECT_EQ(cs->cpu_transcoder, TRANSCODER_B);
            EXPECT_FALSE(cs->pch_pfit.force_thru);
        });
    });
}

// BROXTON: a DSI port whose PLL runs and whose DPI takes pipe B's pixels
// makes its DSI transcoder pipe B's, and the pipe active though no
// transcoder of its own runs; without port C's clock select the PLL does
// not count as running and the pipe reads off.
using HwReadoutBxt = PipeTestOn<0x5a84>;

// Reads the same port twice, with a valid PLL setup and then with one clock select removed, while
// the port itself stays on.
TEST_F(HwReadoutBxt, APipeFeedingARunningDsiPortReadsAsItsDsiTranscoder)
{
    constexpr u32 dsi_pll_ctl = 0x161000, dsi_pll_enable = 0x46080, port_a_ctrl = 0x6b0c0, port_a_mipi_ctrl = 0x6b104;
    constexpr u32 select_a = 1u << 8, select_c = 1u << 10;
    run_pipes(
        [&](vyra_device* dev) {
            hwro_init_power init(dev);
            // The PLL takes its ratio and port selects at the enable.
            running_pipe_write(dev, dsi_pll_ctl, select_a | select_c | 50);
            running_pipe_write(dev, dsi_pll_enable, 1u << 31);
            // The later steps rely on a running PLL, so the test stops here if the lock bit does
            // not come up within the timeout.
            ASSERT_EQ(intel_de_wait_for_set(dev, vyra_reg(dsi_pll_enable), 1u << 30, 5), 0) << "DSI PLL locked";
            running_pipe_write(dev, port_a_ctrl, 1u << 31);
            // The field at bit 7 selects the pipe that feeds the port; PIPE_B is 1, so the word is
            // 0x80.
            running_pipe_write(dev, port_a_mipi_ctrl, static_cast<u32>(PIPE_B) << 7);
            intel_crtc* crtc = crtc_of(dev, PIPE_B);
            with_scratch_state(crtc, [&](crtc_state* cs) {
                ASSERT_TRUE(intel_crtc_read_pipe_config(crtc, cs));
                EXPECT_EQ(cs->cpu_transcoder, TRANSCODER_DSI_A);
                EXPECT_EQ(cs->pixel_multiplier, 1u);
            });
            with_scratch_state(crtc_of(dev, PIPE_A), [&](crtc_state* cs) {
                EXPECT_FALSE(intel_crtc_read_pipe_config(crtc_of(dev, PIPE_A), cs)) << "port A feeds pipe B only";
            });

            // Drops port C's select and keeps the ratio: 0x100 | 50 is 0x132, the value quoted in
            // the message checked below.
            running_pipe_write(dev, dsi_pll_ctl, select_a | 50);
            with_scratch_state(crtc, [&](crtc_state* cs) {
                EXPECT_FALSE(intel_crtc_read_pipe_config(crtc, cs));
                // The pipe's default transcoder is filled in even though the readout fails, and
                // the DSI one from the earlier pass must not reappear.
                EXPECT_EQ(cs->cpu_transcoder, TRANSCODER_B);
            });
            EXPECT_TRUE(board_has("Invalid PLL divider (00000132)")) << board();
        },
        {}, pipe_env::power, DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER);
}

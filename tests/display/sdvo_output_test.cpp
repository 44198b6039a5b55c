// The SDVO output's probe on the i945GM laptop's port B against simulated
// chips of several kinds: the connectors the chip's output flags name, the
// DDC bus the monitor's EDID is read on, the pixel multiplier and the TV
// PLL the pipe configuration picks, the TV format property's bound, and the
// ELD written to the chip's audio buffer.
#include "sdvo_support.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo_internal.h"

#include <drm/drm_connector.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace sink_test;

// Probes port B against a simulated chip and compares what the driver builds, computes and writes
// with fixed tables. A test gives remake a chip configuration, then hands run_probe a body that
// gets the device and the probe's result. In that body the connector list leads to the encoder,
// and the tests call the hooks of both directly, without a modeset. Results are read from the
// connector and pipe state, from the chip's own record and from the log board. Connectors and
// encoders live only until run_probe tears the outputs down, so their pointers must not leave the
// body.
class SdvoOutputTest : public SdvoChipTest {
protected:
    // The framework has already run SetUp with the default chip before the test body starts, and
    // runs TearDown once more after it. Taking the old chip down first and setting the new one up
    // last keeps those calls paired, also when a loop calls this once per case.
    void remake(const sim::gpu::sdvo_config& cfg)
    {
        TearDown();
        chip_cfg = cfg;
        SetUp();
    }

    // before runs ahead of the probe of port B (the machine's VBT parsed);
    // body gets the probe's result.
    void run_probe(std::function<void(vmod::vyra_device*)> before, std::function<void(vmod::vyra_device*, bool)> body)
    {
        // A failed ASSERT returns only from the lambda it stands in. One in body therefore still
        // reaches the teardown below, while one in the two setup lines here skips the probe and
        // body altogether.
        run_sinks(
            [&](vmod::vyra_device* dev) {
                ASSERT_EQ(vmod::i2c_subsystem_init(), 0);
                ASSERT_EQ(vmod::intel_gmbus_create_adapters(dev), 0);
                // Parsed ahead of the before hook, so that a test's edits to dev->vbt are made on
                // top of the machine's own tables and are what the probe then sees.
                vmod::intel_bios_load_and_parse(dev);
                vmod::mutex_setup(&dev->drm.mode_config.mutex, "&dev->mode_config.mutex", nullptr);
                // In kHz, far above the largest clock used here (200010).
                dev->max_dotclock_khz = 1000000;
                if (before)
                    before(dev);
                const bool ok = vmod::intel_sdvo_output_init(dev, vmod::GEN3_SDVOB(*INTEL_INFO(dev)), vmod::PORT_B);
                body(dev, ok);
                outputs_teardown(dev);
                vmod::intel_bios_release_parsed_data(dev);
                vmod::intel_gmbus_remove_adapters(dev);
            },
            vmod::DRM_DBG_CAT_KMS | vmod::DRM_DBG_CAT_DRIVER);
    }

    // Keeps the list's order, which the probe test compares and on which front() relies for the
    // first connector. The result is empty after a failed probe, so assert success before taking
    // front().
    static std::vector<vmod::drm_kms_connector*> connectors(vmod::vyra_device* dev)
    {
        std::vector<vmod::drm_kms_connector*> out;
        for (vmod::drm_kms_connector* c :
             vmod::drm_list_entries(&dev->drm.mode_config.connector_list, &vmod::drm_kms_connector::head))
            out.push_back(c);
        return out;
    }

    // Returns null both when the connector has no property table and when no name matches. The
    // lookup is by exact name, and the caller has to check the result before using it.
    static vmod::drm_kms_property* property_named(vmod::drm_kms_connector* c, const char* name)
    {
        const vmod::drm_kms_object_props* props = c->base.properties;
        for (int i = 0; props && i < props->count; i++)
            if (std::strcmp(props->properties[i]->name, name) == 0)
                return props->properties[i];
        return nullptr;
    }

    static vmod::intel_encoder* encoder_of(vmod::drm_kms_connector* c) { return vmod::to_driver_connector(c)->encoder; }
};

TEST_F(SdvoOutputTest, TheProbeCreatesAConnectorPerOutputTheChipNames)
{
    struct {
        const char* what;
        sim::gpu::sdvo_output output;
        vmod::u16 flags;  // 0: the output's own flag
        bool dead;
        bool ok;
        std::vector<int> types;
        // Matched as a substring of the log. DVI and HDMI share one line, so only the connector
        // type tells these two cases apart. For two TMDS outputs the line of the second, device 1,
        // is the one looked for. The refused flags 0x0100 appear in the expected message as
        // 0x0001, with the low byte first.
        const char* line;
    } cases[] = {
        {"DVI", sim::gpu::sdvo_output::tmds, 0, false, true, {vmod::DRM_MODE_CONNECTOR_DVID}, "initialising DVI device 0"},
        {"HDMI", sim::gpu::sdvo_output::hdmi, 0, false, true, {vmod::DRM_MODE_CONNECTOR_HDMIA}, "initialising DVI device 0"},
        {"VGA", sim::gpu::sdvo_output::rgb, 0, false, true, {vmod::DRM_MODE_CONNECTOR_VGA}, "initialising analog device 0"},
        {"TV", sim::gpu::sdvo_output::tv, 0, false, true, {vmod::DRM_MODE_CONNECTOR_SVIDEO}, "initialising TV type 8"},
        {"two TMDS outputs", sim::gpu::sdvo_output::tmds, 0x0101, false, true,
         {vmod::DRM_MODE_CONNECTOR_DVID, vmod::DRM_MODE_CONNECTOR_DVID}, "initialising DVI device 1"},
        // TMDS 1 without TMDS 0 is filtered out: nothing is left.
        {"TMDS 1 alone", sim::gpu::sdvo_output::tmds, 0x0100, false, false, {},
         "SDVOB: Unknown SDVO output type (0x0001)"},
        {"no chip", sim::gpu::sdvo_output::tmds, 0, true, false, {}, "No SDVO device found on SDVOB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remake({.output = c.output, .dead = c.dead, .outputs = c.flags});
        run_probe(nullptr, [&](vmod::vyra_device* dev, bool ok) {
            EXPECT_EQ(ok, c.ok);
            std::vector<int> types;
            for (vmod::drm_kms_connector* k : connectors(dev)) {
                types.push_back(static_cast<int>(k->connector_type));
                EXPECT_EQ(encoder_of(k)->type, vmod::INTEL_OUTPUT_SDVO);
            }
            // Compares order and count as well as the types. After a failed probe the loop above
            // adds nothing, so the empty list in the table demands that no connector was left
            // behind.
            EXPECT_EQ(types, c.types);
            EXPECT_TRUE(board_has(c.line)) << board();
            if (!c.ok)
                EXPECT_TRUE(vmod::list_empty(&dev->drm.mode_config.encoder_list)) << "a failed probe leaves nothing";
        });
    }
}

// The DDC bus byte the chip is switched to for the monitor's EDID: the
// VBT mapping's pin when there is one, else by the outputs the chip
// controls and the output flags below the first of them.
TEST_F(SdvoOutputTest, TheEdidIsReadOnTheDdcBusTheMappingOrTheOutputsName)
{
    struct {
        const char* what;
        sim::gpu::sdvo_output output;
        vmod::u16 flags;
        int vbt_ddc_pin;  // -1: no VBT mapping
        // The expected byte has a single bit set. With a mapping it is 1 shifted by the pin's high
        // nibble: 0x10 gives 1 << 1 = 2 and 0x20 gives 1 << 2 = 4. Without one the shift is the
        // number of flags counted: TMDS 0 alone gives 2, TMDS 0 with the flag of RGB 1 gives 4,
        // and two controlled outputs count none, which gives 1 << 0 = 1.
        vmod::u8 bus;
    } cases[] = {
        {"VBT mapping, pin 0x10", sim::gpu::sdvo_output::tmds, 0, 0x10, 2},
        {"VBT mapping, pin 0x20", sim::gpu::sdvo_output::tmds, 0, 0x20, 4},
        {"TMDS 0 alone", sim::gpu::sdvo_output::tmds, 0x0001, -1, 2},
        // RGB 1 is dropped without RGB 0, but its flag still counts.
        {"TMDS 0 and RGB 1", sim::gpu::sdvo_output::tmds, 0x0201, -1, 4},
        // Two controlled outputs match no single-output row.
        {"TMDS 0 and RGB 0", sim::gpu::sdvo_output::tmds, 0x0003, -1, 1},
        {"TMDS 1 and RGB 0: RGB 0 alone is controlled", sim::gpu::sdvo_output::rgb, 0x0102, -1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remake({.output = c.output, .outputs = c.flags});
        run_probe(
            [&](vmod::vyra_device* dev) {
                // Clearing the whole entry makes the probe fall back on the output flags. In the
                // other branch only the pin changes and the rest of the entry stays as parsed from
                // the machine's VBT.
                if (c.vbt_ddc_pin < 0)
                    dev->vbt.sdvo_mappings[0] = {};
                else
                    dev->vbt.sdvo_mappings[0].ddc_pin = static_cast<vmod::u8>(c.vbt_ddc_pin);
            },
            [&](vmod::vyra_device* dev, bool ok) {
                ASSERT_TRUE(ok) << board();
                // The HDMI monitor behind an analog output is not taken as
                // connected; its EDID is still read.
                vmod::drm_kms_connector* k = connectors(dev).front();
                (void)k->funcs->detect(k, true);
                // front() on an empty list is undefined, so a detect that switched no bus has to
                // stop the case here. The first switch is the one compared.
                ASSERT_FALSE(chip().bus_switches().empty());
                EXPECT_EQ(chip().bus_switches().front(), c.bus);
            });
    }
}

// A zeroed pipe state for the given requested mode clock.
vmod::crtc_state* sdvo_state_for_clock(int clock_khz, vmod::u16 w = 640, vmod::u16 h = 480)
{
    auto* cs = static_cast<vmod::crtc_state*>(calloc(1, sizeof(vmod::crtc_state)));
    vmod::drm_kms_mode& m = cs->hw.mode;
    m.clock = clock_khz;
    m.hdisplay = w, m.hsync_start = static_cast<vmod::u16>(w + 16), m.hsync_end = static_cast<vmod::u16>(w + 112);
    m.htotal = static_cast<vmod::u16>(w + 160);
    m.vdisplay = h, m.vsync_start = static_cast<vmod::u16>(h + 10), m.vsync_end = static_cast<vmod::u16>(h + 12);
    m.vtotal = static_cast<vmod::u16>(h + 45);
    // Has to come before the copy below, so that the adjusted mode starts with the CRTC timings
    // filled in too.
    vmod::drm_mode_compute_crtc_timings(&m, 0);
    cs->hw.adjusted_mode = m;
    return cs;
}

TEST_F(SdvoOutputTest, ThePixelMultiplierLiftsSlowModesAboveOneHundredMegahertz)
{
    struct {
        int clock;
        // The cases sit on both sides of the two limits. 49999 kHz is multiplied by 4 to 199996
        // and 50000 by 2 to 100000; 99999 still doubles to 199998, while 100000 stays as it is.
        // The resulting port clock thus lies between 100000 and 200000 kHz for the slow modes.
        vmod::u32 multiplier;
    } cases[] = {{25175, 4}, {49999, 4}, {50000, 2}, {99999, 2}, {100000, 1}, {148500, 1}};
    remake({.output = sim::gpu::sdvo_output::tmds});
    run_probe(nullptr, [&](vmod::vyra_device* dev, bool ok) {
        ASSERT_TRUE(ok);
        vmod::drm_kms_connector* k = connectors(dev).front();
        vmod::intel_encoder* encoder = encoder_of(k);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.clock);
            // A fresh zeroed state per clock, so that a multiplier or flag left by the previous
            // case cannot satisfy the checks.
            vmod::crtc_state* cs = sdvo_state_for_clock(c.clock);
            EXPECT_EQ(encoder->compute_state(encoder, cs, k->state), 0);
            EXPECT_EQ(cs->pixel_multiplier, c.multiplier);
            EXPECT_EQ(cs->port_clock, c.clock * static_cast<int>(c.multiplier));
            EXPECT_EQ(cs->pipe_bpp, 24);
            EXPECT_FALSE(cs->clock_set) << "a DVI output keeps the PLL search";
            free(cs);
        }
    });
}

TEST_F(SdvoOutputTest, ATvOutputsPortClockPicksOneOfTwoFixedPlls)
{
    // The chip's preferred input keeps the clock in 10 kHz units.
    struct {
        int clock;
        // The divider n also stands for the whole set of dividers checked below. The switch comes
        // at 140500 kHz, and 140490 is the closest clock below it that the 10 kHz units can hold.
        // 200000 is still in range and 200010 is the first step past it.
        int n;  // 0: out of range
    } cases[] = {{100000, 3}, {140490, 3}, {140500, 6}, {200000, 6}, {200010, 0}};
    remake({.output = sim::gpu::sdvo_output::tv});
    warnings_expected = true;  // the out-of-range clock
    run_probe(nullptr, [&](vmod::vyra_device* dev, bool ok) {
        ASSERT_TRUE(ok);
        vmod::drm_kms_connector* k = connectors(dev).front();
        vmod::intel_encoder* encoder = encoder_of(k);
        // Detection tells the output which of the chip's outputs are attached.
        (void)k->funcs->detect(k, true);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.clock);
            vmod::crtc_state* cs = sdvo_state_for_clock(c.clock);
            // An out-of-range clock does not fail the computation. It still returns 0 and marks
            // the TV clock, but leaves clock_set false and logs a warning.
            EXPECT_EQ(encoder->compute_state(encoder, cs, k->state), 0);
            EXPECT_TRUE(cs->sdvo_tv_clock);
            // The clocks start at 100000 kHz, where the pixel multiplier is 1, so the port clock
            // equals the mode's.
            EXPECT_EQ(cs->port_clock, c.clock);
            EXPECT_EQ(cs->clock_set, c.n != 0);
            if (c.n) {
                EXPECT_EQ(cs->dpll.n, c.n);
                EXPECT_EQ(cs->dpll.m1, c.n == 3 ? 16 : 12);
                EXPECT_EQ(cs->dpll.m2, 8);
                EXPECT_EQ(cs->dpll.p1, c.n == 3 ? 2 : 1);
                EXPECT_EQ(cs->dpll.p2, 10);
            }
            free(cs);
        }
        EXPECT_TRUE(board_has("SDVO TV clock out of range: 200010\n")) << board();
        EXPECT_FALSE(board_has("SDVO TV clock out of range: 200000\n"));
        // The warning's own prefix names the driver and device once.
        std::string said = board();
        size_t end = said.find("SDVO TV clock out of range: 200010\n");
        ASSERT_NE(end, std::string::npos);
        // Cuts out the text between the preceding newline and the message. Were there no newline
        // before it, rfind would give npos, and the unsigned arithmetic would wrap to start 0 and
        // length end, which is the same cut from the start of the log.
        std::string line = said.substr(said.rfind('\n', end) + 1, end - said.rfind('\n', end) - 1);
        // The first and the last occurrence being the same place means the device address is not
        // repeated in the prefix.
        EXPECT_EQ(line.find("0000:00:02.0"), line.rfind("0000:00:02.0")) << line;
    });
}

TEST_F(SdvoOutputTest, TheTvFormatPropertyIndexesOnlyTheChipsFormats)
{
    remake({.output = sim::gpu::sdvo_output::tv});
    run_probe(nullptr, [&](vmod::vyra_device* dev, bool ok) {
        ASSERT_TRUE(ok);
        vmod::drm_kms_connector* k = connectors(dev).front();
        vmod::drm_kms_property* mode = property_named(k, "mode");
        ASSERT_NE(mode, nullptr);
        // The chip offers NTSC_M (bit 0) and PAL_B (bit 3).
        std::vector<std::string> names;
        for (vmod::drm_kms_property_enum* e :
             vmod::drm_list_entries(&mode->enum_list, &vmod::drm_kms_property_enum::head))
            names.push_back(e->name);
        // The position in this list is the property's value, while the state keeps the chip's
        // format number. Value 1 is PAL_B and is therefore stored as 3, and reading the property
        // has to turn 3 back into 1.
        EXPECT_EQ(names, (std::vector<std::string>{"NTSC_M", "PAL_B"}));
        EXPECT_EQ(k->state->tv.mode, 0u);
        EXPECT_EQ(k->funcs->atomic_set_property(k, k->state, mode, 1), 0);
        EXPECT_EQ(k->state->tv.mode, 3u);
        vmod::u64 v = 0;
        EXPECT_EQ(k->funcs->atomic_get_property(k, k->state, mode, &v), 0);
        EXPECT_EQ(v, 1u);
        // 2 is the first value past the two formats offered, and the all-ones value would become
        // -1 if narrowed to an int before the bound check. A refused value must also leave the
        // stored format at 3.
        for (vmod::u64 past : {vmod::u64{2}, vmod::u64{19}, ~vmod::u64{0}}) {
            EXPECT_EQ(k->funcs->atomic_set_property(k, k->state, mode, past), -EINVAL) << past;
            EXPECT_EQ(k->state->tv.mode, 3u);
        }
    });
}

TEST_F(SdvoOutputTest, TheEldWrittenToTheChipStaysInsideTheConnectorsBuffer)
{
    struct {
        const char* what;
        vmod::u8 baseline_len;  // ELD byte 2, in dwords
        // An ELD is a 4-byte header plus the baseline block, so a length byte of 3 gives 4 + 3 * 4
        // = 16 bytes. 255 would give 1024, and the write is expected to stop at the size of the
        // connector's array instead.
        vmod::u32 written;      // the length the write asks for
        bool lands;             // the chip's 64-byte buffer takes it
    } cases[] = {
        {"a short ELD", 3, 16, true},
        {"a baseline length past the buffer", 255, sizeof(vmod::drm_kms_connector::eld), false},
    };
    remake({.output = sim::gpu::sdvo_output::hdmi});
    // No pipe runs here: the enable's two vblank waits warn, and only they.
    warnings_expected = true;
    run_probe(nullptr, [&](vmod::vyra_device* dev, bool ok) {
        ASSERT_TRUE(ok);
        vmod::drm_kms_connector* k = connectors(dev).front();
        vmod::intel_encoder* encoder = encoder_of(k);
        // Lives on this stack frame and is shared by both cases. The pipe states point at it, so
        // it has to outlive the enable calls.
        vmod::intel_crtc crtc{};
        crtc.pipe = vmod::PIPE_A;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Neighbouring bytes differ, so data that lands shifted in the chip fails the
            // comparison. The length byte is set after the fill, which would otherwise overwrite
            // it.
            for (vmod::u32 i = 0; i < sizeof(k->eld); i++)
                k->eld[i] = static_cast<vmod::u8>(0x40 + i);
            k->eld[2] = c.baseline_len;
            vmod::crtc_state* cs = sdvo_state_for_clock(148500, 1920, 1080);
            cs->uapi.crtc = &crtc.base;
            cs->has_audio = true;
            // Called without compute_state before it, so the enable works on just the mode, CRTC
            // and audio flag set above, with the rest of the state zero. The audio flag is what
            // asks for the ELD.
            encoder->enable_output(nullptr, encoder, cs, k->state);
            EXPECT_TRUE(board_has("writing sdvo hbuf: 0, length " + std::to_string(c.written) + ", hbuf_size: 64\n"))
                << board();
            std::vector<vmod::u8> eld = chip().hbuf(0);
            if (c.lands) {
                // Guards the memcmp below against reading past the end of the chip's copy. The
                // longer ELD does not fit the 64-byte buffer, so for it only the requested length
                // in the log is checked.
                ASSERT_GE(eld.size(), c.written);
                EXPECT_EQ(std::memcmp(eld.data(), k->eld, c.written), 0);
            }
            free(cs);
        }
        const std::string b = board(), vblank = "WARNING: at drivers/gpu/drm/drm_vblank";
        size_t warnings = 0, vblank_warnings = 0;
        // Resuming one character past each hit finds the next warning, and npos ends the loop.
        // Equal totals mean that no warning came from outside the vblank code.
        for (size_t at = 0; (at = b.find("WARNING: at ", at)) != std::string::npos; at++) {
            warnings++;
            vblank_warnings += b.compare(at, vblank.size(), vblank) == 0;
        }
        EXPECT_EQ(warnings, vblank_warnings) << b;
    });
}

}  // namespace

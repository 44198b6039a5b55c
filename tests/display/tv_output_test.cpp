// The integrated TV output on the i945GM laptop (display version 3): the
// formats' timings, the sense bits, the formats and sizes the connector
// offers, the refresh check, and the readout of an encoder whose scaler
// window was never programmed.
#include "sink_support.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_tv_internal.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_connector.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_property.h>
#include <vantu/mutex.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace sink_test;

// Finds a format by its text, since comparing the bare char pointers would compare addresses. An
// unknown name gives null, and select_format subtracts the table's start from the result without a
// check, so its callers must pass a name the table holds.
const vmod::intel_tv_format* tv_format(const char* name)
{
    for (const vmod::intel_tv_format& f : vmod::intel_tv_format_table)
        if (std::string(f.name) == name)
            return &f;
    return nullptr;
}

// One format's expected mode. The clock is in kHz, and h to ht and v to vt are display size, sync
// start, sync end and total, so clock over ht * vt gives the refresh: 27000000 / (858 * 525) is
// 59.94 Hz for NTSC-M, and 148500000 / (2200 * 1125) is 60 Hz for 1080p.
struct tv_timing_case {
    const char* format;
    const char* name;
    int clock;
    u16 h, hss, hse, ht, v, vss, vse, vt;
};

// Golden values: NTSC-M's interlaced fields and 1080p@60Hz's frame.
constexpr tv_timing_case tv_timing_cases[] = {
    {"NTSC-M", "712x482i (NTSC-M)", 27000, 712, 733, 797, 858, 482, 497, 509, 525},
    {"1080p@60Hz", "1920x1080p (1080p@60Hz)", 148500, 1920, 1964, 2052, 2200, 1080, 1089, 1099, 1125},
};

TEST(TvFormats, AFormatGivesItsTimingsAndName)
{
    for (const tv_timing_case& c : tv_timing_cases) {
        SCOPED_TRACE(c.format);
        const vmod::intel_tv_format* f = tv_format(c.format);
        ASSERT_NE(f, nullptr);
        vmod::drm_kms_mode m{};
        // The mode starts zeroed, so whatever the conversion does not set stays 0 for the
        // comparisons below.
        vmod::intel_tv_format_to_mode(&m, f);
        EXPECT_STREQ(m.name, c.name);
        EXPECT_EQ(m.clock, c.clock);
        EXPECT_EQ(m.hdisplay, c.h);
        EXPECT_EQ(m.hsync_start, c.hss);
        EXPECT_EQ(m.hsync_end, c.hse);
        EXPECT_EQ(m.htotal, c.ht);
        EXPECT_EQ(m.vdisplay, c.v);
        EXPECT_EQ(m.vsync_start, c.vss);
        EXPECT_EQ(m.vsync_end, c.vse);
        EXPECT_EQ(m.vtotal, c.vt);
        // No flag is set even for NTSC-M, whose name ends in "i": the mode from this conversion
        // does not carry the interlace flag.
        EXPECT_EQ(m.flags, 0u);
    }
}

TEST(TvFormats, TheTableHoldsFifteenFormatsSharingOneFilterTable)
{
    // Only the pointers are compared here, so a format with its own copy of the same values would
    // fail. The loops below can then look at the first format's table alone.
    const vmod::intel_tv_format* first = &vmod::intel_tv_format_table[0];
    for (const vmod::intel_tv_format& f : vmod::intel_tv_format_table)
        EXPECT_EQ(f.filter_table, first->filter_table) << f.name;
    // The second bank repeats the first, the fourth the third.
    for (u32 i = 0; i < 60; i++)
        EXPECT_EQ(first->filter_table[i], first->filter_table[60 + i]);
    // The four banks are 60, 60, 43 and 43 words long, so they start at 0, 60, 120 and 163, and
    // the last word is at 163 + 42 = 205.
    for (u32 i = 0; i < 43; i++)
        EXPECT_EQ(first->filter_table[120 + i], first->filter_table[163 + i]);
    EXPECT_EQ(first->filter_table[0], 0xb1403000u);
    EXPECT_EQ(first->filter_table[205], 0x00003100u);
}

// A DAC's sense bits (30:28) name the cable on its lines.
TEST(TvSense, TheSenseBitsNameTheConnection)
{
    // The cases cover all eight values of the three bits. Those that name no cable give -1, which
    // is not a connector type.
    struct {
        u32 bits;  // 30:28
        int type;
    } cases[] = {
        {0b011, vmod::DRM_MODE_CONNECTOR_Composite}, {0b100, vmod::DRM_MODE_CONNECTOR_SVIDEO},
        {0b101, vmod::DRM_MODE_CONNECTOR_SVIDEO},    {0b000, vmod::DRM_MODE_CONNECTOR_Component},
        {0b001, -1}, {0b010, -1}, {0b110, -1}, {0b111, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        // The other bits of the DAC do not matter.
        EXPECT_EQ(vmod::intel_tv_sense_type(c.bits << 28), c.type);
        // 0x8f0000aa has bits 30:28 clear, so or-ing it in leaves the sense value alone: 0b011
        // becomes 0xbf0000aa and must still read as composite.
        EXPECT_EQ(vmod::intel_tv_sense_type(c.bits << 28 | 0x8f0000aa), c.type);
    }
}

// ---------------------------------------------------------------------------
// The connector on the i945GM laptop.

class TvOutputTest : public SinkTest {
protected:
    sim::machine_config config() override { return irq_test::named("laptop-945gm"); }

    // body gets the TV connector as the output's set-up leaves it, with
    // the machine's VBT parsed (it lists the TV output).
    void run_tv(std::function<void(vmod::vyra_device*, vmod::drm_kms_connector*)> body)
    {
        // The adapters, the parsed VBT and the mutex must be in place before the output's set-up
        // runs, and the teardown undoes them in the opposite order. An ASSERT inside this lambda
        // leaves only the lambda.
        run_sinks([&](vmod::vyra_device* dev) {
            ASSERT_EQ(vmod::i2c_subsystem_init(), 0);
            ASSERT_EQ(vmod::intel_gmbus_create_adapters(dev), 0);
            vmod::intel_bios_load_and_parse(dev);
            // Modes are listed under the mode configuration's mutex.
            vmod::mutex_setup(&dev->drm.mode_config.mutex, "&dev->mode_config.mutex", nullptr);
            // The CD clock's limit is not computed here.
            dev->max_dotclock_khz = 1000000;
            vmod::intel_tv_output_init(dev);
            vmod::drm_kms_connector* c = tv_connector(dev);
            // EXPECT and not ASSERT, so that the teardown below still runs when no connector was
            // made. A failed ASSERT in body returns from body alone, so it does not skip the
            // teardown either.
            EXPECT_NE(c, nullptr) << "the TV encoder answers its presence probe\n" << board();
            if (c)
                body(dev, c);
            outputs_teardown(dev);
            vmod::intel_bios_release_parsed_data(dev);
            vmod::intel_gmbus_remove_adapters(dev);
        });
    }

    // The TV connector is registered as S-Video whatever cable is sensed later, so the type is
    // enough to find it. The first match wins; null means the set-up made none.
    static vmod::drm_kms_connector* tv_connector(vmod::vyra_device* dev)
    {
        for (vmod::drm_kms_connector* c :
             vmod::drm_list_entries(&dev->drm.mode_config.connector_list, &vmod::drm_kms_connector::head))
            if (c->connector_type == vmod::DRM_MODE_CONNECTOR_SVIDEO)
                return c;
        return nullptr;
    }

    static const vmod::drm_kms_connector_helper_ops* helpers(vmod::drm_kms_connector* c)
    {
        return static_cast<const vmod::drm_kms_connector_helper_ops*>(c->helper_private);
    }

    static void select_format(vmod::drm_kms_connector* c, const char* name)
    {
        // The state holds the format as its index in the table, which is the distance from the
        // table's start: NTSC-M, the first entry, is 0. Writing it directly skips the property
        // code.
        c->state->tv.mode = static_cast<u32>(tv_format(name) - vmod::intel_tv_format_table);
    }
};

TEST_F(TvOutputTest, DisplayVersion3OffersThirteenFormatsAndTheDefaultMargins)
{
    run_tv([&](vmod::vyra_device* dev, vmod::drm_kms_connector* c) {
        vmod::drm_kms_property* prop = dev->drm.mode_config.tv_mode_property;
        ASSERT_NE(prop, nullptr);
        // The names are copied into strings so that the comparisons below look at the text and not
        // at addresses.
        std::vector<std::string> names;
        for (vmod::drm_kms_property_enum* e :
             vmod::drm_list_entries(&prop->enum_list, &vmod::drm_kms_property_enum::head))
            names.push_back(e->name);
        // The formats without oversampling (1080p@50Hz and @60Hz) are left out.
        ASSERT_EQ(names.size(), 13u);
        EXPECT_EQ(names.front(), "NTSC-M");
        EXPECT_EQ(names.back(), "1080p@30Hz");
        // Index 0 is NTSC-M, the first name in the list. The top and bottom margins of 36 and 37
        // are also the ones the compute test uses in its cases.
        EXPECT_EQ(c->state->tv.mode, 0u);
        EXPECT_EQ(c->state->tv.margins.left, 54u);
        EXPECT_EQ(c->state->tv.margins.right, 46u);
        EXPECT_EQ(c->state->tv.margins.top, 36u);
        EXPECT_EQ(c->state->tv.margins.bottom, 37u);
        EXPECT_FALSE(c->interlace_allowed);
    });
}

TEST_F(TvOutputTest, AModeMustMatchTheFormatsRefresh)
{
    // 640x480 at 59.94 Hz, and the same doubled in scan.
    vmod::drm_kms_mode m60{};
    // 25175000 / (800 * 525) is 59.94 Hz, or 59940 mHz. That lies close to the 60 Hz formats and
    // about 10 Hz away from PAL's 50.
    m60.clock = 25175;
    m60.hdisplay = 640, m60.hsync_start = 656, m60.hsync_end = 752, m60.htotal = 800;
    m60.vdisplay = 480, m60.vsync_start = 490, m60.vsync_end = 492, m60.vtotal = 525;
    // The copy is taken before the flag is set, so the two modes differ in the flag alone and the
    // last case shows that the flag by itself is enough for a refusal.
    vmod::drm_kms_mode dblscan = m60;
    dblscan.flags = vmod::DRM_MODE_FLAG_DBLSCAN;
    struct {
        const char* format;
        vmod::drm_kms_mode* mode;
        int status;
    } cases[] = {
        {"NTSC-M", &m60, vmod::MODE_OK},              // 59940 mHz against 60 Hz
        {"PAL", &m60, vmod::MODE_CLOCK_RANGE},        // 50000 mHz
        {"720p@60Hz", &m60, vmod::MODE_OK},
        {"NTSC-M", &dblscan, vmod::MODE_NO_DBLESCAN},
    };
    run_tv([&](vmod::vyra_device*, vmod::drm_kms_connector* c) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(tc.format);
            select_format(c, tc.format);
            EXPECT_EQ(helpers(c)->mode_valid(c, tc.mode), tc.status);
        }
    });
}

TEST_F(TvOutputTest, AnUnforcedDetectionKeepsTheLastStatusAndLeavesTheDacAlone)
{
    run_tv([&](vmod::vyra_device*, vmod::drm_kms_connector* c) {
        // The status is set by hand to connected, so the value returned below can be recognised as
        // the one kept. The last argument of detect_ctx is the force flag, and it is false.
        c->status = vmod::connector_status_connected;
        gpu().regs().record_trace(true, true);
        // The size is taken after recording starts and compared after the call, so a single
        // recorded access would make the two differ.
        const size_t before = gpu().regs().trace().size();
        EXPECT_EQ(helpers(c)->detect_ctx(c, nullptr, false), vmod::connector_status_connected);
        EXPECT_EQ(gpu().regs().trace().size(), before) << "no register written";
        gpu().regs().record_trace(false);
    });
}

// The vertical filter is bypassed for wide modes on display version 3 and
// when the margins leave exactly the requested height; the lines left over
// are then shared out in the ratio of the margins.
TEST_F(TvOutputTest, TheComputeStepSharesTheSpareLinesWhenTheFilterIsBypassed)
{
    // The spare lines are the format's height less the requested one. NTSC-M has 482, and 482 - 36
    // - 37 = 409, so 409 lines need no filter while 480 do. For 1080i, 1080 - 719 = 361 is split
    // 180 and 181 when both margins are 0, and 1080 - 720 = 360 gives 360 * 36 / 73 = 177 on top,
    // with the remaining 183 at the bottom. The last case wants 1080 lines from a format of 720
    // and gets -22, -EINVAL.
    struct {
        const char* what;
        const char* format;
        vmod::u16 w, h;
        vmod::u32 top, bottom;  // the user's margins
        int ret;
        vmod::u16 state_top, state_bottom;
        bool bypass;
    } cases[] = {
        {"filtered: the user's margins", "NTSC-M", 640, 480, 36, 37, 0, 36, 37, false},
        {"margins leave the height", "NTSC-M", 640, 409, 36, 37, 0, 36, 37, true},
        {"wide, margins 0: half on top", "1080i@60Hz", 1280, 719, 0, 0, 0, 180, 181, true},
        {"wide, in the margins' ratio", "1080i@60Hz", 1280, 720, 36, 37, 0, 177, 183, true},
        {"wide and taller than the format", "720p@60Hz", 1920, 1080, 36, 37, -22, 0, 0, false},
    };
    run_tv([&](vmod::vyra_device*, vmod::drm_kms_connector* c) {
        vmod::intel_encoder* encoder = vmod::to_driver_connector(c)->encoder;
        // The cast holds only while the DRM connector state is the first member of
        // tv_connector_state. The computed margins are read from here, while the user's stay in
        // state->tv.margins.
        auto* tv_state = reinterpret_cast<vmod::tv_connector_state*>(c->state);
        for (const auto& tc : cases) {
            SCOPED_TRACE(tc.what);
            select_format(c, tc.format);
            c->state->tv.margins.top = tc.top;
            c->state->tv.margins.bottom = tc.bottom;
            // Each case gets a zeroed state of its own. The checks up to the free are EXPECTs, so
            // a failure does not skip it.
            auto* cs = static_cast<vmod::crtc_state*>(calloc(1, sizeof(vmod::crtc_state)));
            vmod::drm_kms_mode& m = cs->hw.adjusted_mode;
            // The sync pulse and the blanking are fixed distances from the active size, enough for
            // a well-formed mode of any width and height in the table.
            m.clock = 65000;
            m.hdisplay = tc.w, m.hsync_start = static_cast<vmod::u16>(tc.w + 24);
            m.hsync_end = static_cast<vmod::u16>(tc.w + 160), m.htotal = static_cast<vmod::u16>(tc.w + 320);
            m.vdisplay = tc.h, m.vsync_start = static_cast<vmod::u16>(tc.h + 3);
            m.vsync_end = static_cast<vmod::u16>(tc.h + 9), m.vtotal = static_cast<vmod::u16>(tc.h + 38);
            // Fills the mode's crtc_ fields from the plain ones, which the step under test then
            // starts from.
            vmod::drm_mode_compute_crtc_timings(&m, 0);
            EXPECT_EQ(encoder->compute_state(encoder, cs, c->state), tc.ret);
            if (tc.ret == 0) {
                EXPECT_EQ(tv_state->top, tc.state_top);
                EXPECT_EQ(tv_state->bottom, tc.state_bottom);
                EXPECT_EQ(tv_state->bypass_vfilter, tc.bypass);
                // The port runs at the format's clock and not at the mode's 65000 kHz, while the
                // active size stays the one that was asked for.
                EXPECT_EQ(cs->port_clock, static_cast<int>(tv_format(tc.format)->clock));
                EXPECT_EQ(m.crtc_hdisplay, tc.w);
                EXPECT_EQ(m.crtc_vdisplay, tc.h);
                // An interlaced format runs its bypassed fields at half the clock.
                const bool interlaced = tc.bypass && !(tv_format(tc.format)->flags & vmod::TV_FORMAT_PROGRESSIVE);
                // The filtered NTSC-M case must not carry the flag although its format is
                // interlaced; the three bypassed cases must.
                EXPECT_EQ((m.flags & vmod::DRM_MODE_FLAG_INTERLACE) != 0, interlaced);
            } else {
                // A failed case is recognised by its debug line, and the margins and bypass in its
                // row are not compared.
                EXPECT_TRUE(board_has("No vertical scaling for >1024 pixel wide modes")) << board();
            }
            free(cs);
        }
    });
}

// More than one size may carry the "*": NTSC-M and PAL prefer both 640x480 and 848x480.
struct tv_size_case {
    const char* format;
    std::vector<std::string> modes;  // "WxH" in list order, "*" for preferred
};

TEST_F(TvOutputTest, EachFormatOffersTheSizesItCanScaleTo)
{
    const tv_size_case cases[] = {
        // Interlaced standard definition: nothing wider than 1024.
        {"NTSC-M", {"640x480*", "800x600", "1024x768", "848x480*"}},
        // 576 lines count as 480 for the preferred size.
        {"PAL", {"640x480*", "800x600", "1024x768", "848x480*"}},
        // Display version 3 drops wide sizes taller than the format.
        {"720p@60Hz", {"640x480", "800x600", "1024x768", "848x480", "1280x720*"}},
    };
    run_tv([&](vmod::vyra_device* dev, vmod::drm_kms_connector* c) {
        for (const tv_size_case& tc : cases) {
            SCOPED_TRACE(tc.format);
            select_format(c, tc.format);
            // Starts each format with an empty list, so that modes listed earlier cannot be
            // counted again.
            vmod::list_init(&c->probed_modes);
            int n = 0;
            {
                // The inner block releases the mutex as soon as the modes are listed, before they
                // are walked and freed.
                vmod::mutex_guard lock(&dev->drm.mode_config.mutex);
                n = c->helper_private->get_modes(c);
            }
            std::vector<std::string> got;
            // The position moves on before the mode is unlinked and freed, because the link is a
            // member of the mode itself.
            for (vmod::list_head* pos = c->probed_modes.next; pos != &c->probed_modes;) {
                auto* m = vmod::container_of(pos, &vmod::drm_kms_mode::head);
                pos = pos->next;
                got.push_back(std::to_string(m->hdisplay) + "x" + std::to_string(m->vdisplay) +
                              ((m->type & vmod::DRM_MODE_TYPE_PREFERRED) ? "*" : ""));
                EXPECT_TRUE(m->type & vmod::DRM_MODE_TYPE_DRIVER);
                vmod::list_del(&m->head);
                vmod::drm_mode_free(&dev->drm, m);
            }
            // The returned count must agree with the list, not only the list with the table.
            EXPECT_EQ(n, static_cast<int>(tc.modes.size()));
            EXPECT_EQ(got, tc.modes);
        }
    });
}

TEST_F(TvOutputTest, ReadoutOfANeverProgrammedWindowKeepsTheFormatsClock)
{
    run_tv([&](vmod::vyra_device*, vmod::drm_kms_connector* c) {
        vmod::intel_encoder* encoder = vmod::to_driver_connector(c)->encoder;
        ASSERT_NE(encoder, nullptr);
        // NTSC-M's timings, but a scaler window of 0 x 0.
        gpu().regs().set(0x68000, 3u << 18);  // 8x oversampling, interlaced
        // The fields follow from the golden timings: 857 is the total of 858 less one, and 64 the
        // sync's width, 797 - 733. Below, 836 - 124 gives the 712 active pixels, and 240 + 1 lines
        // in each of two fields make 482.
        gpu().regs().set(0x68030, 64u << 16 | 857);
        gpu().regs().set(0x68038, 124u << 16 | 836);
        gpu().regs().set(0x6803c, 240u << 16 | 20u << 8 | 21);
        gpu().regs().set(0x68040, 6u << 16 | 6u << 8 | 7);
        gpu().regs().set(0x68070, 0);
        gpu().regs().set(0x68074, 0);
        auto* cs = static_cast<vmod::crtc_state*>(calloc(1, sizeof(vmod::crtc_state)));
        // The port clock is four times the pixel clock: 8x oversampling, halved for an interlaced
        // format, so 108000 / 4 = 27000 kHz, as in NTSC-M's golden mode.
        cs->port_clock = 108000;
        // The pipe's size is not zero while the window's is, so the readout has to leave out the
        // scaling by their ratio.
        cs->hw.adjusted_mode.crtc_hdisplay = 640;
        cs->hw.adjusted_mode.crtc_vdisplay = 480;
        encoder->read_config(encoder, cs);
        EXPECT_EQ(cs->hw.adjusted_mode.crtc_clock, 27000) << "no scaling without a window";
        // output_types is a mask with one bit per output type, so the type is shifted before the
        // test.
        EXPECT_TRUE(cs->output_types & (1u << vmod::INTEL_OUTPUT_TV));
        free(cs);
    });
}

}  // namespace

// Display audio: ELD programming per platform, N and Maud/Naud, the DSC
// audio workaround, the pipe map and the audio component operations.
#include "drivers/gpu/drm/vyra/display/intel_audio.h"

#include "drivers/gpu/drm/vyra/display/intel_audio_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_lpe_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/shims.h>

namespace vmod {

namespace {

// Both macros take the driver device and hand on the DRM device inside it; they differ only in the
// debug category, KMS for modeset detail and DRIVER for ELD handling. They are undefined again at
// the end.
#define audio_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)
#define audio_drv_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_DRIVER, __VA_ARGS__)

// The ELD's size, never beyond the connector's ELD buffer (byte 2 is the
// sink's word count and may claim more).
u32 eld_size_clamped(const u8* eld)
{
    u32 size = drm_eld_size(eld);
    return size > DRM_ELD_SIZE ? static_cast<u32>(DRM_ELD_SIZE) : size;
}

// Counts the 32-bit words to load into the hardware ELD buffer. The size is capped first by the
// connector's buffer and then by VYRA_HW_ELD_BYTES, so a loop over the result overruns neither;
// the division rounds down to whole words.
u32 eld_hw_words(const u8* eld)
{
    u32 size = eld_size_clamped(eld);
    return (size > VYRA_HW_ELD_BYTES ? VYRA_HW_ELD_BYTES : size) / 4;
}

// Assembles word i byte by byte, lowest address in the lowest bits, so the value does not depend
// on host byte order or on the alignment of the ELD. Bytes 10 00 08 00 (hex) give 0x00080010. The
// caller keeps i within the ELD.
u32 eld_word(const u8* eld, u32 i)
{
    const u8* p = eld + 4 * i;
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

struct hdmi_clock_code {
    int clock;  // kHz
    u32 code;
};
// Position matters as well as content: entry 1 (25200 kHz) is what audio_config_hdmi_pixel_clock
// falls back to, so rows must not be inserted ahead of it without changing that index.
constexpr hdmi_clock_code hdmi_audio_clocks[] = {
    {25175, 0},  {25200, 1},  {27000, 2},   {27027, 3},   {54000, 4},   {54054, 5},   {74176, 6},
    {74250, 7},  {148352, 8}, {148500, 9},  {296703, 10}, {297000, 11}, {593407, 12}, {594000, 13},
};

// One row of the N tables: sample rate in Hz, port clock in kHz, and the N to program for exactly
// that pair.
struct hdmi_n_entry {
    int sample_rate;
    int clock;
    u32 n;
};
// 24 bits per pixel.
constexpr hdmi_n_entry hdmi_n_24[] = {
    {32000, 296703, 5824},   {32000, 297000, 3072},   {32000, 593407, 5824},   {32000, 594000, 3072},
    {44100, 296703, 4459},   {44100, 297000, 4704},   {44100, 593407, 8918},   {44100, 594000, 9408},
    {88200, 296703, 8918},   {88200, 297000, 9408},   {88200, 593407, 17836},  {88200, 594000, 18816},
    {176400, 296703, 17836}, {176400, 297000, 18816}, {176400, 593407, 35672}, {176400, 594000, 37632},
    {48000, 296703, 5824},   {48000, 297000, 5120},   {48000, 593407, 5824},   {48000, 594000, 6144},
    {96000, 296703, 11648},  {96000, 297000, 10240},  {96000, 593407, 11648},  {96000, 594000, 12288},
    {192000, 296703, 23296}, {192000, 297000, 20480}, {192000, 593407, 23296}, {192000, 594000, 24576},
};
// 30 bits per pixel. The port clock runs at 5/4 of the 24-bit rate, so 297000 appears here as
// 371250.
constexpr hdmi_n_entry hdmi_n_30[] = {
    {32000, 370878, 5824},   {32000, 371250, 6144},   {44100, 370878, 8918},   {44100, 371250, 4704},
    {88200, 370878, 17836},  {88200, 371250, 9408},   {176400, 370878, 35672}, {176400, 371250, 18816},
    {48000, 370878, 11648},  {48000, 371250, 5120},   {96000, 370878, 23296},  {96000, 371250, 10240},
    {192000, 370878, 46592}, {192000, 371250, 20480},
};
// 36 bits per pixel, where the port clock is 3/2 of the 24-bit rate: 297000 becomes 445500.
constexpr hdmi_n_entry hdmi_n_36[] = {
    {32000, 445054, 5824},   {32000, 445500, 4096},   {44100, 445054, 8918},   {44100, 445500, 4704},
    {88200, 445054, 17836},  {88200, 445500, 9408},   {176400, 445054, 35672}, {176400, 445500, 18816},
    {48000, 445054, 5824},   {48000, 445500, 5120},   {96000, 445054, 11648},  {96000, 445500, 10240},
    {192000, 445054, 23296}, {192000, 445500, 20480},
};

// Needs an exact match of both rate and clock; nothing is rounded or interpolated. No table holds
// an N of 0, so 0 can stand for "not listed", which hsw_audio_config_update turns into automatic
// N.
template <usize N>
u32 find_hdmi_n(const hdmi_n_entry (&table)[N], int rate, int clock)
{
    for (const hdmi_n_entry& e : table)
        if (e.sample_rate == rate && e.clock == clock)
            return e.n;
    return 0;
}

// Looks up by port clock rather than pixel clock, because the deep colour tables list the raised
// clock. Depths other than 30 and 36 use the 24-bit table. A rate of 0, meaning none has been set
// yet, matches no row and gives 0.
u32 audio_hdmi_n(const crtc_state* cstate, int rate)
{
    if (cstate->pipe_bpp == 36)
        return find_hdmi_n(hdmi_n_36, rate, cstate->port_clock);
    if (cstate->pipe_bpp == 30)
        return find_hdmi_n(hdmi_n_30, rate, cstate->port_clock);
    return find_hdmi_n(hdmi_n_24, rate, cstate->port_clock);
}

struct dp_m_n_entry {
    u32 maud;
    u32 naud[4];  // 162000, 270000, 540000, 810000
};

// Maud and Naud of a sample rate and link clock; false when automatic.
bool audio_dp_m_n(int rate, int link, u32* maud, u32* naud)
{
    // The columns of the three Naud rows follow the order of this array. The pairs satisfy Maud /
    // Naud = 512 * sample rate / link clock in Hz: for 48000 Hz at 162000 kHz, 24.576 MHz / 162
    // MHz equals 512 / 3375.
    static constexpr int links[] = {162000, 270000, 540000, 810000};
    static constexpr u32 naud_32k[] = {10125, 16875, 33750, 50625};
    static constexpr u32 naud_44k[] = {5625, 9375, 18750, 28125};
    static constexpr u32 naud_48k[] = {3375, 5625, 11250, 16875};
    const u32* naud_row;
    u32 m;
    // Rates of one family share a Naud row, and doubling the rate doubles Maud: 48000, 96000 and
    // 192000 use 512, 1024 and 2048 over the same Naud.
    switch (rate) {
    case 32000: m = 1024; naud_row = naud_32k; break;
    case 64000: m = 2048; naud_row = naud_32k; break;
    case 128000: m = 4096; naud_row = naud_32k; break;
    case 44100: m = 784; naud_row = naud_44k; break;
    case 88200: m = 1568; naud_row = naud_44k; break;
    case 176400: m = 3136; naud_row = naud_44k; break;
    case 48000: m = 512; naud_row = naud_48k; break;
    case 96000: m = 1024; naud_row = naud_48k; break;
    case 192000: m = 2048; naud_row = naud_48k; break;
    default: return false;
    }
    // The outputs are written only on a match. A link clock outside the four listed leaves them
    // untouched and returns false, just as an unlisted sample rate does.
    for (usize i = 0; i < 4; i++) {
        if (links[i] == link) {
            *maud = m;
            *naud = naud_row[i];
            return true;
        }
    }
    return false;
}

// The HDMI pixel clock code (already shifted into place).
u32 audio_config_hdmi_pixel_clock(vyra_device* dev, const crtc_state* cstate)
{
    // This is the pixel clock of the mode, unlike the N lookup, which goes by port clock.
    int clock = cstate->hw.adjusted_mode.crtc_clock;
    usize i = 0;
    for (; i < sizeof hdmi_audio_clocks / sizeof hdmi_audio_clocks[0]; i++)
        if (hdmi_audio_clocks[i].clock == clock)
            break;
    // Before display version 12, clocks above 148500 kHz are refused even though the table lists
    // them, by moving the index to the not-found position. A 297000 kHz mode thus gets code 11 on
    // version 12, but falls back to entry 1 on version 11.
    if (DISPLAY_VER(dev) < 12 && clock > 148500)
        i = sizeof hdmi_audio_clocks / sizeof hdmi_audio_clocks[0];
    if (i == sizeof hdmi_audio_clocks / sizeof hdmi_audio_clocks[0]) {
        audio_debug(dev, "HDMI audio pixel clock setting for %d not found, falling back to defaults\n", clock);
        i = 1;
    }
    u32 code = field_prep(AUD_CONFIG_PIXEL_CLOCK_HDMI, hdmi_audio_clocks[i].code);
    audio_debug(dev, "Configuring HDMI audio for pixel clock %d (0x%08x)\n", hdmi_audio_clocks[i].clock, code);
    return code;
}

// Rate last stored for the port by intel_audio_component_sync_audio_rate. It is 0 without a bound
// component, for a port outside the array, or before the first sync after binding; 0 is in none of
// the rate tables, so the callers end up with automatic values.
int audio_rate_of(vyra_device* dev, port port)
{
    vyra_audio_component* acomp = dev->audio.acomp;
    if (!acomp || port < 0 || port >= VYRA_MAX_PORTS)
        return 0;
    return acomp->aud_sample_rate[port];
}

// Programs N, and for DisplayPort also M, for the transcoder from the port's recorded sample rate.
// It runs both when the codec is enabled and when the audio driver reports a new rate; both
// callers hold av_mutex, which keeps these read-modify-write sequences from interleaving.
void hsw_audio_config_update(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    u32 t = static_cast<u32>(cstate->cpu_transcoder);
    int rate = audio_rate_of(dev, encoder->port);
    // N is 20 bits wide but split over two fields, the low 12 bits and the upper 8. A Naud of
    // 33750 (0x83d6) is stored as upper 0x8 and lower 0x3d6.
    const u32 n_fields = field_prep(AUD_CONFIG_UPPER_N, 0xff) | field_prep(AUD_CONFIG_LOWER_N, 0xfff);

    if (intel_crtc_has_dp_encoder(cstate)) {
        u32 maud = 0, naud = 0;
        bool found = audio_dp_m_n(rate, cstate->port_clock, &maud, &naud);
        if (found)
            audio_debug(dev, "using Maud %u, Naud %u\n", maud, naud);
        else
            audio_debug(dev, "using automatic Maud, Naud\n");

        u32 cfg = intel_de_read(dev, HSW_AUD_CFG(t));
        cfg &= ~(AUD_CONFIG_N_VALUE_INDEX | AUD_CONFIG_N_PROG_ENABLE | field_prep(AUD_CONFIG_PIXEL_CLOCK_HDMI, 0xf));
        // The value index is set for DisplayPort whether or not a table entry was found, while the
        // HDMI path below leaves it clear. It is the programming enable bit that selects between
        // the table's N and the automatic one.
        cfg |= AUD_CONFIG_N_VALUE_INDEX;
        if (found) {
            cfg &= ~n_fields;
            cfg |= field_prep(AUD_CONFIG_UPPER_N, naud >> 12) | field_prep(AUD_CONFIG_LOWER_N, naud & 0xfff);
            cfg |= AUD_CONFIG_N_PROG_ENABLE;
        }
        intel_de_write(dev, HSW_AUD_CFG(t), cfg);

        u32 m = intel_de_read(dev, HSW_AUD_M_CTS_ENABLE(t));
        // The old M and both control bits are cleared first, so a change to an unlisted rate
        // returns M to automatic instead of leaving the previous rate's value in force.
        m &= ~(AUD_M_CTS_M_VALUE_INDEX | AUD_M_CTS_M_PROG_ENABLE | field_prep(AUD_CONFIG_M_MASK, 0xfffff));
        if (found)
            m |= field_prep(AUD_CONFIG_M_MASK, maud) | AUD_M_CTS_M_VALUE_INDEX | AUD_M_CTS_M_PROG_ENABLE;
        intel_de_write(dev, HSW_AUD_M_CTS_ENABLE(t), m);
        return;
    }

    u32 cfg = intel_de_read(dev, HSW_AUD_CFG(t));
    cfg &= ~(AUD_CONFIG_N_VALUE_INDEX | AUD_CONFIG_N_PROG_ENABLE | field_prep(AUD_CONFIG_PIXEL_CLOCK_HDMI, 0xf));
    cfg |= audio_config_hdmi_pixel_clock(dev, cstate);
    u32 n = audio_hdmi_n(cstate, rate);
    // When N is not listed, the programming enable bit stays cleared from above, so whatever is
    // left in the N fields is not used.
    if (n) {
        audio_debug(dev, "using N %d\n", n);
        cfg &= ~n_fields;
        cfg |= field_prep(AUD_CONFIG_UPPER_N, n >> 12) | field_prep(AUD_CONFIG_LOWER_N, n & 0xfff);
        cfg |= AUD_CONFIG_N_PROG_ENABLE;
    } else {
        audio_debug(dev, "using automatic N\n");
    }
    intel_de_write(dev, HSW_AUD_CFG(t), cfg);
    // HDMI programs no M here. Clearing both bits drops a setting that an earlier DisplayPort use
    // of this transcoder may have left behind.
    intel_de_rmw(dev, HSW_AUD_M_CTS_ENABLE(t), AUD_M_CTS_M_VALUE_INDEX | AUD_M_CTS_M_PROG_ENABLE, 0);
}

// Division rounding up, 7 / 2 giving 4; a zero divisor yields 0 instead of trapping.
u32 div_up_u32(u32 n, u32 d) { return d ? (n + d - 1) / d : 0; }
u64 div_up_u64(u64 n, u64 d) { return d ? (n + d - 1) / d : 0; }

// Audio samples may be lost on compressed streams of large modes: program
// the early horizontal blank and the samples per line.
void audio_dsc_workaround(vyra_device* dev, const crtc_state* cstate)
{
    // AUD_CONFIG_BE carries fields for several pipes, so the register is read once, only this
    // pipe's bits are changed in val, and it is written back once at the end. The caller's
    // av_mutex keeps two pipes from overwriting each other's update.
    u32 pipe = static_cast<u32>(to_intel_crtc(cstate->uapi.crtc)->pipe);
    u32 val = intel_de_read(dev, AUD_CONFIG_BE);
    val |= DISPLAY_VER(dev) == 11 ? HBLANK_EARLY_ENABLE_ICL(pipe) : HBLANK_EARLY_ENABLE_TGL(pipe);

    const drm_kms_mode& mode = cstate->hw.adjusted_mode;
    // The early blank enable above applies to each DisplayPort stream that gets here. The two
    // computed fields are touched only for compressed modes of at least 3840 by 2160; otherwise
    // they keep their contents.
    if (cstate->dsc.compression_enable && mode.hdisplay >= 3840 && mode.vdisplay >= 2160) {
        u32 h_active = mode.crtc_hdisplay;
        u32 h_total = mode.crtc_htotal;
        u32 pixel = static_cast<u32>(mode.crtc_clock);
        u32 link = static_cast<u32>(cstate->port_clock);
        u32 lanes = cstate->lane_count;
        u32 bpp = cstate->dsc.compressed_bpp;
        u32 cdclk = dev->cdclk.hw.cdclk;
        audio_debug(dev, "h_active = %u link_clk = %u :lanes = %u vdsc_bpp = %u cdclk = %u\n", h_active, link, lanes,
                    bpp, cdclk);
        u32 prog = 0;
        // The divisions below need these values to be non-zero. If one is missing, the kernel
        // warns and prog stays 0, which selects the lowest start count, 2.
        if (WARN(!link || !pixel || !lanes || !bpp || !cdclk,
                 "WARN_ON(!link_clk || !pixel_clk || !lanes || !vdsc_bpp || !cdclk)\n")) {
            prog = 0;
        } else {
            // Compares the link cycles available in the horizontal blank with those needed for 192
            // kHz audio. With h_total 4400, h_active 3840, pixel 594000, link 540000 and 4 lanes:
            // available is 560 * 540000 / 594000 - 28 = 481, required is 2 * (48 / 4 + 2) = 28, so
            // delta is 32.
            u32 available = (h_total - h_active) * link / pixel - 28;
            u32 required = div_up_u32(192000 * h_total, 1000 * pixel) * (48 / lanes + 2);
            u32 delta;
            if (available > required)
                delta = 32;
            else
                delta = static_cast<u32>(div_up_u64(static_cast<u64>(5) * (link + cdclk) * pixel,
                                                    static_cast<u64>(link) * cdclk));
            // These products exceed 32 bits at ordinary 4K clocks, hence the 64-bit arithmetic.
            // Continuing the example with bpp 8, tu_data is 18 and tu_line is 53.
            u32 tu_data = static_cast<u32>(static_cast<u64>(pixel) * bpp * 8 * 1000000 /
                                           (static_cast<u64>(link) * lanes * 972261));
            u32 tu_line = static_cast<u32>(static_cast<u64>(h_active) * link * 972261 /
                                           (static_cast<u64>(pixel) * 64 * 1000000));
            // The last unit of the line counts only its tu_data part, the others a full 64. In the
            // example active is 52 * 64 + 18 = 3346, rise is (3346 + 6 * 14 + 4) * 594000 / 540000
            // = 3777, and prog is 3840 - 3777 + 32 = 95.
            u32 active = (tu_line - 1) * 64 + tu_data;
            u32 rise = (active + 6 * div_up_u32(active, 250) + 4) * pixel / link;
            prog = h_active - rise + delta;
        }
        // Maps prog to a count in steps of 32: below 32 gives 2, below 64 gives 3, below 96 gives
        // 4, anything else 5. The example's 95 gives 4.
        u32 count = prog < 32 ? 2 : prog < 64 ? 3 : prog < 96 ? 4 : 5;
        val = (val & ~HBLANK_START_COUNT_MASK(pipe)) | HBLANK_START_COUNT(pipe, count);

        // Zero lanes or a zero mode clock were only warned about above, so they are guarded again
        // here before dividing.
        u32 per_lane = 48 / (lanes ? lanes : 1) + 2;
        u32 mode_clock = static_cast<u32>(mode.clock);
        u32 samples = mode_clock ? ((mode.htotal - mode.hdisplay) * link - 12 * mode_clock) / (mode_clock * per_lane)
                                 : 0;
        // Only sample counts of 0, 1 and 2 are written as they are; larger ones are written as 0.
        // The example mode yields (560 * 540000 - 12 * 594000) / (594000 * 14) = 35 and so writes
        // 0.
        val = (val & ~NUMBER_SAMPLES_PER_LINE_MASK(pipe)) | NUMBER_SAMPLES_PER_LINE(pipe, samples <= 2 ? samples : 0);
    }
    intel_de_write(dev, AUD_CONFIG_BE, val);
}

driver_connector* state_connector(const drm_kms_connector_state* conn_state)
{
    return to_driver_connector(conn_state->connector);
}

// Codec enable for Haswell and for display version 8 and up, apart from Cherryview. It loads the
// ELD with its valid bit down, raises the bit, then sets N and M. The whole sequence runs under
// av_mutex because the audio driver's rate sync writes the same registers.
void hsw_audio_codec_enable(intel_encoder* encoder, const crtc_state* cstate,
                            const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    const u8* eld = state_connector(conn_state)->base.eld;
    transcoder tr = cstate->cpu_transcoder;
    u32 t = static_cast<u32>(tr);

    audio_debug(dev, "Enable audio codec on transcoder %s, %u bytes ELD\n", transcoder_name(tr),
                eld_size_clamped(eld));
    mutex_guard guard(&dev->audio.av_mutex);

    if (DISPLAY_VER(dev) >= 11 && intel_crtc_has_dp_encoder(cstate))
        audio_dsc_workaround(dev, cstate);

    // Drops ELD valid and turns on audio output in one update, so the codec is not told that a
    // half-written ELD is good while the words below are replaced.
    intel_de_rmw(dev, HSW_AUD_PIN_ELD_CP_VLD, AUDIO_ELD_VALID(t), AUDIO_OUTPUT_ENABLE(t));
    // Rewinds the ELD address to word 0. The loop writes the same data register each time and
    // relies on the hardware advancing the address, so without this the words would land wherever
    // the last access stopped.
    intel_de_rmw(dev, HSW_AUD_DIP_ELD_CTRL(t), field_prep(IBX_ELD_ADDRESS, 0x1f), 0);
    u32 words = eld_hw_words(eld);
    for (u32 i = 0; i < words; i++)
        intel_de_write(dev, HSW_AUD_EDID_DATA(t), eld_word(eld, i));
    intel_de_rmw(dev, HSW_AUD_PIN_ELD_CP_VLD, 0, AUDIO_ELD_VALID(t));

    // Uses the rate already recorded for the port, so a modeset during playback gets its N and M
    // back without waiting for the audio driver to sync again.
    hsw_audio_config_update(encoder, cstate);
}

// Turns N programming on with an N of zero, keeping the value index for DisplayPort, and only then
// drops ELD valid and audio output together. Codec enable later clears the programming bit again
// through hsw_audio_config_update.
void hsw_audio_codec_disable(intel_encoder* encoder, const crtc_state* old_cstate, const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    transcoder tr = old_cstate->cpu_transcoder;
    u32 t = static_cast<u32>(tr);

    audio_debug(dev, "Disable audio codec on transcoder %s\n", transcoder_name(tr));
    mutex_guard guard(&dev->audio.av_mutex);
    u32 cfg = intel_de_read(dev, HSW_AUD_CFG(t));
    cfg &= ~(AUD_CONFIG_N_VALUE_INDEX | field_prep(AUD_CONFIG_UPPER_N, 0xff) | field_prep(AUD_CONFIG_LOWER_N, 0xfff));
    cfg |= AUD_CONFIG_N_PROG_ENABLE;
    if (intel_crtc_has_dp_encoder(old_cstate))
        cfg |= AUD_CONFIG_N_VALUE_INDEX;
    intel_de_write(dev, HSW_AUD_CFG(t), cfg);
    intel_de_rmw(dev, HSW_AUD_PIN_ELD_CP_VLD, AUDIO_ELD_VALID(t) | AUDIO_OUTPUT_ENABLE(t), 0);
}

// The per-pipe block of the PCH platforms and VALLEYVIEW/CHERRYVIEW.
u32 ilk_audio_base(vyra_device* dev)
{
    if (IS_VLV_OR_CHV(dev))
        return VLV_AUD_BASE;
    // PCH types other than Ibex Peak use the CPT block.
    return dev->pch_type == PCH_IBEXPEAK ? IBX_AUD_BASE : CPT_AUD_BASE;
}

// Same ELD sequence as the Haswell version, but the buffer and the config register are chosen by
// pipe while the valid bit is chosen by port. N is left automatic here: the programming bit is
// cleared and no sample rate is consulted.
void ilk_audio_codec_enable(intel_encoder* encoder, const crtc_state* cstate,
                            const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    const u8* eld = state_connector(conn_state)->base.eld;
    pipe p = to_intel_crtc(cstate->uapi.crtc)->pipe;
    port port = encoder->port;

    audio_debug(dev, "Enable audio codec on [ENCODER:%d:%s], pipe %c, %u bytes ELD\n", encoder->base.base.id,
                encoder->base.name, pipe_name(p), eld_size_clamped(eld));
    // Port A is refused before a register is touched, and codec disable makes the same check, so
    // the two stay symmetrical.
    if (vyra_warn_on(dev, port == PORT_A, "drm_WARN_ON(port == PORT_A)"))
        return;
    u32 base = ilk_audio_base(dev);
    u32 pp = static_cast<u32>(p);
    u32 valid = IBX_ELD_VALID(static_cast<u32>(port));

    // The valid bits of several ports share this register, so it is changed by read-modify-write.
    // The bit goes down before the buffer is rewritten and comes up only after the last word.
    intel_de_rmw(dev, ILK_AUD_CNTRL2(base), valid, 0);
    intel_de_rmw(dev, ILK_AUD_CNTL(base, pp), field_prep(IBX_ELD_ADDRESS, 0x1f), 0);
    u32 words = eld_hw_words(eld);
    for (u32 i = 0; i < words; i++)
        intel_de_write(dev, ILK_AUD_EDID_DATA(base, pp), eld_word(eld, i));
    intel_de_rmw(dev, ILK_AUD_CNTRL2(base), 0, valid);

    u32 cfg = intel_de_read(dev, ILK_AUD_CFG(base, pp));
    cfg &= ~(AUD_CONFIG_N_VALUE_INDEX | AUD_CONFIG_N_PROG_ENABLE | field_prep(AUD_CONFIG_PIXEL_CLOCK_HDMI, 0xf));
    if (intel_crtc_has_dp_encoder(cstate))
        cfg |= AUD_CONFIG_N_VALUE_INDEX;
    else
        cfg |= audio_config_hdmi_pixel_clock(dev, cstate);
    intel_de_write(dev, ILK_AUD_CFG(base, pp), cfg);
}

void ilk_audio_codec_disable(intel_encoder* encoder, const crtc_state* old_cstate, const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    pipe p = to_intel_crtc(old_cstate->uapi.crtc)->pipe;
    port port = encoder->port;

    audio_debug(dev, "Disable audio codec on [ENCODER:%d:%s], pipe %c\n", encoder->base.base.id, encoder->base.name,
                pipe_name(p));
    if (vyra_warn_on(dev, port == PORT_A, "drm_WARN_ON(port == PORT_A)"))
        return;
    u32 base = ilk_audio_base(dev);
    u32 pp = static_cast<u32>(p);
    u32 cfg = intel_de_read(dev, ILK_AUD_CFG(base, pp));
    // Leaves N programming enabled with N at zero, as on Haswell, before the port's ELD valid bit
    // is withdrawn.
    cfg &= ~(AUD_CONFIG_N_VALUE_INDEX | field_prep(AUD_CONFIG_UPPER_N, 0xff) | field_prep(AUD_CONFIG_LOWER_N, 0xfff));
    cfg |= AUD_CONFIG_N_PROG_ENABLE;
    if (intel_crtc_has_dp_encoder(old_cstate))
        cfg |= AUD_CONFIG_N_VALUE_INDEX;
    intel_de_write(dev, ILK_AUD_CFG(base, pp), cfg);
    intel_de_rmw(dev, ILK_AUD_CNTRL2(base), IBX_ELD_VALID(static_cast<u32>(port)), 0);
}

// The position of the ELD valid bit depends on the audio device id read from the hardware, so both
// enable and disable ask here instead of assuming one.
u32 g4x_eld_valid_bit(vyra_device* dev)
{
    u32 id = intel_de_read(dev, G4X_AUD_VID_DID);
    return id == INTEL_AUDIO_DEVBLC || id == INTEL_AUDIO_DEVCL ? G4X_ELDV_DEVCL_DEVBLC : G4X_ELDV_DEVCTG;
}

void g4x_audio_codec_enable(intel_encoder* encoder, const crtc_state*, const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    const u8* eld = state_connector(conn_state)->base.eld;
    u32 size = eld_size_clamped(eld);
    audio_debug(dev, "Enable audio codec, %u bytes ELD\n", size);
    u32 eldv = g4x_eld_valid_bit(dev);
    const u32 addr_mask = field_prep(G4X_ELD_ADDR_MASK, 0xf);

    u32 tmp = intel_de_read(dev, G4X_AUD_CNTL_ST);
    // If an ELD is already marked valid, it is read back from word 0 and compared. An identical
    // one is left alone, which avoids dropping and raising the valid bit for nothing.
    if (tmp & eldv) {
        intel_de_write(dev, G4X_AUD_CNTL_ST, tmp & ~addr_mask);
        bool same = true;
        for (u32 i = 0; i < size / 4; i++)
            if (intel_de_read(dev, G4X_HDMIW_HDMIEDID) != eld_word(eld, i))
                same = false;
        if (same)
            return;
    }
    // Read again because the comparison moved the ELD address. Valid bit and address are then
    // cleared in a single write, before any data goes out.
    tmp = intel_de_read(dev, G4X_AUD_CNTL_ST);
    tmp &= ~(eldv | addr_mask);
    // The hardware reports its buffer capacity in words in this same register; the smaller of that
    // and the ELD's own length limits the copy.
    u32 hw_words = field_get(G4X_ELD_BUFFER_SIZE, tmp);
    intel_de_write(dev, G4X_AUD_CNTL_ST, tmp);
    u32 words = size / 4 < hw_words ? size / 4 : hw_words;
    audio_drv_debug(dev, "ELD size %d\n", words);
    for (u32 i = 0; i < words; i++)
        intel_de_write(dev, G4X_HDMIW_HDMIEDID, eld_word(eld, i));
    intel_de_rmw(dev, G4X_AUD_CNTL_ST, 0, eldv);
}

void g4x_audio_codec_disable(intel_encoder* encoder, const crtc_state*, const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    audio_debug(dev, "Disable audio codec\n");
    intel_de_rmw(dev, G4X_AUD_CNTL_ST, g4x_eld_valid_bit(dev), 0);
}

// Tells the bound audio driver that the ELD of a port changed; does nothing when none is bound or
// it gave no callback. Callers release av_mutex first, because the callback may ask for the ELD,
// and intel_audio_component_get_eld takes that mutex.
void notify_component(vyra_device* dev, intel_encoder* encoder, int pipe)
{
    vyra_audio_component* acomp = dev->audio.acomp;
    if (acomp && acomp->pin_eld_notify)
        acomp->pin_eld_notify(acomp->audio_ptr, encoder->port, pipe);
}

// The encoder playing on a port (and pipe, for MST streams); the caller
// holds the audio mutex.
intel_encoder* audio_find_encoder(vyra_device* dev, int port, int pipe)
{
    // A pipe of 0 or more is first tried as an MST stream. The port must match too, since the map
    // is indexed by pipe alone.
    if (pipe >= 0) {
        if (WARN(pipe >= VYRA_MAX_PIPES, "array index %d out of bounds for av_enc_map\n", pipe))
            return nullptr;
        intel_encoder* enc = dev->audio.av_enc_map[pipe];
        if (enc && enc->port == port && enc->type == INTEL_OUTPUT_DP_MST)
            return enc;
    }
    // Pipes above 0 can only mean an MST stream, so a miss there is final. Pipe 0 and negative
    // values go on to the search by port.
    if (pipe > 0)
        return nullptr;
    // MST entries are skipped because several streams can share one port, and only the pipe tells
    // them apart.
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        intel_encoder* enc = dev->audio.av_enc_map[p];
        if (!enc || enc->type == INTEL_OUTPUT_DP_MST)
            continue;
        if (enc->port == port)
            return enc;
    }
    return nullptr;
}

// Holds the CD clock at or above a floor while audio plays (0 drops it).
void audio_cdclk_floor(vyra_device* dev, int floor_khz)
{
    // Pipe A's crtc supplies the lock for the commit; without that crtc the floor is silently left
    // as it was.
    intel_crtc* crtc = dev->display_core.pipe_to_crtc[PIPE_A];
    if (!crtc)
        return;
    // The body may run more than once: on a lock conflict the helper backs off and calls it again.
    // Errors must therefore be returned unchanged, and changes kept within the atomic state.
    int ret = drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* state) {
        int err = drm_modeset_take_lock(&crtc->base.mutex, state->acquire_ctx);
        if (err)
            return err;
        intel_cdclk_global_state* cdclk = intel_atomic_cdclk_state_get(to_display_atomic_state(state));
        if (IS_ERR(cdclk))
            return static_cast<int>(PTR_ERR(cdclk));
        cdclk->force_min_cdclk = floor_khz;
        return drm_atomic_commit_blocking(state);
    });
    // A failed commit is only warned about. Callers get no result and carry on with the clock
    // floor unchanged.
    vyra_warn_on(dev, ret != 0, "drm_WARN_ON(ret)");
}

}  // namespace

// The order of the tests matters: Cherryview is display version 8 and would otherwise get the
// Haswell hooks. Platforms matching no branch keep the hooks they had, and the callers test them
// for null.
void intel_audio_select_codec_hooks(vyra_device* dev)
{
    if (IS_G4X(dev)) {
        dev->display.audio_enable_codec = g4x_audio_codec_enable;
        dev->display.audio_disable_codec = g4x_audio_codec_disable;
    } else if (IS_VLV_OR_CHV(dev)) {
        dev->display.audio_enable_codec = ilk_audio_codec_enable;
        dev->display.audio_disable_codec = ilk_audio_codec_disable;
    } else if (IS_PLATFORM(dev, INTEL_HASWELL) || DISPLAY_VER(dev) >= 8) {
        dev->display.audio_enable_codec = hsw_audio_codec_enable;
        dev->display.audio_disable_codec = hsw_audio_codec_disable;
    } else if (dev->pch_type != PCH_NONE && dev->pch_type != PCH_NOP) {
        dev->display.audio_enable_codec = ilk_audio_codec_enable;
        dev->display.audio_disable_codec = ilk_audio_codec_disable;
    }
}

// Has to run before the codec hooks or component operations, since they take av_mutex.
void intel_audio_init(vyra_device* dev)
{
    mutex_setup(&dev->audio.av_mutex, "&dev_priv->av_mutex", nullptr);
    dev->audio.lpe_audio_irq = -1;
}

void intel_audio_output_enable(intel_encoder* encoder, const crtc_state* cstate,
                               const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    driver_connector* connector = state_connector(conn_state);
    u8* eld = connector->base.eld;
    pipe p = to_intel_crtc(cstate->uapi.crtc)->pipe;

    // An empty ELD is only logged; the codec is still enabled and the audio side still notified.
    if (!eld[0])
        audio_debug(dev, "Bogus ELD on [CONNECTOR:%d:%s]\n", connector->base.base.id, connector->base.name);
    audio_drv_debug(dev, "ELD on [CONNECTOR:%d:%s], [ENCODER:%d:%s]\n", connector->base.base.id,
                    connector->base.name, encoder->base.base.id, encoder->base.name);
    // Byte 6 of the ELD holds the audio/video sync delay in units of 2 ms, so 40 ms is stored as
    // 20. It must be set before the codec hook copies the ELD into the hardware.
    eld[6] = static_cast<u8>(drm_hdmi_av_sync_delay_ms(&connector->base, &cstate->hw.adjusted_mode) / 2);

    if (dev->display.audio_enable_codec)
        dev->display.audio_enable_codec(encoder, cstate, conn_state);

    // MST streams are reported by pipe; other outputs pass -1, meaning the port alone identifies
    // them.
    int notify_pipe = intel_crtc_has_type(cstate, INTEL_OUTPUT_DP_MST) ? static_cast<int>(p) : -1;
    {
        // The map is filled after the codec is programmed and before anyone is notified, so a
        // callback that asks for the ELD finds this encoder. The mutex is taken only here because
        // the Haswell hook takes it itself.
        mutex_guard guard(&dev->audio.av_mutex);
        encoder->audio_connector = connector;
        dev->audio.av_enc_map[p] = encoder;
    }
    notify_component(dev, encoder, notify_pipe);
    intel_lpe_audio_eld_notify(dev, notify_pipe, encoder->port, eld, cstate->port_clock,
                               intel_crtc_has_dp_encoder(cstate));
}

void intel_audio_output_disable(intel_encoder* encoder, const crtc_state* old_cstate,
                                const drm_kms_connector_state* old_conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    pipe p = to_intel_crtc(old_cstate->uapi.crtc)->pipe;

    // Mirror of enable: the hardware goes quiet first, then the map entry is cleared, then the
    // audio side is told. A driver reacting to the notification no longer finds this pipe's entry.
    if (dev->display.audio_disable_codec)
        dev->display.audio_disable_codec(encoder, old_cstate, old_conn_state);
    {
        mutex_guard guard(&dev->audio.av_mutex);
        encoder->audio_connector = nullptr;
        dev->audio.av_enc_map[p] = nullptr;
    }
    int notify_pipe = intel_crtc_has_type(old_cstate, INTEL_OUTPUT_DP_MST) ? static_cast<int>(p) : -1;
    notify_component(dev, encoder, notify_pipe);
    intel_lpe_audio_eld_notify(dev, notify_pipe, encoder->port, nullptr, 0, false);
}

void intel_audio_component_setup(vyra_device* dev)
{
    // LPE audio and the audio component exclude each other. If LPE setup succeeds, no component is
    // registered, and lpe_present steers teardown to the matching path.
    if (intel_lpe_audio_setup(dev) == 0) {
        dev->audio.lpe_present = true;
        return;
    }
    int ret = component_add_stub(&dev->pdev->dev, nullptr);
    if (ret < 0) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* failed to add audio component (%d)\n", ret);
        return;
    }
    // Chooses the AUD_FREQ_CNTRL value that intel_audio_component_get_power writes back on first
    // use. Versions 9 to 11 keep what was found at start-up. From version 12 a fixed value is
    // used, except that Tiger Lake and Rocket Lake keep theirs unless it equals
    // AUD_FREQ_TGL_BROKEN.
    if (DISPLAY_VER(dev) >= 9) {
        u32 init = intel_de_read(dev, AUD_FREQ_CNTRL);
        u32 use = init;
        if (DISPLAY_VER(dev) >= 12) {
            use = AUD_FREQ_GEN12;
            if ((IS_PLATFORM(dev, INTEL_TIGERLAKE) || IS_PLATFORM(dev, INTEL_ROCKETLAKE)) && init != AUD_FREQ_TGL_BROKEN)
                use = init;
        }
        audio_debug(dev, "use AUD_FREQ_CNTRL of 0x%x (init value 0x%x)\n", use, init);
        dev->audio.freq_cntrl = use;
    }
    // Set only once the component was really added, so teardown after a failed setup does not try
    // to remove it.
    dev->audio.component_registered = true;
}

void intel_audio_component_teardown(vyra_device* dev)
{
    if (dev->audio.lpe_present) {
        intel_lpe_audio_teardown(dev);
        dev->audio.lpe_present = false;
        return;
    }
    if (!dev->audio.component_registered)
        return;
    component_remove_nop(&dev->pdev->dev, nullptr);
    dev->audio.component_registered = false;
}

// What a bound audio driver calls.
constexpr vyra_audio_component_ops intel_audio_component_ops = {
    intel_audio_component_get_power,
    intel_audio_component_put_power,
    intel_audio_component_codec_wake_override,
    intel_audio_component_get_cdclk_freq,
    intel_audio_component_sync_audio_rate,
    intel_audio_component_get_eld,
};

int intel_audio_component_bind(vyra_device* dev, zuv_device* hda_dev, vyra_audio_component* acomp)
{
    // The component handed in, or one already bound here, is taken.
    bool taken = acomp->base.ops || acomp->base.dev ||
                 (dev->audio.acomp && (dev->audio.acomp->base.ops || dev->audio.acomp->base.dev));
    if (vyra_warn_on(dev, taken, "drm_WARN_ON(acomp->base.ops || acomp->base.dev)"))
        return -EEXIST;
    // The device link is made before anything is stored in the component, so a failure here leaves
    // it unbound.
    if (vyra_warn_on(dev, !device_link_add(hda_dev, &dev->pdev->dev, 1u << 0),
                     "drm_WARN_ON(!device_link_add(hda_kdev, vyra_kdev, ((((1UL))) << (0))))"))
        return -ENOMEM;
    // Holding all modeset locks keeps modesets from running while the component is published, so
    // they do not see it half filled in.
    drm_modeset_lock_everything(&dev->drm);
    acomp->base.ops = &intel_audio_component_ops;
    acomp->base.dev = &dev->pdev->dev;
    // Clears rates from an earlier binding; N and M stay automatic until the driver syncs a rate.
    for (int& rate : acomp->aud_sample_rate)
        rate = 0;
    dev->audio.acomp = acomp;
    drm_modeset_unlock_everything(&dev->drm);
    return 0;
}

void intel_audio_component_unbind(vyra_device* dev)
{
    // Taken for the same reason as in bind: no modeset may be using the component while its
    // pointers are cleared. Without a bound component this is harmless.
    drm_modeset_lock_everything(&dev->drm);
    if (dev->audio.acomp) {
        dev->audio.acomp->base.ops = nullptr;
        dev->audio.acomp->base.dev = nullptr;
    }
    dev->audio.acomp = nullptr;
    drm_modeset_unlock_everything(&dev->drm);
    device_link_del_nop(nullptr);
    // A count above zero means the audio driver still holds power references. This is reported,
    // not repaired.
    if (dev->audio.power_refcount)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* audio power refcount %d after unbind\n",
                      dev->audio.power_refcount);
}

// Each call takes its own power reference, which the caller must give back through
// intel_audio_component_put_power. Only the step from 0 to 1 users programs registers, and it does
// so after the power domain is up.
intel_wakeref_t intel_audio_component_get_power(vyra_device* dev)
{
    intel_wakeref_t ref = intel_display_power_acquire(dev, power_domain::AUDIO_PLAYBACK);
    if (dev->audio.power_refcount++ == 0) {
        // The register may have lost its contents while the domain was off, so the value chosen at
        // component setup is written again.
        if (DISPLAY_VER(dev) >= 9) {
            intel_de_write(dev, AUD_FREQ_CNTRL, dev->audio.freq_cntrl);
            audio_debug(dev, "restored AUD_FREQ_CNTRL to 0x%x\n", dev->audio.freq_cntrl);
        }
        // Geminilake keeps the CD clock at 192000 kHz or more while audio has power; the last put
        // removes the floor.
        if (IS_PLATFORM(dev, INTEL_GEMINILAKE))
            audio_cdclk_floor(dev, 192000);
        if (DISPLAY_VER(dev) >= 10)
            intel_de_rmw(dev, AUDIO_PIN_BUF_CTL, 0, AUDIO_PIN_BUF_ENABLE);
    }
    return ref;
}

void intel_audio_component_put_power(vyra_device* dev, intel_wakeref_t wakeref)
{
    // Only the last user drops the Geminilake floor, and it does so before the power reference is
    // released.
    if (--dev->audio.power_refcount == 0 && IS_PLATFORM(dev, INTEL_GEMINILAKE))
        audio_cdclk_floor(dev, 0);
    intel_display_power_release(dev, power_domain::AUDIO_PLAYBACK, wakeref);
}

void intel_audio_component_codec_wake_override(vyra_device* dev, bool enable)
{
    if (DISPLAY_VER(dev) < 9)
        return;
    // Keeps the audio domain powered for the register accesses and waits below; the reference is
    // dropped at the end.
    intel_wakeref_t ref = intel_audio_component_get_power(dev);
    // The wake signal is cleared first even when enabling, so that setting it afterwards is a real
    // change from low to high. Each change is followed by a wait; with enable false the signal
    // simply stays low.
    intel_de_rmw(dev, AUD_CHICKENBIT_REG, SKL_AUD_CODEC_WAKE_SIGNAL, 0);
    zuv_delay_us(1000, 2000);
    if (enable) {
        intel_de_rmw(dev, AUD_CHICKENBIT_REG, 0, SKL_AUD_CODEC_WAKE_SIGNAL);
        zuv_delay_us(1000, 2000);
    }
    intel_audio_component_put_power(dev, ref);
}

int intel_audio_component_get_cdclk_freq(vyra_device* dev)
{
    if (!INTEL_INFO(dev)->display.has_ddi) {
        // One flag for the whole driver, so the warning appears once however often the call is
        // made or however many devices exist. The error is returned each time.
        static bool warned;
        if (!warned) {
            warned = true;
            vyra_warn_on(dev, true, "drm_WARN_ON_ONCE(!((&(dev_priv)->__info)->display.has_ddi))");
        }
        return -ENODEV;
    }
    return static_cast<int>(dev->cdclk.hw.cdclk);
}

int intel_audio_component_sync_audio_rate(vyra_device* dev, int port, int pipe, int rate)
{
    // Platforms without DDI report success without doing anything, because the update below writes
    // Haswell-style registers.
    if (!INTEL_INFO(dev)->display.has_ddi)
        return 0;
    // Power is taken before av_mutex and released after it. On Geminilake either step can run an
    // atomic commit, and the Haswell codec hooks take the same mutex.
    intel_wakeref_t ref = intel_audio_component_get_power(dev);
    int ret = 0;
    {
        mutex_guard guard(&dev->audio.av_mutex);
        intel_encoder* encoder = audio_find_encoder(dev, port, pipe);
        intel_crtc* crtc = nullptr;
        if (encoder && encoder->base.crtc)
            crtc = to_intel_crtc(encoder->base.crtc);
        if (!crtc || port < 0 || port >= VYRA_MAX_PORTS) {
            audio_debug(dev, "Not valid for port %c\n", port_name(static_cast<vmod::port>(port)));
            ret = -ENODEV;
        } else {
            // The rate must be stored before the update, which reads it back through
            // audio_rate_of. It also stays recorded for later codec enables on this port.
            if (dev->audio.acomp)
                dev->audio.acomp->aud_sample_rate[port] = rate;
            hsw_audio_config_update(encoder, crtc->current_state);
        }
    }
    intel_audio_component_put_power(dev, ref);
    return ret;
}

// Copies the ELD of the encoder playing on a port and pipe. av_mutex is held throughout, so output
// disable cannot clear audio_connector during the copy.
int intel_audio_component_get_eld(vyra_device* dev, int port, int pipe, bool* enabled, u8* buf, int max_bytes)
{
    mutex_guard guard(&dev->audio.av_mutex);
    intel_encoder* encoder = audio_find_encoder(dev, port, pipe);
    // On this error *enabled is left unwritten, so the caller must check the return value first.
    if (!encoder) {
        audio_debug(dev, "Not valid for port %c\n", port_name(static_cast<vmod::port>(port)));
        return -EINVAL;
    }
    *enabled = encoder->audio_connector != nullptr;
    if (!*enabled)
        return 0;
    const u8* eld = encoder->audio_connector->base.eld;
    u32 size = eld_size_clamped(eld);
    // A negative limit counts as 0, so nothing is copied.
    u32 n = max_bytes < 0 ? 0 : static_cast<u32>(max_bytes);
    if (n > size)
        n = size;
    for (u32 i = 0; i < n; i++)
        buf[i] = eld[i];
    // Returns the full ELD size, not the number of bytes copied, so a caller can spot truncation:
    // an 84-byte ELD with max_bytes of 64 copies 64 and returns 84.
    return static_cast<int>(size);
}

}  // namespace vmod

#undef audio_debug
#undef audio_drv_debug

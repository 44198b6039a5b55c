// What a sink takes, from its EDID: the display information and ELD of
// four generated sinks against goldens worked out from their bytes, the
// depth, 4:2:0 and HDMI Forum rules one by one, the short HDMI Forum block
// at the very end of an EDID, audio data and A/V sync, and the AVI, vendor
// and HDR infoframes set up from a mode and a connector state.
#include "edid/edid_support.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_edid.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/hdmi.h>
#include <vantu/slab.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace vmod;
using sim::gpu::edid_base;

namespace {

// Puts the three HDMI identifier bytes 03 0c 00 (00-0C-03, lowest byte first) before the caller's
// bytes. The block's header counts as byte 0, so the argument starts at byte 4: two physical
// address bytes, then the deep colour flags in byte 6 and the TMDS limit in byte 7, in steps of 5
// MHz.
std::vector<u8> caps_hdmi_vsdb(const std::vector<u8>& from_byte_4)
{
    std::vector<u8> p = {0x03, 0x0c, 0x00};
    p.insert(p.end(), from_byte_4.begin(), from_byte_4.end());
    return sim::gpu::cta_data_block(CEA_TAG_VENDOR, p);
}

// Same layout as the HDMI block, but with the HDMI Forum identifier C4-5D-D8. The caller's bytes
// start with the version in byte 4, then the rate in 5 MHz steps, the SCDC and scrambling flags in
// byte 6, and the FRL code and 4:2:0 depths in byte 7. DSC fields come only from byte 11 on, so a
// short list leaves them out.
std::vector<u8> caps_hf_vsdb(const std::vector<u8>& from_byte_4)
{
    std::vector<u8> p = {0xd8, 0x5d, 0xc4};
    p.insert(p.end(), from_byte_4.begin(), from_byte_4.end());
    return sim::gpu::cta_data_block(CEA_TAG_VENDOR, p);
}

std::vector<u8> caps_edid(const edid_base& b, const sim::gpu::cta_extension& cta)
{
    return sim::gpu::edid_join(sim::gpu::edid_base_block(b), {sim::gpu::cta_block(cta)});
}

// The default features value leaves bits 3 and 4 clear, which in EDID 1.4 means RGB only. A test
// that wants YCbCr from the base block passes them itself, as 0x1e does for both 4:4:4 and 4:2:2.
edid_base caps_base(u8 revision, u8 input, u8 features = 0x06)
{
    edid_base b;
    b.revision = revision;
    b.input = input;
    b.features = features;
    return b;
}

// Turns a VIC bitmap into a sorted, comma-separated list, so a golden shows format numbers and not
// raw words. The caller must pass at least eight words, since VICs 0 to 255 are all looked up; VIC
// 97, for example, is bit 1 of word 3. An empty map gives "-".
std::string caps_vics(const u32* bitmap)
{
    std::string out;
    for (u32 vic = 0; vic < 256; vic++)
        if (bitmap[vic / 32] >> (vic % 32) & 1)
            out += (out.empty() ? "" : ",") + std::to_string(vic);
    return out.empty() ? "-" : out;
}

// Everything the EDID gave the connector, one field a line.
std::string caps_describe(const drm_kms_connector& c)
{
    const drm_kms_display_info& i = c.display_info;
    // The int() casts matter: a stream prints a u8 as a character, not as a number. std::hex stays
    // in force until std::dec, so each hex group has to switch back or the decimal fields after it
    // would come out in hex. The goldens match this text exactly, so a change in wording or order
    // means changing all four.
    std::ostringstream os;
    os << "size " << i.width_mm << "x" << i.height_mm << " mm\n"
       << "bpc " << i.bits_per_colour << " formats 0x" << std::hex << i.colour_formats << std::dec << "\n"
       << "cea " << int(i.cea_revision) << " hdmi " << i.is_hdmi_sink << " dual " << i.dvi_dual_link
       << " tmds " << i.max_tmds_khz << "\n"
       << "infoframes " << i.hdmi_infoframes_ok << " quant " << i.quant_range_selectable << "\n"
       << "deep rgb 0x" << std::hex << int(i.rgb_deep_colour) << " 444 0x" << int(i.ycbcr444_deep_colour)
       << " 420 0x" << int(i.ycbcr420_deep_colour) << std::dec << "\n"
       << "scdc " << i.scdc_present << " rr " << i.scdc_read_request << " scrambling " << i.scrambling_supported
       << " low " << i.scrambling_low_rates << "\n"
       << "420 only " << caps_vics(i.ycbcr420_only) << " also " << caps_vics(i.ycbcr420_also) << " map 0x"
       << std::hex << i.ycbcr420_capability_map << std::dec << "\n"
       << "frl " << int(i.frl_max_lanes) << "x" << int(i.frl_gbps_per_lane) << "\n"
       << "dsc " << i.dsc_1p2 << " native420 " << i.dsc_native_420 << " allbpp " << i.dsc_all_bpp << " bpc "
       << int(i.dsc_bpc) << " frl " << int(i.dsc_frl_max_lanes) << "x" << int(i.dsc_frl_gbps_per_lane)
       << " slices " << int(i.dsc_max_slices) << "@" << i.dsc_clk_per_slice_mhz << " chunk "
       << int(i.dsc_total_chunk_kbytes) << "\n"
       << "non-desktop " << i.non_desktop << " refresh " << int(i.min_refresh_hz) << "-" << int(i.max_refresh_hz)
       << "\n"
       << "hdr eotfs 0x" << std::hex << int(c.hdr_sink_eotfs) << std::dec << " types "
       << int(c.hdr_sink_metadata_types) << " cll " << c.hdr_max_cll << " fall " << c.hdr_max_fall << " min "
       << c.hdr_min_cll << "\n"
       << "latency " << c.latency_present[0] << c.latency_present[1] << " video " << c.video_latency[0] << ","
       << c.video_latency[1] << " audio " << c.audio_latency[0] << "," << c.audio_latency[1] << "\n";
    return os.str();
}

// The length is taken from the ELD's own size field, so comparing the result with a golden checks
// that field together with the contents.
std::vector<u8> caps_eld(const drm_kms_connector& c)
{
    return {c.eld, c.eld + drm_eld_size(c.eld)};
}

// An ELD from its parts, as the audio side reads it.
std::vector<u8> caps_expected_eld(u8 cea_rev, const std::string& name, u8 conn_flags, u8 speaker,
                                  const std::vector<u8>& sads, u8 product)
{
    const size_t sad_count = sads.size() / 3;
    // The fixed part is 20 bytes: a 4-byte header and 16 bytes before the monitor name. Bytes not
    // set below are expected to be 0.
    std::vector<u8> e(20, 0);
    e[0] = 0x10;
    // Length after the 4-byte header, in 4-byte units rounded up. The name "TV-1234" with two
    // audio descriptors gives (7 + 6 + 16 + 3) / 4 = 8 units, so 32 bytes follow the header and
    // the whole ELD is 36 bytes.
    e[2] = static_cast<u8>((name.size() + sads.size() + 16 + 3) / 4);
    // The CEA revision sits in the top three bits and the name length in the low five: revision 3
    // with a 7-character name gives 0x67.
    e[4] = static_cast<u8>(cea_rev << 5 | name.size());
    // The descriptor count has only the upper four bits, so sads must hold no more than 15
    // descriptors; the low bits take the connection type and the AI flag.
    e[5] = static_cast<u8>(sad_count << 4 | conn_flags);
    e[7] = speaker;
    e[16] = 0x46;  // "QSM"
    e[17] = 0x6d;
    // Only the low byte of the product code is filled in, and byte 19 stays 0, so this suits
    // product codes below 256, which the four golden sinks use.
    e[18] = product;
    e.insert(e.end(), name.begin(), name.end());
    e.insert(e.end(), sads.begin(), sads.end());
    // Pads with zeros up to the length announced in byte 2; the extra 4 is the header, which that
    // length leaves out.
    e.resize(e[2] * 4u + 4u, 0);
    return e;
}

// Makes count descriptors of three bytes each, with format codes running from 1 to 14 and then
// starting again, all for two channels (the low bits hold the channel count minus one). The second
// byte goes up from first, so descriptors from two calls with different starts can be told apart:
// index 0 from 0x10 is 09 10 07. It serves as a marker here, not as a realistic set of sample
// rates.
std::vector<u8> caps_sads(int count, u8 first)
{
    std::vector<u8> out;
    for (int i = 0; i < count; i++) {
        const u8 format = static_cast<u8>(1 + i % 14);
        out.insert(out.end(), {static_cast<u8>(format << 3 | 1), static_cast<u8>(first + i), 0x07});
    }
    return out;
}

class EdidCaps : public EdidTest {
protected:
    // The EDID parsed as a probe does: modes, display information, ELD.
    void probe(const std::vector<u8>& bytes) { parse(bytes); }

    // Gives an EDID outside the connector, for calls that take one directly. The caller owns it
    // and releases it with drm_edid_free.
    drm_edid* edid_of(const std::vector<u8>& bytes) { return drm_edid_alloc(bytes.data(), bytes.size()); }
};

// ---------------------------------------------------------------------------
// Goldens of four sinks.

// An HDMI 1.4 television: EDID 1.3 with a CTA block carrying audio,
// speakers, a video capability block and an HDMI block with deep colour
// and both latency pairs.
std::vector<u8> caps_hdmi14_tv()
{
    // Input 0x80 says digital but not DFP 1.x, so on EDID 1.3 the base block gives no depth and
    // the 12 bits in the golden can only come from the HDMI block.
    edid_base b = caps_base(3, 0x80);
    b.width_cm = 100;
    b.height_cm = 56;
    b.product = 0x21;
    b.descriptors = {sim::gpu::edid_name_descriptor("TV-1234"), sim::gpu::edid_range_descriptor(24, 75, 15, 80, 23)};
    sim::gpu::cta_extension cta;
    // Basic audio (0x40), YCbCr 4:4:4 (0x20) and 4:2:2 (0x10). With RGB these give the formats
    // value 0x7 in the golden.
    cta.flags = 0x70;
    // In the video block 0x90 is VIC 16 with the native bit set. The 0x40 in the extended block is
    // the selectable RGB range flag, which shows up as "quant 1". In the HDMI block 0x2d is 45
    // steps of 5 MHz, and 0xc0 announces both latency pairs, each with video before audio.
    cta.data_blocks = {
        sim::gpu::cta_data_block(CEA_TAG_VIDEO, {0x90, 4, 31}),
        sim::gpu::cta_data_block(CEA_TAG_AUDIO, {0x09, 0x07, 0x07, 0x15, 0x07, 0x50}),
        sim::gpu::cta_data_block(CEA_TAG_SPEAKER, {0x01, 0x00, 0x00}),
        sim::gpu::cta_extended_block(0, {0x40}),
        // 225 MHz, AI, 36- and 30-bit, 4:4:4 deep; latencies 21/11, interlaced 41/15.
        caps_hdmi_vsdb({0x10, 0x00, 0xb8, 0x2d, 0xc0, 21, 11, 41, 15}),
    };
    return caps_edid(b, cta);
}

// An HDMI 2.0 monitor: EDID 1.4 at 10 bits with YCbCr in the base block,
// an HF-VSDB at 600 MHz with SCDC, a 4:2:0 map over the two 2160p formats
// and HDR static metadata.
std::vector<u8> caps_hdmi20_monitor()
{
    // Input 0xb2 is digital with depth code 3 in bits 4 to 6, which EDID 1.4 reads as 10 bits.
    // Features 0x1e adds both YCbCr formats, so none need to be flagged in the CTA block.
    edid_base b = caps_base(4, 0xb2, 0x1e);
    b.width_cm = 60;
    b.height_cm = 34;
    b.product = 0x20;
    b.descriptors = {sim::gpu::edid_name_descriptor("HDMI20 MON"),
                     sim::gpu::edid_range_descriptor(48, 144, 30, 160, 60)};
    sim::gpu::cta_extension cta;
    // Map bits follow the order of the video block, not the VIC numbers: 0x06 sets bits 1 and 2,
    // the second and third entries, 97 and 96, and leaves VIC 16 out. The HDMI block says 0x3c, or
    // 300 MHz, and the Forum block 0x78, or 600 MHz, so the golden shows which of them wins. Byte
    // 6 of the Forum block, 0x88, is SCDC with scrambling at low rates.
    cta.data_blocks = {
        sim::gpu::cta_data_block(CEA_TAG_VIDEO, {16, 97, 96}),
        caps_hdmi_vsdb({0x10, 0x00, 0x00, 0x3c}),
        caps_hf_vsdb({0x01, 0x78, 0x88, 0x01}),
        sim::gpu::cta_extended_block(CEA_EXT_TAG_Y420_CAPABILITY_MAP, {0x06}),
        sim::gpu::cta_extended_block(6, {0x05, 0x01, 96, 80, 16}),
    };
    return caps_edid(b, cta);
}

// An HDMI 2.1 sink: EDID 1.3, 48-bit deep colour, an HF-VSDB with FRL
// (4 lanes at 12 Gbps) and DSC 1.2 fields.
std::vector<u8> caps_hdmi21_sink()
{
    edid_base b = caps_base(3, 0x80);
    b.width_cm = 120;
    b.height_cm = 68;
    b.product = 0x21;
    b.descriptors = {sim::gpu::edid_name_descriptor("FRL SINK")};
    sim::gpu::cta_extension cta;
    // Only the two YCbCr flags are set, not basic audio; the audio descriptor below must reach the
    // ELD all the same.
    cta.flags = 0x30;
    // HDMI byte 6, 0x70, has the 48-, 36- and 30-bit flags but not the 4:4:4 one, hence "444 0x0".
    // In the Forum block 0x64 is 500 MHz and 0xc0 is SCDC with read request. 0x63 holds FRL code 6
    // (4 lanes at 12 Gbps) above 4:2:0 depth bits 3. The last three bytes are DSC: 0xca has the
    // flags and 12 bits, 0x57 FRL code 5 and slice code 7, and 0x25 is 37 kB of chunks.
    cta.data_blocks = {
        sim::gpu::cta_data_block(CEA_TAG_VIDEO, {16}),
        sim::gpu::cta_data_block(CEA_TAG_AUDIO, {0x0f, 0x7f, 0x07}),
        caps_hdmi_vsdb({0x10, 0x00, 0x70, 0x44}),
        caps_hf_vsdb({0x01, 0x64, 0xc0, 0x63, 0x00, 0x00, 0x00, 0xca, 0x57, 0x25}),
    };
    return caps_edid(b, cta);
}

// A DisplayPort monitor: EDID 1.4 at 8 bits, a 13-character name and two
// audio blocks of 10 descriptors each.
std::vector<u8> caps_dp_monitor()
{
    // Input 0xa5 has depth code 2, which is 8 bits in EDID 1.4, and there is no HDMI block to
    // raise it.
    edid_base b = caps_base(4, 0xa5);
    b.width_cm = 60;
    b.height_cm = 34;
    b.product = 0x27;
    // Thirteen characters fill the text of a display descriptor completely, leaving no room for
    // the newline that ends shorter names. The name must come through whole without that
    // terminator.
    std::string name = "DP MONITOR 27";
    b.descriptors = {sim::gpu::edid_display_descriptor(0xfc, std::vector<u8>(name.begin(), name.end()))};
    sim::gpu::cta_extension cta;
    // Basic audio without the YCbCr flags, so the golden has RGB alone as formats 0x1.
    cta.flags = 0x40;
    cta.data_blocks = {
        sim::gpu::cta_data_block(CEA_TAG_AUDIO, caps_sads(10, 0x10)),
        sim::gpu::cta_data_block(CEA_TAG_AUDIO, caps_sads(10, 0x30)),
        sim::gpu::cta_data_block(CEA_TAG_SPEAKER, {0x4f, 0x00, 0x00}),
    };
    return caps_edid(b, cta);
}

// The HDMI block has 30- and 36-bit flags, and the deeper one decides the 12 bits per colour.
// Latencies are kept as the raw EDID codes 21, 11, 41 and 15; they become milliseconds only when
// the sync delay is worked out.
TEST_F(EdidCaps, Hdmi14TelevisionGolden)
{
    run_edid([&] {
        probe(caps_hdmi14_tv());
        EXPECT_EQ(caps_describe(connector),
                  "size 1000x560 mm\n"
                  "bpc 12 formats 0x7\n"
                  "cea 3 hdmi 1 dual 0 tmds 225000\n"
                  "infoframes 0 quant 1\n"
                  "deep rgb 0x30 444 0x30 420 0x0\n"
                  "scdc 0 rr 0 scrambling 0 low 0\n"
                  "420 only - also - map 0x0\n"
                  "frl 0x0\n"
                  "dsc 0 native420 0 allbpp 0 bpc 0 frl 0x0 slices 0@0 chunk 0\n"
                  "non-desktop 0 refresh 24-75\n"
                  "hdr eotfs 0x0 types 0 cll 0 fall 0 min 0\n"
                  "latency 11 video 21,41 audio 11,15\n");
        EXPECT_EQ(caps_eld(connector), caps_expected_eld(3, "TV-1234", DRM_ELD_SUPPORTS_AI, 0x01,
                                                         {0x09, 0x07, 0x07, 0x15, 0x07, 0x50}, 0x21));
        // Checked as a plain number as well, so that a mistake shared by the expected ELD's own
        // length sum cannot hide: 16 + 7 + 6 is 29, rounded up to 32, plus the 4-byte header.
        EXPECT_EQ(drm_eld_size(connector.eld), 36u);
    });
}

// Formats 0xf joins the base block's YCbCr flags with the 4:2:0 bit that comes from the capability
// map. Formats in the map go under "also" and not "only", since the sink takes them in other
// formats too.
TEST_F(EdidCaps, Hdmi20MonitorGolden)
{
    run_edid([&] {
        probe(caps_hdmi20_monitor());
        // The HDMI block's 8 bits give way to the EDID 1.4 depth.
        EXPECT_EQ(caps_describe(connector),
                  "size 600x340 mm\n"
                  "bpc 10 formats 0xf\n"
                  "cea 3 hdmi 1 dual 0 tmds 600000\n"
                  "infoframes 1 quant 0\n"
                  "deep rgb 0x0 444 0x0 420 0x1\n"
                  "scdc 1 rr 0 scrambling 1 low 1\n"
                  "420 only - also 96,97 map 0x6\n"
                  "frl 0x0\n"
                  "dsc 0 native420 0 allbpp 0 bpc 0 frl 0x0 slices 0@0 chunk 0\n"
                  "non-desktop 0 refresh 48-144\n"
                  "hdr eotfs 0x5 types 1 cll 96 fall 80 min 16\n"
                  "latency 00 video 0,0 audio 0,0\n");
        // With no audio or speaker block the ELD still carries the monitor name, product and
        // revision; its descriptor count and speaker byte are 0.
        EXPECT_EQ(caps_eld(connector), caps_expected_eld(3, "HDMI20 MON", 0, 0, {}, 0x20));
    });
}

// Covers the fields that the other goldens leave at 0: FRL, DSC and 16 bits per colour. The 500
// MHz of the Forum block replaces the HDMI block's 0x44, or 340 MHz. Without a range descriptor
// the refresh range stays 0-0.
TEST_F(EdidCaps, Hdmi21SinkGolden)
{
    run_edid([&] {
        probe(caps_hdmi21_sink());
        EXPECT_EQ(caps_describe(connector),
                  "size 1200x680 mm\n"
                  "bpc 16 formats 0x7\n"
                  "cea 3 hdmi 1 dual 0 tmds 500000\n"
                  "infoframes 1 quant 0\n"
                  "deep rgb 0x70 444 0x0 420 0x3\n"
                  "scdc 1 rr 1 scrambling 1 low 0\n"
                  "420 only - also - map 0x0\n"
                  "frl 4x12\n"
                  "dsc 1 native420 1 allbpp 1 bpc 12 frl 4x10 slices 16@400 chunk 37\n"
                  "non-desktop 0 refresh 0-0\n"
                  "hdr eotfs 0x0 types 0 cll 0 fall 0 min 0\n"
                  "latency 00 video 0,0 audio 0,0\n");
        EXPECT_EQ(caps_eld(connector), caps_expected_eld(3, "FRL SINK", 0, 0, {0x0f, 0x7f, 0x07}, 0x21));
    });
}

// A DisplayPort connector marks its ELD so; of 20 descriptors 15 fit.
TEST_F(EdidCaps, DisplayPortMonitorGolden)
{
    run_edid([&] {
        // Must be set before the probe, because the ELD is built during the probe and takes its
        // connection type from the connector.
        connector.connector_type = DRM_MODE_CONNECTOR_DisplayPort;
        probe(caps_dp_monitor());
        EXPECT_EQ(caps_describe(connector),
                  "size 600x340 mm\n"
                  "bpc 8 formats 0x1\n"
                  "cea 3 hdmi 0 dual 0 tmds 0\n"
                  "infoframes 0 quant 0\n"
                  "deep rgb 0x0 444 0x0 420 0x0\n"
                  "scdc 0 rr 0 scrambling 0 low 0\n"
                  "420 only - also - map 0x0\n"
                  "frl 0x0\n"
                  "dsc 0 native420 0 allbpp 0 bpc 0 frl 0x0 slices 0@0 chunk 0\n"
                  "non-desktop 0 refresh 0-0\n"
                  "hdr eotfs 0x0 types 0 cll 0 fall 0 min 0\n"
                  "latency 00 video 0,0 audio 0,0\n");
        // The expected set is the whole first block and then five of the second. The second bytes
        // start at 0x10 and 0x30, so a cut in the wrong place or a swapped block would show.
        std::vector<u8> first15 = caps_sads(10, 0x10);
        std::vector<u8> more = caps_sads(5, 0x30);
        first15.insert(first15.end(), more.begin(), more.end());
        EXPECT_EQ(caps_eld(connector), caps_expected_eld(3, "DP MONITOR 27", DRM_ELD_CONN_TYPE_DP, 0x4f, first15, 0x27));
        // 15 descriptors in the upper four bits (0xf0) with the DisplayPort connection type in the
        // lower ones. A count of 20 would not fit in that field.
        EXPECT_EQ(connector.eld[5], 0xf4);
        // 16 fixed bytes, 13 of name and 45 of descriptors make 74, rounded up to 76, plus the
        // 4-byte header.
        EXPECT_EQ(drm_eld_size(connector.eld), 80u);
    });
}

// No CEA data: an empty ELD and the base block's facts only.
TEST_F(EdidCaps, EdidWithoutCeaDataHasAnEmptyEld)
{
    run_edid([&] {
        // The log level and the KMS category both have to be set before the probe, or the line
        // looked for on the board would not be written. The category is cleared again afterwards.
        zuv_log_set_level(7);
        zuv515_debug = DRM_DBG_CAT_KMS;
        // Fills the old ELD with a pattern, so that the zeros expected below must have been
        // written by this probe.
        std::memset(connector.eld, 0xee, sizeof(connector.eld));
        probe(sim::gpu::edid_base_block(caps_base(4, 0xa5)));
        zuv515_debug = 0;
        // Compares the whole array and not caps_eld(), which would trust the length inside the ELD
        // and so could miss stale bytes behind it.
        EXPECT_EQ(std::vector<u8>(connector.eld, connector.eld + DRM_ELD_SIZE), std::vector<u8>(DRM_ELD_SIZE, 0));
        EXPECT_TRUE(board_has("ELD: no CEA Extension found\n")) << board();
        EXPECT_EQ(connector.display_info.bits_per_colour, 8u);
        EXPECT_FALSE(connector.display_info.is_hdmi_sink);
    });
}

// ---------------------------------------------------------------------------
// Rules one by one.

// Depth: HDMI block, DFP 1.x on EDID 1.3, EDID 1.4's own field (which
// wins over the HDMI block), nothing for analog inputs.
TEST_F(EdidCaps, SinkDepthByVersionInputAndHdmiBlock)
{
    // The hdmi_byte6 column counts only when hdmi is true. EDID 1.4 keeps its depth code in bits 4
    // to 6 of input: 0x90 is code 1 and gives 6 bits, 0xd0 is code 5 and gives 14. Input 0xa0
    // gives 8 and must beat the 36-bit flag in the HDMI block. The last two rows show that an
    // analog input or a revision below 3 ends the work before the CTA block is looked at.
    const struct {
        const char* what;
        u8 revision, input, hdmi_byte6;
        bool hdmi;
        u32 bpc;
        u32 formats;
    } cases[] = {
        {"1.3 DFP 1.x, no HDMI block", 3, 0x81, 0, false, 8, 0x1},
        {"1.3 digital, not DFP", 3, 0x80, 0, false, 0, 0x1},
        {"1.3 HDMI, no deep colour", 3, 0x80, 0x00, true, 8, 0x1},
        {"1.3 HDMI, 30-bit only", 3, 0x80, 0x10, true, 10, 0x1},
        {"1.3 HDMI 48-bit over a DFP bit", 3, 0x81, 0x70, true, 16, 0x1},
        {"1.4 depth code 1", 4, 0x90, 0, false, 6, 0x1},
        {"1.4 depth code 5", 4, 0xd0, 0, false, 14, 0x1},
        {"1.4 depth code 7 is reserved", 4, 0xf0, 0, false, 0, 0x1},
        {"1.4 depth over HDMI 36-bit", 4, 0xa0, 0x20, true, 8, 0x1},
        {"1.3 analog", 3, 0x00, 0x70, true, 0, 0x0},
        {"1.2 digital", 2, 0x81, 0x70, true, 0, 0x0},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            sim::gpu::cta_extension cta;
            // Without HDMI the CTA block is still there but holds no data blocks, so the two kinds
            // of row differ only in the HDMI block itself.
            if (c.hdmi)
                cta.data_blocks = {caps_hdmi_vsdb({0x10, 0x00, c.hdmi_byte6, 0x20})};
            probe(caps_edid(caps_base(c.revision, c.input), cta));
            EXPECT_EQ(connector.display_info.bits_per_colour, c.bpc);
            EXPECT_EQ(connector.display_info.colour_formats, c.formats);
            // An HDMI block alone is not enough: the input must be digital and the revision at
            // least 3. In the analog and 1.2 rows the block is present, yet the sink is not taken
            // as HDMI.
            EXPECT_EQ(connector.display_info.is_hdmi_sink, c.hdmi && c.input & 0x80 && c.revision >= 3);
        }
    });
}

// The HF-VSDB rate counts only above 340 MHz; scrambling needs SCDC; the
// depth lines name the connector.
TEST_F(EdidCaps, HdmiForumRateAboveHdmiLimitOnly)
{
    // Rates are in 5 MHz steps, so 68 is exactly 340 MHz and is not taken, while 69 is 345 MHz and
    // is. Scrambling is a separate question: the 300 MHz row keeps the HDMI block's clock but
    // still reports scrambling. It needs both SCDC (0x80) and a rate other than 0, and the
    // low-rate flag (0x08) counts only along with it.
    const struct {
        u8 rate, byte6;
        int tmds;
        bool scrambling, low;
    } cases[] = {
        {60, 0x88, 165000, true, true},    // 300 MHz: the HDMI block's 165 MHz stays
        {68, 0x80, 165000, true, false},   // exactly 340 MHz
        {69, 0x80, 345000, true, false},
        {120, 0x08, 600000, false, false}, // no SCDC: no scrambling
        {0, 0x88, 165000, false, false},   // no rate byte
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(int(c.rate));
            sim::gpu::cta_extension cta;
            // The HDMI block's 33 steps are 165 MHz, the value that has to remain whenever the
            // Forum rate does not count.
            cta.data_blocks = {caps_hdmi_vsdb({0x10, 0x00, 0x00, 33}), caps_hf_vsdb({0x01, c.rate, c.byte6, 0x00})};
            probe(caps_edid(caps_base(3, 0x80), cta));
            EXPECT_EQ(connector.display_info.max_tmds_khz, c.tmds);
            EXPECT_EQ(connector.display_info.scrambling_supported, c.scrambling);
            EXPECT_EQ(connector.display_info.scrambling_low_rates, c.low);
            EXPECT_TRUE(connector.display_info.hdmi_infoframes_ok);
        }
    });
}

// Two probes fill one board: the first sink has only the 30-bit flag, which brings the 10 bpc line
// and the complaint about the absent 36-bit mode, and the second has no deep colour at all. The
// clock 160000 kHz is 0x20, or 32, steps of 5 MHz.
TEST_F(EdidCaps, DeepColourLinesNameTheConnector)
{
    run_edid([&] {
        zuv_log_set_level(7);
        zuv515_debug = DRM_DBG_CAT_KMS;
        sim::gpu::cta_extension cta;
        cta.data_blocks = {caps_hdmi_vsdb({0x10, 0x00, 0x10, 0x20})};
        probe(caps_edid(caps_base(3, 0x80), cta));
        cta.data_blocks = {caps_hdmi_vsdb({0x10, 0x00, 0x00, 0x20})};
        probe(caps_edid(caps_base(3, 0x80), cta));
        zuv515_debug = 0;
        for (const char* line : {"HDMI: DVI dual 0, max TMDS clock 160000 kHz\n",
                                 "HDMI-A-1: HDMI sink does deep color 30.\n",
                                 "HDMI-A-1: Assigning HDMI sink color depth as 10 bpc.\n",
                                 "HDMI-A-1: HDMI sink should do DC_36, but does not!\n",
                                 "HDMI-A-1: No deep color support on this HDMI sink.\n", "non_desktop set to 0\n"})
            EXPECT_TRUE(board_has(line)) << line << board();
    });
}

// The 4:2:0 capability map: one payload byte means every descriptor; more
// than 8 map bytes warn once and are cut to 8.
TEST_F(EdidCaps, Y420CapabilityMapLengths)
{
    run_edid([&] {
        sim::gpu::cta_extension cta;
        // The extended tag itself is the first payload byte, so an empty list here makes a payload
        // of one byte and all 64 map bits are set.
        cta.data_blocks = {sim::gpu::cta_extended_block(CEA_EXT_TAG_Y420_CAPABILITY_MAP, {})};
        probe(caps_edid(caps_base(3, 0x80), cta));
        EXPECT_EQ(connector.display_info.ycbcr420_capability_map, ~0ull);
        EXPECT_TRUE(connector.display_info.colour_formats & DRM_COLOR_FORMAT_YCBCR420);

        // A map that is present but all zero is not the same as one left out: no format gains
        // 4:2:0, and the colour format bit stays clear too.
        cta.data_blocks = {sim::gpu::cta_extended_block(CEA_EXT_TAG_Y420_CAPABILITY_MAP, {0, 0})};
        probe(caps_edid(caps_base(3, 0x80), cta));
        EXPECT_EQ(connector.display_info.ycbcr420_capability_map, 0u);
        EXPECT_FALSE(connector.display_info.colour_formats & DRM_COLOR_FORMAT_YCBCR420);

        // The values 1 to 10 show both the byte order and the cut: the first map byte lands in the
        // lowest bits, and 9 and 10 are dropped.
        const std::vector<u8> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        cta.data_blocks = {sim::gpu::cta_extended_block(CEA_EXT_TAG_Y420_CAPABILITY_MAP, ten)};
        // Probes the same overlong map twice, since one probe could not tell a warning given once
        // from one given every time.
        for (int i = 0; i < 2; i++)
            probe(caps_edid(caps_base(3, 0x80), cta));
        EXPECT_EQ(connector.display_info.ycbcr420_capability_map, 0x0807060504030201ull);
        const std::string log = board();
        const std::string warning = "WARNING: at drivers/gpu/drm/drm_edid:4226";
        // Has to be a hard stop. If the warning were absent, find() would return npos, and adding
        // 1 to that wraps to 0, so the search below would say nothing useful.
        ASSERT_NE(log.find(warning), std::string::npos) << log;
        EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;
    });
}

// Video capability block of the exact length only; HDR metadata fields
// as far as the payload reaches; a known non-desktop headset.
TEST_F(EdidCaps, VideoCapabilityHdrMetadataAndNonDesktop)
{
    run_edid([&] {
        sim::gpu::cta_extension cta;
        // The video capability block is one byte longer than the one in the television, so its
        // 0x40 must be ignored. The HDR block ends after the maximum light level: 200 is read and
        // the frame average stays 0. Its 0xff and 0x03 also show that bits beyond the known
        // transfer functions and metadata type are masked off, to 0xf and 1.
        cta.data_blocks = {sim::gpu::cta_extended_block(0, {0x40, 0x00}),
                           sim::gpu::cta_extended_block(6, {0xff, 0x03, 200})};
        probe(caps_edid(caps_base(3, 0x80), cta));
        EXPECT_FALSE(connector.display_info.quant_range_selectable);
        EXPECT_EQ(connector.hdr_sink_eotfs, 0xf);
        EXPECT_EQ(connector.hdr_sink_metadata_types, 1);
        EXPECT_EQ(connector.hdr_max_cll, 200);
        EXPECT_EQ(connector.hdr_max_fall, 0);

        // The headset is recognised by vendor and product code alone; nothing else in its EDID
        // marks it as non-desktop.
        edid_base headset = caps_base(4, 0xa5);
        headset.vendor = "VLV";
        headset.product = 37288;
        probe(caps_edid(headset, {}));
        EXPECT_TRUE(connector.display_info.non_desktop);
        // The probe before this one left 0xf here, and the headset has no HDR block, so a 0 proves
        // that old values are cleared.
        EXPECT_EQ(connector.hdr_sink_eotfs, 0) << "reset with the display information";
    });
}

// An HF-VSDB that ends with the last byte of the EDID stops before its
// DSC bytes: they count as 0 and nothing past the EDID is read (the
// buffer is exactly the EDID's size, so a read past it is caught).
TEST_F(EdidCaps, ShortHdmiForumBlockAtTheEndReadsNoFurther)
{
    // Data blocks start at byte 4. Three fillers of 32 bytes reach byte 100 and one of 19 reaches
    // 119, so the Forum block takes bytes 119 to 126 and the checksum is byte 127. DSC fields at
    // the block's bytes 11 to 13 would lie at 130 to 132, past the end of the extension.
    sim::gpu::cta_extension cta;
    // Fillers so that the 8-byte HF-VSDB ends at byte 126, the last data byte.
    cta.data_blocks = {sim::gpu::cta_data_block(CEA_TAG_VENDOR, std::vector<u8>(31, 0)),
                       sim::gpu::cta_data_block(CEA_TAG_VENDOR, std::vector<u8>(31, 0)),
                       sim::gpu::cta_data_block(CEA_TAG_VENDOR, std::vector<u8>(31, 0)),
                       sim::gpu::cta_data_block(CEA_TAG_VENDOR, std::vector<u8>(18, 0)),
                       caps_hf_vsdb({0x01, 0x78, 0x80, 0x63})};
    const std::vector<u8> bytes = caps_edid(caps_base(3, 0x80), cta);
    // Both checks guard the layout itself: the data blocks end at 127, and the header at 119 is
    // the vendor tag 3 in the top bits with a length of 7. If a filler changed, the block would no
    // longer be last and the test would prove nothing.
    ASSERT_EQ(bytes[128 + 2], 127);
    ASSERT_EQ(bytes[128 + 119], 0x67);
    run_edid([&] {
        for (bool followed : {false, true}) {
            SCOPED_TRACE(followed ? "a block of 0xff follows" : "last block");
            std::vector<u8> image = bytes;
            if (followed) {
                // Makes the base block count two extensions. The 0xff bytes then lie exactly where
                // the DSC fields would be read, so an overrun that stays inside the buffer shows
                // up as DSC flags and depths that are not 0.
                image[126] = 2;
                image.insert(image.end(), 128, 0xff);
            }
            auto exact = std::make_unique<u8[]>(image.size());
            std::memcpy(exact.get(), image.data(), image.size());
            // Only borrows the buffer, so exact has to outlive it, and it must not go to
            // drm_edid_free. The size counts bytes, not blocks.
            drm_edid edid = {image.size(), reinterpret_cast<drm_edid_block*>(exact.get())};
            drm_display_info_from_edid(&connector, &edid);
            const drm_kms_display_info& i = connector.display_info;
            // The last byte of the block, 0x63, must still be used in full: FRL code 6 gives 4
            // lanes at 12 Gbps, and the low bits give the 4:2:0 depths checked at the end.
            EXPECT_EQ(i.frl_max_lanes, 4);
            EXPECT_EQ(i.frl_gbps_per_lane, 12);
            EXPECT_FALSE(i.dsc_1p2);
            EXPECT_EQ(i.dsc_bpc, 0);
            EXPECT_EQ(i.dsc_max_slices, 0);
            EXPECT_EQ(i.dsc_total_chunk_kbytes, 0);
            EXPECT_EQ(i.ycbcr420_deep_colour, 3);
        }
    });
}

// ---------------------------------------------------------------------------
// Audio data, names and A/V sync.

TEST_F(EdidCaps, ShortAudioDescriptorsAndSpeakerAllocation)
{
    run_edid([&] {
        zuv_log_set_level(7);
        zuv515_debug = DRM_DBG_CAT_KMS;
        drm_edid* tv = edid_of(caps_hdmi14_tv());
        drm_cea_sad* sads = nullptr;
        ASSERT_EQ(drm_edid_short_audio_descriptors(tv, &sads), 2);
        // The first byte of a descriptor is split: 0x09 is format 1 with channel code 1, and 0x15
        // is format 2 with code 5. The channel field keeps the code from the EDID, which is the
        // count minus one, so 5 stands for six channels.
        EXPECT_EQ(std::vector<int>({sads[0].format, sads[0].channels, sads[0].freq, sads[0].byte2, sads[1].format,
                                    sads[1].channels, sads[1].freq, sads[1].byte2}),
                  std::vector<int>({1, 1, 7, 7, 2, 5, 7, 0x50}));
        // The array was allocated by the call, and the caller frees it with kfree; the speaker
        // bytes below follow the same rule.
        kfree(sads);
        u8* speakers = nullptr;
        ASSERT_EQ(drm_edid_speaker_allocation(tv, &speakers), 3);
        EXPECT_EQ(std::vector<u8>(speakers, speakers + 3), std::vector<u8>({0x01, 0x00, 0x00}));
        kfree(speakers);
        EXPECT_TRUE(drm_edid_has_audio(tv));
        EXPECT_TRUE(drm_edid_is_hdmi_sink(tv));
        drm_edid_free(tv);

        // Audio blocks without the basic-audio flag still mean audio.
        sim::gpu::cta_extension cta;
        cta.data_blocks = {sim::gpu::cta_data_block(CEA_TAG_AUDIO, {0x15, 0x07, 0x50})};
        drm_edid* blocks_only = edid_of(caps_edid(caps_base(3, 0x80), cta));
        EXPECT_TRUE(drm_edid_has_audio(blocks_only));
        EXPECT_TRUE(board_has("CEA audio format 2\n")) << board();
        EXPECT_FALSE(drm_edid_is_hdmi_sink(blocks_only));
        drm_edid_free(blocks_only);

        // The three refusals differ in what they return: a missing CEA block or an old revision
        // means no audio and gives 0, while broken offsets are an error. A data block end of 2
        // lies inside the 4-byte extension header, which makes it invalid.
        const struct {
            const char* what;
            std::vector<u8> bytes;
            int result;
            const char* line;
        } refusals[] = {
            {"no CEA block", sim::gpu::edid_base_block(caps_base(4, 0xa5)), 0, "SAD: no CEA Extension found\n"},
            {"revision 2", caps_edid(caps_base(3, 0x80), {.revision = 2}), 0, "SAD: wrong CEA revision\n"},
            {"bad offsets", with_bytes(caps_edid(caps_base(3, 0x80), {}), {{128 + 2, 2}}), -EPROTO,
             "SAD: invalid data block offsets\n"},
        };
        for (const auto& r : refusals) {
            SCOPED_TRACE(r.what);
            drm_edid* e = edid_of(r.bytes);
            // Cleared for each row, so that the check below shows a refused call leaves no array
            // for the caller to free.
            sads = nullptr;
            EXPECT_EQ(drm_edid_short_audio_descriptors(e, &sads), r.result);
            EXPECT_EQ(sads, nullptr);
            EXPECT_EQ(drm_edid_speaker_allocation(e, &speakers), r.result);
            EXPECT_FALSE(drm_edid_has_audio(e));
            EXPECT_TRUE(board_has(r.line)) << board();
            drm_edid_free(e);
        }
        zuv515_debug = 0;
    });
}

TEST_F(EdidCaps, MonitorNameCopyCutsAndTerminates)
{
    run_edid([&] {
        drm_edid* tv = edid_of(caps_hdmi14_tv());
        // The size includes the terminating zero: 4 leaves room for "TV-", 8 is just enough for
        // all seven characters, and 1 yields an empty string.
        const struct {
            int size;
            std::string expected;
        } cases[] = {{1, ""}, {4, "TV-"}, {8, "TV-1234"}, {20, "TV-1234"}};
        for (const auto& c : cases) {
            char buf[24];
            // With the buffer full of 'x', the string comparison below can match only if the call
            // wrote the terminator itself.
            std::memset(buf, 'x', sizeof(buf));
            drm_edid_monitor_name_copy(tv, buf, c.size);
            EXPECT_EQ(std::string(buf), c.expected) << c.size;
        }
        // A size of 0 has no room even for the terminator, so nothing may be written.
        char untouched[2] = {'x', 0};
        drm_edid_monitor_name_copy(tv, untouched, 0);
        EXPECT_EQ(untouched[0], 'x');
        drm_edid_free(tv);
    });
}

TEST_F(EdidCaps, AvSyncDelayFromLatencies)
{
    // A latency code stands for (code - 1) * 2 ms, with 0 for unknown and 255 for unsupported.
    // Video 21 against audio 11 is 40 - 20 = 20 ms, and the interlaced pair 41 and 15 is 80 - 28 =
    // 52 ms. Code 254 would be 506 ms and is capped at 500. An unknown audio code counts as no
    // delay, and the result never goes below 0.
    const struct {
        bool present[2];
        int video[2], audio[2];
        bool interlaced;
        int delay;
    } cases[] = {
        {{false, false}, {21, 0}, {11, 0}, false, 0},  // no latency fields
        {{true, false}, {21, 41}, {11, 15}, false, 20},
        {{true, false}, {21, 41}, {11, 15}, true, 20},  // no interlaced pair: the progressive one
        {{true, true}, {21, 41}, {11, 15}, true, 52},
        {{true, false}, {255, 0}, {1, 0}, false, 0},    // video unsupported
        {{true, false}, {21, 0}, {255, 0}, false, 0},   // audio unsupported
        {{true, false}, {11, 0}, {21, 0}, false, 0},    // audio slower: no delay
        {{true, false}, {0, 0}, {0, 0}, false, 0},
        {{true, false}, {254, 0}, {0, 0}, false, 500},  // capped at 500 ms
        {{true, false}, {1, 0}, {0, 0}, false, 0},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            // The fields are set on the connector directly, without an EDID, so codes and flags
            // can be paired freely. Index 0 is the progressive pair and index 1 the interlaced
            // one, which is used only for an interlaced mode when its own flag is set.
            connector.latency_present[0] = c.present[0];
            connector.latency_present[1] = c.present[1];
            for (int i = 0; i < 2; i++) {
                connector.video_latency[i] = c.video[i];
                connector.audio_latency[i] = c.audio[i];
            }
            drm_kms_mode m = mode_with(t1080p);
            if (c.interlaced)
                m.flags |= DRM_MODE_FLAG_INTERLACE;
            EXPECT_EQ(drm_hdmi_av_sync_delay_ms(&connector, &m), c.delay)
                << c.video[0] << "/" << c.audio[0] << (c.interlaced ? " interlaced" : "");
        }
    });
}

TEST_F(EdidCaps, FrlLimitCodes)
{
    // Codes 0 to 6 rise in bandwidth from none to 4 lanes at 12 Gbps; 7 and above are not defined
    // and must give 0 lanes at 0 Gbps, like code 0.
    const u8 expected[][2] = {{0, 0}, {3, 3}, {3, 6}, {4, 6}, {4, 8}, {4, 10}, {4, 12}, {0, 0}, {0, 0}};
    for (u8 code = 0; code < 9; code++) {
        // Starts both outputs at 99, so an unknown code that left them untouched would fail the
        // comparison with 0.
        u8 lanes = 99, gbps = 99;
        drm_hdmi_frl_limits(code, &lanes, &gbps);
        EXPECT_EQ(lanes, expected[code][0]) << int(code);
        EXPECT_EQ(gbps, expected[code][1]) << int(code);
    }
    u8 lanes = 99, gbps = 99;
    drm_hdmi_frl_limits(0xf, &lanes, &gbps);
    EXPECT_EQ(lanes + gbps, 0);
}

// ---------------------------------------------------------------------------
// Infoframes.

class EdidCapsFrames : public EdidCaps {
protected:
    // A copy of a CEA format's mode; aspect none when asked.
    drm_kms_mode cea(u8 vic, bool keep_aspect = true)
    {
        drm_kms_mode* m = drm_cea_mode_duplicate(&dev, vic);
        EXPECT_NE(m, nullptr) << int(vic);
        // Copied by value before the original is freed, so a test can change flags or aspect on
        // its own mode and has nothing to release.
        drm_kms_mode copy = *m;
        drm_mode_free(&dev, m);
        if (!keep_aspect)
            copy.picture_aspect = DRM_MODE_PICTURE_ASPECT_NONE;
        return copy;
    }
};

TEST_F(EdidCapsFrames, AviFrameFromMode)
{
    // Each kind sets exactly one property of the display information, or none for hdmi14; "none"
    // passes no connector at all. Keep them apart, since SCDC and 4:2:0 support are each enough to
    // make the sink count as HDMI 2.x.
    enum sink_kind { none, hdmi14, hdmi20_scdc, hdmi20_420, hdmi14_vendor };
    // A sink not known as HDMI 2.x gets code 0 for VIC 96, which HDMI 1.4 does not know; without a
    // connector the code is kept. 2160p30 also travels as 0, because its HDMI VIC belongs in the
    // vendor frame. The AVI aspect field cannot express 64:27, so that aspect is sent as none and
    // left to the VIC to imply; once the VIC is dropped as well, nothing would carry it and the
    // call fails.
    const struct {
        const char* what;
        u8 vic;
        bool keep_aspect;
        sink_kind sink;
        int ret;
        u8 video_code;
        hdmi_picture_aspect aspect;
        u8 repeat;
    } cases[] = {
        {"1080p60, aspect from the format", 16, false, hdmi14, 0, 16, HDMI_PICTURE_ASPECT_16_9, 0},
        {"1080p60 with its aspect", 16, true, hdmi14, 0, 16, HDMI_PICTURE_ASPECT_16_9, 0},
        {"480i doubles its clock", 6, true, hdmi14, 0, 6, HDMI_PICTURE_ASPECT_4_3, 1},
        {"2160p50 to an HDMI 1.4 sink", 96, true, hdmi14, 0, 0, HDMI_PICTURE_ASPECT_16_9, 0},
        {"2160p50 to an SCDC sink", 96, true, hdmi20_scdc, 0, 96, HDMI_PICTURE_ASPECT_16_9, 0},
        {"2160p50 to a 4:2:0 sink", 96, true, hdmi20_420, 0, 96, HDMI_PICTURE_ASPECT_16_9, 0},
        {"2160p50 without a connector", 96, true, none, 0, 96, HDMI_PICTURE_ASPECT_16_9, 0},
        {"2160p30 as HDMI VIC 1", 95, true, hdmi14_vendor, 0, 0, HDMI_PICTURE_ASPECT_16_9, 0},
        {"64:27 travels as none", 76, true, hdmi20_scdc, 0, 76, HDMI_PICTURE_ASPECT_NONE, 0},
        {"64:27 without its VIC", 76, true, hdmi14, -EINVAL, 0, HDMI_PICTURE_ASPECT_NONE, 0},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Starts each row from blank display information, so that nothing an earlier sink
            // announced can carry over.
            connector.display_info = {};
            connector.display_info.scdc_present = c.sink == hdmi20_scdc;
            connector.display_info.colour_formats = c.sink == hdmi20_420 ? DRM_COLOR_FORMAT_YCBCR420 : 0;
            connector.display_info.hdmi_infoframes_ok = c.sink == hdmi14_vendor;
            drm_kms_mode m = cea(c.vic, c.keep_aspect);
            hdmi_avi_frame frame;
            // The pattern stands in for stack leftovers: fields that the call does not set would
            // fail the checks or the packing below.
            std::memset(&frame, 0xa5, sizeof(frame));
            ASSERT_EQ(drm_avi_infoframe_from_mode(&frame, c.sink == none ? nullptr : &connector, &m), c.ret);
            // A refused mode gives no frame, so its fields are not looked at.
            if (c.ret)
                continue;
            EXPECT_EQ(frame.video_code, c.video_code);
            EXPECT_EQ(frame.picture_aspect, c.aspect);
            EXPECT_EQ(frame.pixel_repeat, c.repeat);
            EXPECT_EQ(frame.active_aspect, HDMI_ACTIVE_ASPECT_PICTURE);
            EXPECT_EQ(frame.scan_mode, HDMI_SCAN_MODE_UNDERSCAN);
            EXPECT_EQ(frame.content_type, HDMI_CONTENT_TYPE_GRAPHICS);
            EXPECT_FALSE(frame.itc);
            u8 packed[HDMI_INFOFRAME_SIZE_MAX];
            // 17 bytes are the 3-byte header, the checksum and 13 bytes of AVI payload.
            EXPECT_EQ(hdmi_avi_frame_pack(&frame, packed, sizeof(packed)), 17);
        }
        hdmi_avi_frame frame;
        drm_kms_mode m = cea(16);
        EXPECT_EQ(drm_avi_infoframe_from_mode(nullptr, &connector, &m), -EINVAL);
        EXPECT_EQ(drm_avi_infoframe_from_mode(&frame, &connector, nullptr), -EINVAL);
    });
}

TEST_F(EdidCapsFrames, ColorimetryFromColorspace)
{
    // The extended field has a meaning only when colorimetry is EXTENDED; in the other rows it is
    // expected at XV_YCC_601. DCI-P3 has no entry to map to and comes out like the default. The
    // last row sets 0x200 on top of BT.709 and must give the same result as BT.709 alone, so bits
    // above the colorspace are ignored.
    const struct {
        u32 colorspace;
        hdmi_colorimetry colorimetry;
        hdmi_extended_colorimetry extended;
    } cases[] = {
        {DRM_MODE_COLORIMETRY_DEFAULT, HDMI_COLORIMETRY_NONE, HDMI_EXTENDED_COLORIMETRY_XV_YCC_601},
        {DRM_MODE_COLORIMETRY_SMPTE_170M_YCC, HDMI_COLORIMETRY_ITU_601, HDMI_EXTENDED_COLORIMETRY_XV_YCC_601},
        {DRM_MODE_COLORIMETRY_BT709_YCC, HDMI_COLORIMETRY_ITU_709, HDMI_EXTENDED_COLORIMETRY_XV_YCC_601},
        {DRM_MODE_COLORIMETRY_XVYCC_601, HDMI_COLORIMETRY_EXTENDED, HDMI_EXTENDED_COLORIMETRY_XV_YCC_601},
        {DRM_MODE_COLORIMETRY_XVYCC_709, HDMI_COLORIMETRY_EXTENDED, HDMI_EXTENDED_COLORIMETRY_XV_YCC_709},
        {DRM_MODE_COLORIMETRY_SYCC_601, HDMI_COLORIMETRY_EXTENDED, HDMI_EXTENDED_COLORIMETRY_S_YCC_601},
        {DRM_MODE_COLORIMETRY_OPYCC_601, HDMI_COLORIMETRY_EXTENDED, HDMI_EXTENDED_COLORIMETRY_OPYCC_601},
        {DRM_MODE_COLORIMETRY_OPRGB, HDMI_COLORIMETRY_EXTENDED, HDMI_EXTENDED_COLORIMETRY_OPRGB},
        {DRM_MODE_COLORIMETRY_BT2020_CYCC, HDMI_COLORIMETRY_EXTENDED, HDMI_EXTENDED_COLORIMETRY_BT2020_CONST_LUM},
        {DRM_MODE_COLORIMETRY_BT2020_RGB, HDMI_COLORIMETRY_EXTENDED, HDMI_EXTENDED_COLORIMETRY_BT2020},
        {DRM_MODE_COLORIMETRY_BT2020_YCC, HDMI_COLORIMETRY_EXTENDED, HDMI_EXTENDED_COLORIMETRY_BT2020},
        {DRM_MODE_COLORIMETRY_DCI_P3_RGB_D65, HDMI_COLORIMETRY_NONE, HDMI_EXTENDED_COLORIMETRY_XV_YCC_601},
        {0x200 | DRM_MODE_COLORIMETRY_BT709_YCC, HDMI_COLORIMETRY_ITU_709, HDMI_EXTENDED_COLORIMETRY_XV_YCC_601},
    };
    for (const auto& c : cases) {
        drm_kms_connector_state state = {};
        state.colorspace = c.colorspace;
        hdmi_avi_frame frame = {};
        // Both fields start with values that the default row does not expect, so the call must
        // overwrite them even when there is no colorimetry to send.
        frame.colorimetry = HDMI_COLORIMETRY_ITU_709;
        frame.extended_colorimetry = HDMI_EXTENDED_COLORIMETRY_OPRGB;
        drm_avi_infoframe_set_colorimetry(&frame, &state);
        EXPECT_EQ(frame.colorimetry, c.colorimetry) << c.colorspace;
        EXPECT_EQ(frame.extended_colorimetry, c.extended) << c.colorspace;
    }
}

// The RGB range is sent when the sink lets it be chosen or it is the
// format's default; YCbCr full range only to an HDMI 2.x sink.
TEST_F(EdidCapsFrames, QuantizationRanges)
{
    // Take row two: VIC 16 is limited by default, full is asked, and the sink offers no choice, so
    // RGB must say "default", while YCbCr may say full because the sink is HDMI 2.x. In row one
    // the asked range equals the default and is sent as it is. The last row asks for "default":
    // RGB passes it on, and YCbCr gets full, so only a limited request keeps YCbCr limited on such
    // a sink.
    const struct {
        u8 vic;  // 0: a mode of no CEA format
        bool selectable, hdmi2;
        hdmi_quantization_range asked, rgb;
        hdmi_ycc_quantization_range ycc;
    } cases[] = {
        {16, false, false, HDMI_QUANTIZATION_RANGE_LIMITED, HDMI_QUANTIZATION_RANGE_LIMITED,
         HDMI_YCC_QUANTIZATION_RANGE_LIMITED},
        {16, false, true, HDMI_QUANTIZATION_RANGE_FULL, HDMI_QUANTIZATION_RANGE_DEFAULT,
         HDMI_YCC_QUANTIZATION_RANGE_FULL},
        {16, true, false, HDMI_QUANTIZATION_RANGE_FULL, HDMI_QUANTIZATION_RANGE_FULL,
         HDMI_YCC_QUANTIZATION_RANGE_LIMITED},
        {1, false, false, HDMI_QUANTIZATION_RANGE_FULL, HDMI_QUANTIZATION_RANGE_FULL,
         HDMI_YCC_QUANTIZATION_RANGE_LIMITED},
        {1, false, true, HDMI_QUANTIZATION_RANGE_LIMITED, HDMI_QUANTIZATION_RANGE_DEFAULT,
         HDMI_YCC_QUANTIZATION_RANGE_LIMITED},
        {0, false, true, HDMI_QUANTIZATION_RANGE_FULL, HDMI_QUANTIZATION_RANGE_FULL, HDMI_YCC_QUANTIZATION_RANGE_FULL},
        {0, false, true, HDMI_QUANTIZATION_RANGE_DEFAULT, HDMI_QUANTIZATION_RANGE_DEFAULT,
         HDMI_YCC_QUANTIZATION_RANGE_FULL},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            connector.display_info = {};
            connector.display_info.quant_range_selectable = c.selectable;
            connector.display_info.scdc_present = c.hdmi2;
            // A 1000x700 mode matches no CEA format, so it has no VIC and falls under the rule for
            // computer modes.
            drm_kms_mode m = c.vic ? cea(c.vic) : mode_with({100000, 1000, 1010, 1020, 1100, 700, 701, 702, 720, 0});
            hdmi_avi_frame frame = {};
            drm_avi_infoframe_set_quant_range(&frame, &connector, &m, c.asked);
            EXPECT_EQ(frame.quantization_range, c.rgb) << int(c.vic) << " asked " << int(c.asked);
            EXPECT_EQ(frame.ycc_quantization_range, c.ycc) << int(c.vic) << " asked " << int(c.asked);
        }
        drm_kms_mode vga = cea(1);
        drm_kms_mode p1080 = cea(16);
        drm_kms_mode other = mode_with({100000, 1000, 1010, 1020, 1100, 700, 701, 702, 720, 0});
        // VGA is the exception among the CEA formats: VIC 1 defaults to full range like a mode
        // with no VIC, while 1080p defaults to limited.
        EXPECT_EQ(drm_mode_default_rgb_range(&vga), HDMI_QUANTIZATION_RANGE_FULL);
        EXPECT_EQ(drm_mode_default_rgb_range(&p1080), HDMI_QUANTIZATION_RANGE_LIMITED);
        EXPECT_EQ(drm_mode_default_rgb_range(&other), HDMI_QUANTIZATION_RANGE_FULL);
    });
}

TEST_F(EdidCapsFrames, BarsFromTvMargins)
{
    drm_kms_connector_state state = {};
    // Four different values, so that swapped sides would show. The initialisers have to stay in
    // the order in which the struct declares its members.
    state.tv.margins = {.bottom = 4, .left = 1, .right = 2, .top = 3};
    hdmi_avi_frame frame = {};
    drm_avi_infoframe_set_bars(&frame, &state);
    EXPECT_EQ(std::vector<int>({frame.left_bar, frame.right_bar, frame.top_bar, frame.bottom_bar}),
              std::vector<int>({1, 2, 3, 4}));
}

TEST_F(EdidCapsFrames, VendorFrameFromMode)
{
    const struct {
        u32 layout;
        hdmi_3d_structure expected;
    } layouts[] = {
        {0, HDMI_3D_STRUCTURE_INVALID},
        {DRM_MODE_FLAG_3D_FRAME_PACKING, HDMI_3D_STRUCTURE_FRAME_PACKING},
        {DRM_MODE_FLAG_3D_FIELD_ALTERNATIVE, HDMI_3D_STRUCTURE_FIELD_ALTERNATIVE},
        {DRM_MODE_FLAG_3D_LINE_ALTERNATIVE, HDMI_3D_STRUCTURE_LINE_ALTERNATIVE},
        {DRM_MODE_FLAG_3D_SIDE_BY_SIDE_FULL, HDMI_3D_STRUCTURE_SIDE_BY_SIDE_FULL},
        {DRM_MODE_FLAG_3D_L_DEPTH, HDMI_3D_STRUCTURE_L_DEPTH},
        {DRM_MODE_FLAG_3D_L_DEPTH_GFX_GFX_DEPTH, HDMI_3D_STRUCTURE_L_DEPTH_GFX_GFX_DEPTH},
        {DRM_MODE_FLAG_3D_TOP_AND_BOTTOM, HDMI_3D_STRUCTURE_TOP_AND_BOTTOM},
        {DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF, HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF},
    };
    run_edid([&] {
        // The vendor frame is refused unless the sink accepts HDMI infoframes, so this must be set
        // before the loop.
        connector.display_info.hdmi_infoframes_ok = true;
        for (const auto& l : layouts) {
            // VIC 16 has no HDMI VIC of its own, so vic has to stay 0 and only the 3D layout
            // changes from row to row. Row 0 has no layout flag and still yields a valid frame,
            // with the structure marked invalid.
            drm_kms_mode m = cea(16);
            m.flags |= l.layout;
            hdmi_vendor_frame frame;
            ASSERT_EQ(drm_vendor_infoframe_from_mode(&frame, &connector, &m), 0);
            EXPECT_EQ(frame.s3d_struct, l.expected) << l.layout;
            EXPECT_EQ(frame.vic, 0);
            EXPECT_EQ(frame.oui, HDMI_IEEE_OUI);
        }
        // The counterpart of the AVI case for the same format: there VIC 95 is sent as 0, and here
        // it appears as HDMI VIC 1.
        drm_kms_mode k4 = cea(95);
        hdmi_vendor_frame frame;
        ASSERT_EQ(drm_vendor_infoframe_from_mode(&frame, &connector, &k4), 0);
        EXPECT_EQ(frame.vic, 1);
        hdmi_infoframe_data any;
        any.vendor = frame;
        u8 packed[HDMI_INFOFRAME_SIZE_MAX];
        EXPECT_GT(hdmi_infoframe_pack_checked(&any, packed, sizeof(packed)), 0);

        EXPECT_EQ(drm_vendor_infoframe_from_mode(&frame, nullptr, &k4), -EINVAL);
        EXPECT_EQ(drm_vendor_infoframe_from_mode(&frame, &connector, nullptr), -EINVAL);
        EXPECT_EQ(drm_vendor_infoframe_from_mode(nullptr, &connector, &k4), -EINVAL);
        // The same mode worked above, so the refusal can only come from the sink no longer
        // accepting infoframes.
        connector.display_info.hdmi_infoframes_ok = false;
        EXPECT_EQ(drm_vendor_infoframe_from_mode(&frame, &connector, &k4), -EINVAL);
    });
}

// The client's metadata blob: little-endian fields after a 32-bit kind.
TEST_F(EdidCapsFrames, HdrFrameFromConnectorState)
{
    // The first four bytes are the kind, then one byte each for the transfer function and the
    // metadata type. Twelve 16-bit values follow: three primaries as x and y, the white point, the
    // highest and lowest mastering luminance, and the two content light levels. That makes 6 + 24
    // = 30 bytes.
    std::vector<u8> metadata = {0, 0, 0, 0, HDMI_EOTF_SMPTE_ST2084, 0};
    for (u16 v : {0x8a48, 0x3908, 0x2134, 0x9baa, 0x1996, 0x08fc, 0x3d13, 0x4042, 1000, 50, 800, 400})
        metadata.insert(metadata.end(), {static_cast<u8>(v), static_cast<u8>(v >> 8)});
    ASSERT_EQ(metadata.size(), DRM_HDR_OUTPUT_METADATA_SIZE);
    run_edid([&] {
        zuv_log_set_level(7);
        zuv515_debug = DRM_DBG_CAT_KMS;
        drm_kms_blob blob = {};
        blob.length = static_cast<u32>(metadata.size());
        // The blob points into the vector and does not copy it. The later change to metadata[4]
        // therefore reaches the blob at once, and the vector must not be resized while the blob is
        // in use.
        blob.data = metadata.data();
        drm_kms_connector_state state = {};
        state.connector = &connector;
        state.hdr_metadata_blob = &blob;
        // Bit n stands for transfer function n. 0x5 has bits 0 and 2, and ST 2084 is function 2,
        // so the sink takes this metadata; the 0x1 used later lacks that bit.
        connector.hdr_sink_eotfs = 0x5;

        hdmi_drm_frame frame;
        ASSERT_EQ(drm_hdr_infoframe_from_conn_state(&frame, &state), 0);
        EXPECT_EQ(frame.eotf, HDMI_EOTF_SMPTE_ST2084);
        EXPECT_EQ(frame.display_primaries[0].x, 0x8a48);
        EXPECT_EQ(frame.display_primaries[2].y, 0x08fc);
        EXPECT_EQ(frame.white_point.x, 0x3d13);
        EXPECT_EQ(frame.white_point.y, 0x4042);
        EXPECT_EQ(frame.max_display_mastering_luminance, 1000);
        EXPECT_EQ(frame.min_display_mastering_luminance, 50);
        EXPECT_EQ(frame.max_cll, 800);
        EXPECT_EQ(frame.max_fall, 400);
        hdmi_infoframe_data any;
        any.drm = frame;
        u8 packed[HDMI_INFOFRAME_SIZE_MAX];
        ASSERT_EQ(hdmi_infoframe_pack_checked(&any, packed, sizeof(packed)), 30);
        hdmi_infoframe_data back;
        ASSERT_EQ(hdmi_infoframe_parse(&back, packed, sizeof(packed)), 0);
        // Compares whole structs, padding included, so it holds only while both the builder and
        // the parser clear the frame before filling it.
        EXPECT_EQ(std::memcmp(&back.drm, &frame, sizeof(frame)), 0);

        connector.hdr_sink_eotfs = 0x1;
        EXPECT_EQ(drm_hdr_infoframe_from_conn_state(&frame, &state), -EINVAL);
        EXPECT_TRUE(board_has("EOTF Not Supported\n")) << board();
        // Offers all eight functions, so that the refusal of function 9 comes from the value being
        // out of range and not from a bit the sink left clear.
        connector.hdr_sink_eotfs = 0xff;
        metadata[4] = 9;  // no such transfer function
        EXPECT_EQ(drm_hdr_infoframe_from_conn_state(&frame, &state), -EINVAL);
        // From here on each fault is put right before the next is made, so that a single cause
        // stands behind each refusal.
        metadata[4] = HDMI_EOTF_SMPTE_ST2084;
        blob.length = DRM_HDR_OUTPUT_METADATA_SIZE - 1;  // a client's short blob
        EXPECT_EQ(drm_hdr_infoframe_from_conn_state(&frame, &state), -EINVAL);
        blob.length = DRM_HDR_OUTPUT_METADATA_SIZE;
        state.hdr_metadata_blob = nullptr;
        EXPECT_EQ(drm_hdr_infoframe_from_conn_state(&frame, &state), -EINVAL);
        state.hdr_metadata_blob = &blob;
        state.connector = nullptr;
        EXPECT_EQ(drm_hdr_infoframe_from_conn_state(&frame, &state), -EINVAL);
        EXPECT_EQ(drm_hdr_infoframe_from_conn_state(nullptr, &state), -EINVAL);
        zuv515_debug = 0;
    });
}

// A new EDID replaces what the sink told, never what the driver set on the
// connector: its bus formats (and their array), bus flags and subpixel order.
TEST_F(EdidCaps, UpdateKeepsTheDriversFields)
{
    run_edid([&] {
        const u32 formats[] = {0x100a, 0x1013};
        // Stored before the first probe, so that both EDIDs below have to leave it alone. The call
        // at the end with no formats empties the list again, so the array does not stay on the
        // connector.
        ASSERT_EQ(drm_display_info_store_bus_formats(&connector.display_info, formats, 2), 0);
        connector.display_info.bus_flags = 0x4;
        connector.display_info.subpixel_order = 2;
        connector.display_info.panel_orientation = 1;
        // Two quite different sinks one after the other: the second probe must replace the
        // television's data and still keep the driver's fields.
        for (const auto& edid : {caps_hdmi14_tv(), caps_dp_monitor()}) {
            probe(edid);
            ASSERT_EQ(connector.display_info.num_bus_formats, 2u);
            ASSERT_NE(connector.display_info.bus_formats, nullptr);
            EXPECT_EQ(connector.display_info.bus_formats[1], 0x1013u);
            EXPECT_EQ(connector.display_info.bus_flags, 0x4u);
            EXPECT_EQ(connector.display_info.subpixel_order, 2u);
            EXPECT_EQ(connector.display_info.panel_orientation, 1);
        }
        EXPECT_EQ(connector.display_info.width_mm, 600u) << "the sink's fields do follow the new EDID";
        // A reset follows the same split as a new EDID: the sink's size goes back to 0, while the
        // bus formats stay.
        drm_display_info_reset(&connector);
        EXPECT_EQ(connector.display_info.num_bus_formats, 2u);
        EXPECT_EQ(connector.display_info.width_mm, 0u);
        ASSERT_EQ(drm_display_info_store_bus_formats(&connector.display_info, nullptr, 0), 0);
    });
}

// The refresh range of a range-only descriptor; EDID 1.4 adds 255 to either
// end when byte 4 bit 0 (minimum) or bit 1 (maximum) says so, an older
// EDID has those bits reserved.
TEST_F(EdidCaps, RefreshRangeWithEdid14Offsets)
{
    // The expected limits are int and not u8, because an end with the offset can reach 255 + 255 =
    // 510. In the 60-300 Hz row the descriptor stores 45, and 45 + 255 gives 300; the same bytes
    // under revision 3 stay at 45.
    struct range_case {
        u8 revision, offsets, vmin, vmax;
        int min_hz, max_hz;
    } cases[] = {
        {4, 0x0, 48, 144, 48, 144},
        {4, 0x2, 60, 45, 60, 300},   // a 60-300 Hz monitor
        {4, 0x3, 5, 255, 260, 510},  // both ends past 255
        {3, 0x2, 60, 45, 60, 45},    // EDID 1.3: the bits are not offsets
    };
    run_edid([&] {
        for (const range_case& c : cases) {
            edid_base b = caps_base(c.revision, 0xa5);
            sim::gpu::edid_descriptor range = sim::gpu::edid_range_descriptor(c.vmin, c.vmax, 30, 160, 60);
            // Written over the generated descriptor, since the helper takes only the limits. Byte
            // 4 holds the offset flags and comes before the limits themselves.
            range[4] = c.offsets;
            b.descriptors = {range};
            // Joined without an extension, so the range can only come from the base block's
            // descriptor.
            probe(sim::gpu::edid_join(sim::gpu::edid_base_block(b), {}));
            EXPECT_EQ(connector.display_info.min_refresh_hz, c.min_hz) << int(c.revision) << " " << int(c.offsets);
            EXPECT_EQ(connector.display_info.max_refresh_hz, c.max_hz) << int(c.revision) << " " << int(c.offsets);
        }
    });
}

}  // namespace

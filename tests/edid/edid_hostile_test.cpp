// Hostile EDIDs: truncated buffers, extension counts that disagree with
// the bytes, data blocks and DisplayID sections claiming more than they
// hold, and random changes to the sample monitors. Every buffer lies at
// the end of its allocation, so a read past it stops the sanitized run;
// no mode made may hold a sum wrapped past 16 bits.
#include "edid/edid_support.h"

#include "runtime/printk_file.h"

#include <random>

using namespace vmod;

namespace {

std::vector<u8> block_at(const std::vector<u8>& edid, size_t index)
{
    return {edid.begin() + static_cast<long>(index * 128), edid.begin() + static_cast<long>((index + 1) * 128)};
}

// A CTA block whose data block area ends at `end` (byte 2) and holds
// `bytes` from byte 4.
std::vector<u8> raw_cta(u8 end, const std::vector<u8>& bytes)
{
    std::vector<u8> b(128);
    b[0] = CEA_EXT;
    b[1] = 3;
    b[2] = end;
    std::copy(bytes.begin(), bytes.end(), b.begin() + 4);
    sim::gpu::edid_set_checksum(b.data());
    return b;
}

// A DisplayID section of `payload` bytes (byte 2) holding `bytes` from byte
// 5, with a right section checksum where it fits.
std::vector<u8> raw_displayid(u8 payload, const std::vector<u8>& bytes)
{
    std::vector<u8> b(128);
    b[0] = DISPLAYID_EXT;
    b[1] = 0x12;
    b[2] = payload;
    std::copy(bytes.begin(), bytes.end(), b.begin() + 5);
    if (5u + payload < 127) {
        u8 sum = 0;
        for (size_t i = 1; i < 5u + payload; i++)
            sum = static_cast<u8>(sum + b[i]);
        b[5 + payload] = static_cast<u8>(-sum);
    }
    sim::gpu::edid_set_checksum(b.data());
    return b;
}

// Filler data blocks, then an HDMI block whose VIC and 3D lengths claim
// more than it holds, ending right before the checksum.
std::vector<u8> hdmi_at_the_end()
{
    std::vector<u8> bytes;
    for (int i = 0; i < 3; i++) {
        bytes.push_back(0x1f);  // tag 0, 31 bytes
        bytes.insert(bytes.end(), 31, 0);
    }
    bytes.push_back(0x0e);
    bytes.insert(bytes.end(), 14, 0);
    std::vector<u8> hdmi = {0x6b, 0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0xe0, 0xff, 0x01};
    bytes.insert(bytes.end(), hdmi.begin(), hdmi.end());
    return bytes;  // bytes 4 to 126
}

std::vector<u8> base_block()
{
    sim::gpu::edid_base b;
    b.descriptors = {sim::gpu::edid_detailed({.clock_khz = 148500, .hactive = 1920, .hblank = 280, .hsync_offset = 88,
                                              .hsync_width = 44, .vactive = 1080, .vblank = 45, .vsync_offset = 4,
                                              .vsync_width = 5, .hsync_positive = true, .vsync_positive = true})};
    return sim::gpu::edid_base_block(b);
}

}  // namespace

class EdidHostile : public EdidTest {
protected:
    // No sum of a mode wrapped: each sync ends after it starts and each
    // total is past the active area. (GTF and CVT may start the sync
    // inside the active area of a tiny picture; the probe's mode check
    // refuses such modes.)
    void expect_no_wrapped_sums()
    {
        for (drm_kms_mode* m : probed()) {
            SCOPED_TRACE(timings_of(m));
            EXPECT_GT(m->hdisplay, 0);
            EXPECT_GT(m->vdisplay, 0);
            EXPECT_LE(m->hsync_start, m->hsync_end);
            EXPECT_LE(m->hdisplay, m->htotal);
            EXPECT_LE(m->vsync_start, m->vsync_end);
            EXPECT_LE(m->vdisplay, m->vtotal);
        }
    }

    // Parses, and runs every other reader of EDIDs over the same buffer.
    int parse_all(const std::vector<u8>& bytes)
    {
        int count = parse(bytes);
        drm_edid* edid = drm_edid_alloc(bytes.data(), bytes.size());
        drm_connector_update_tile_info(&connector, edid);
        drm_cea_data cea = drm_edid_cea_data(edid);
        u32 at = cea.start;
        u32 len;
        while (const u8* db = drm_cea_data_block(&cea, &at, &len))
            EXPECT_LE(db + len + 1, edid->blocks[0].bytes + edid->size);
        drm_edid_free(edid);
        expect_no_wrapped_sums();
        return count;
    }
};

// The extension count must agree with the blocks held.
TEST_F(EdidHostile, ExtensionCountThatDisagreesWithTheBytesGivesNoModes)
{
    const std::vector<u8> hdmi = sim::gpu::sample_hdmi_4k_monitor_edid();
    std::vector<u8> claims_255 = with_bytes(block_at(hdmi, 0), {{EDID_EXTENSIONS, 255}});
    std::vector<u8> claims_2 = with_bytes(hdmi, {{EDID_EXTENSIONS, 2}});
    std::vector<u8> claims_0 = with_bytes(hdmi, {{EDID_EXTENSIONS, 0}});
    run_edid([&] {
        zuv_log_set_level(7);
        for (const auto* bytes : {&claims_255, &claims_2, &claims_0}) {
            EXPECT_EQ(parse_all(*bytes), 0);
            EXPECT_EQ(probed().size(), 0u);
        }
        EXPECT_TRUE(board_has("[drm] HDMI-A-1: EDID invalid.\n")) << board();
    });
}

// 255 extensions, every one a CTA block full of data blocks: the parse
// reads each within its block and ends.
TEST_F(EdidHostile, TwoHundredFiftyFiveExtensions)
{
    std::vector<u8> filler;
    while (filler.size() + 6 <= 123)
        filler.insert(filler.end(), {0x45, 97, 16, 4, 0x90, 1});  // video blocks, 5 descriptors each
    std::vector<std::vector<u8>> extensions(255, raw_cta(127, filler));
    std::vector<u8> bytes = sim::gpu::edid_join(base_block(), extensions);
    run_edid([&] {
        // The detailed timing and the first CTA block's 100 formats, each
        // with its second clock: later CTA blocks give no formats.
        EXPECT_EQ(parse_all(bytes), 202);
    });
}

// Data blocks are taken only while they fit before the end the CTA block
// gives: whatever they claim, nothing past it is read.
TEST_F(EdidHostile, CtaDataBlocksClaimingMoreThanTheyHold)
{
    const struct {
        const char* what;
        u8 end;
        std::vector<u8> bytes;
    } cases[] = {
        {"a video block running past the end", 8, {0x5f, 16, 4, 19}},
        {"the end past the block", 200, {0x42, 16, 4}},
        {"the end inside the header", 2, {0x42, 16, 4}},
        {"no end: blocks to the checksum", 0, std::vector<u8>(123, 0x5f)},
        {"an HDMI block whose VIC and 3D lengths run past it",
         127,
         {0x6b, 0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0xe0, 0xff, 0x01}},
        {"the same block ending at the checksum", 127, hdmi_at_the_end()},
        {"an HDMI block with latency fields and nothing after them",
         127,
         {0x69, 0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x00, 0xe0, 0x00}},
        {"an extended block with no tag", 127, {0xe0}},
        {"a 4:2:0 map longer than 8 bytes", 127, {0xff, 0x0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // The CTA block is the last thing in the buffer.
            parse_all(sim::gpu::edid_join(base_block(), {raw_cta(c.end, c.bytes)}));
        }
    });
}

TEST_F(EdidHostile, DisplayIdSectionsWithBadLengths)
{
    std::vector<u8> timing = sim::gpu::displayid_timing_1(
        {.clock_khz = 65000, .hactive = 1024, .hblank = 320, .hsync_offset = 24, .hsync_width = 136, .vactive = 768,
         .vblank = 38, .vsync_offset = 3, .vsync_width = 6},
        false);
    std::vector<u8> block = sim::gpu::displayid_data_block(DISPLAYID_TIMINGS_TYPE_1, 0, timing);
    std::vector<u8> tiled_short = {DISPLAYID_TILED_TOPOLOGY, 0, 250, 0x80};
    const struct {
        const char* what;
        u8 payload;
        std::vector<u8> bytes;
        size_t modes;  // besides the base block's
    } cases[] = {
        {"a whole timing block", static_cast<u8>(block.size()), block, 1},
        {"a payload of 121 with a block claiming 255", 121, {DISPLAYID_TIMINGS_TYPE_1, 0, 255}, 0},
        {"a payload of 255", 255, block, 0},
        {"a payload shorter than its block", 10, block, 0},
        {"a tiled block claiming 250 bytes", 121, tiled_short, 0},
        {"a CTA block claiming past the section", 20, {DISPLAYID_CTA_DATA, 3, 40, 0x5f, 16}, 0},
        {"an empty section", 0, {}, 0},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            parse_all(sim::gpu::edid_join(base_block(), {raw_displayid(c.payload, c.bytes)}));
            // The base block's detailed timing, then whatever the section
            // gave.
            EXPECT_EQ(probed().size(), 1 + c.modes);
            EXPECT_FALSE(connector.tiled);
        }
    });
}

// Random changes to the sample monitors' EDIDs, every block's checksum
// made right so that the parse goes deep.
TEST_F(EdidHostile, RandomlyChangedSampleEdids)
{
    const std::vector<std::vector<u8>> samples = {
        sim::gpu::sample_laptop_panel_edid(), sim::gpu::sample_hdmi_4k_monitor_edid(),
        sim::gpu::sample_dp_tiled_monitor_edid(0), sim::gpu::sample_vga_monitor_edid()};
    std::mt19937 rng(21);
    run_edid([&] {
        int parsed = 0;
        for (int round = 0; round < 1500; round++) {
            std::vector<u8> bytes = samples[static_cast<size_t>(round) % samples.size()];
            int changes = 1 + static_cast<int>(rng() % 12);
            for (int i = 0; i < changes; i++) {
                size_t at = rng() % bytes.size();
                if (at % 128 < 8 && at < 128)
                    continue;  // keep the header, or nothing past it is read
                bytes[at] = static_cast<u8>(rng());
            }
            bytes[EDID_EXTENSIONS] = static_cast<u8>(bytes.size() / 128 - 1);
            if (bytes.size() > 128 && (rng() % 4) == 0)
                bytes[128 + 2] = static_cast<u8>(rng());  // a CTA end or a DisplayID payload
            for (size_t b = 0; b < bytes.size(); b += 128)
                sim::gpu::edid_set_checksum(&bytes[b]);
            SCOPED_TRACE(round);
            parsed += parse_all(bytes) > 0;
            if (HasFailure())
                break;
        }
        EXPECT_GT(parsed, 1000);
    });
}

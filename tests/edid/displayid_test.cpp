// DisplayID: the walk over sections and data blocks with its length and
// checksum rules, type I timings, CTA data inside DisplayID, and the tile
// description with its shared tile groups.
#include "edid/edid_support.h"

#include "runtime/printk_file.h"

using namespace vmod;
using sim::gpu::vbt_timing;

namespace {

// Blanking is 160 pixels by 62 lines, so the totals are 2720 by 2942 and the clock alone picks the
// refresh rate: 480130 kHz gives 60 Hz, 400110 gives 50 and 240070 gives 30. The tests tell
// sections and blocks apart by that rate. The vertical sync polarity stays at its default, which
// the expected flags take as negative.
vbt_timing tile_timing(u32 clock_khz)
{
    return {.clock_khz = clock_khz, .hactive = 2560, .hblank = 160, .hsync_offset = 48, .hsync_width = 32,
            .vactive = 2880, .vblank = 62, .vsync_offset = 3, .vsync_width = 5, .hsync_positive = true};
}

// Entries are laid end to end in one data block with no separators, so a reader can find them only
// by their fixed size of 20 bytes.
std::vector<u8> timings_block(const std::vector<std::vector<u8>>& timings)
{
    std::vector<u8> payload;
    for (const auto& t : timings)
        payload.insert(payload.end(), t.begin(), t.end());
    return sim::gpu::displayid_data_block(DISPLAYID_TIMINGS_TYPE_1, 0, payload);
}

std::vector<u8> section(const std::vector<std::vector<u8>>& blocks)
{
    return sim::gpu::displayid_block(0x12, sim::gpu::displayid_standalone_display, blocks);
}

// The base block keeps its defaults and adds no modes of its own. Tests that expect an empty mode
// list depend on this.
std::vector<u8> edid_with(const std::vector<std::vector<u8>>& extensions)
{
    sim::gpu::edid_base b;
    return sim::gpu::edid_join(sim::gpu::edid_base_block(b), extensions);
}

// Changes bytes of an extension block and makes its EDID checksum right
// (the section's own checksum is left as it is).
std::vector<u8> changed_block(std::vector<u8> block, const std::vector<std::pair<size_t, u8>>& changes)
{
    // The block is a copy, so a caller can derive several damaged variants from one good block. An
    // offset outside the block throws instead of writing past its end.
    for (const auto& [at, value] : changes)
        block.at(at) = value;
    // This has to follow the changes. With a stale EDID checksum the extension could be refused as
    // a whole, and the test would no longer reach the DisplayID rule it is about.
    sim::gpu::edid_set_checksum(block.data());
    return block;
}

// The two halves of one monitor differ only in their column. The equal serial is what lets two
// connectors end up in the same tile group.
sim::gpu::displayid_tiles two_tiles(u8 column)
{
    sim::gpu::displayid_tiles t;
    t.across = 2;
    t.column = column;
    t.width = 2560;
    t.height = 2880;
    t.serial = 77;
    return t;
}

}  // namespace

using DisplayId = EdidTest;

// What the walk gives: timings of the sections it trusts, none of a bad
// one or of any after it.
TEST_F(DisplayId, WalkStopsAtTheFirstBadSection)
{
    // The true argument marks the timing as preferred, which shows up as the star after its name.
    const std::vector<u8> good = section({timings_block({sim::gpu::displayid_timing_1(tile_timing(480130), true)})});
    const std::vector<u8> other =
        section({timings_block({sim::gpu::displayid_timing_1(tile_timing(240070), false)})});
    // Byte 2 of an extension is the section's payload length; the payload starts at byte 5 and the
    // section checksum follows it. With 122 bytes that checksum would fall on byte 5 + 122 = 127,
    // the last of the 128-byte block, which is the EDID checksum's place. Raising a right checksum
    // by one makes the section sum to 1, the remainder in the message. Each bad section has a good
    // one before or after it, to show what survives.
    const struct {
        const char* what;
        std::vector<std::vector<u8>> extensions;
        std::vector<std::string> modes;
        const char* message;
    } cases[] = {
        {"two good sections", {good, other}, {"2560x2880@60*", "2560x2880@30"}, nullptr},
        {"a payload of 122 bytes", {changed_block(good, {{2, 122}}), other}, {}, nullptr},
        {"a checksum off by one",
         {changed_block(good, {{5 + good[2], static_cast<u8>(good[5 + good[2]] + 1)}}), other},
         {},
         "[drm] DisplayID checksum invalid, remainder is 1\n"},
        {"a bad section after a good one", {good, changed_block(other, {{2, 200}})}, {"2560x2880@60*"}, nullptr},
    };
    // Every case is parsed on the same connector, so an expected empty list also requires that the
    // modes of the case before are gone.
    run_edid([&] {
        zuv_log_set_level(7);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Without clearing, a message left by an earlier case could satisfy a later check.
            machine().debug_board().clear();
            parse(edid_with(c.extensions));
            EXPECT_EQ(probed_names(), c.modes);
            if (c.message) {
                // A case with no message makes no claim about the board's contents; it doesn't
                // check that nothing was printed.
                EXPECT_TRUE(board_has(c.message)) << board();
            }
        }
    });
}

// Data blocks are taken only when they lie wholly inside their section:
// one claiming more ends the section, and the walk goes on to the next.
TEST_F(DisplayId, DataBlockClaimingMoreThanItsSectionEndsThatSection)
{
    // Three blocks share the section, with the one of unknown tag between two timings. The 50 Hz
    // timing behind it must not appear, since its start can only be found through the middle
    // block's length.
    std::vector<u8> first = section({timings_block({sim::gpu::displayid_timing_1(tile_timing(480130), false)}),
                                      sim::gpu::displayid_data_block(0x7f, 0, {0, 0, 0}),
                                      timings_block({sim::gpu::displayid_timing_1(tile_timing(400110), false)})});
    // The middle block now claims 100 bytes.
    size_t middle = 5 + 3 + 20;
    // The middle block starts at 28: 5 bytes of section header, then 3 of block header and 20 of
    // timing. Its length is the third byte of its own header.
    u8 old_length = first[middle + 2];
    first[middle + 2] = 100;
    // The length grew from 3 to 100, so the checksum byte drops by 97, modulo 256, and the
    // section's sum stays the same. Otherwise the section would be rejected for its checksum and
    // the walk would stop before the second extension.
    first[5 + first[2]] = static_cast<u8>(first[5 + first[2]] + old_length - 100);
    sim::gpu::edid_set_checksum(first.data());
    std::vector<u8> second = section({timings_block({sim::gpu::displayid_timing_1(tile_timing(240070), false)})});
    std::vector<u8> bytes = edid_with({first, second});
    run_edid([&] {
        parse(bytes);
        EXPECT_EQ(probed_names(), (std::vector<std::string>{"2560x2880@60", "2560x2880@30"}));

        // The same bytes are now walked directly, because the mode names alone can't show whether
        // the iterator handed out the oversized block.
        drm_edid* edid = drm_edid_alloc(bytes.data(), bytes.size());
        drm_displayid_iter iter;
        drm_displayid_iter_begin(edid, &iter);
        std::vector<u8> tags;
        while (const u8* block = drm_displayid_iter_next(&iter)) {
            tags.push_back(block[0]);
            // Every block lies within its extension block.
            EXPECT_GE(block, edid->blocks[1].bytes);
            // A block takes 3 header bytes plus the length in its byte 2, so this is the address
            // just past its end.
            EXPECT_LE(block + 3 + block[2], edid->blocks[0].bytes + edid->size);
        }
        // The blocks handed out point into the EDID's own storage, so the walk is finished before
        // that is freed.
        drm_displayid_iter_end(&iter);
        EXPECT_EQ(tags, (std::vector<u8>{DISPLAYID_TIMINGS_TYPE_1, DISPLAYID_TIMINGS_TYPE_1}));
        drm_edid_free(edid);
    });
}

// Each entry is judged by itself, so an unusable timing leaves its neighbours alone, but a payload
// that isn't a whole number of entries costs the entire block.
TEST_F(DisplayId, TypeOneTimings)
{
    // With 160 pixels of blanking, the width of 65500 set next makes a total of 65660, above the
    // 65535 that 16 bits hold.
    vbt_timing huge = tile_timing(480130);
    huge.hactive = 65500;  // active plus blank leaves 16 bits
    vbt_timing hsync_past = tile_timing(480130);
    hsync_past.hsync_offset = 150;  // ends at 182 of a 160-pixel blank
    vbt_timing vsync_past = tile_timing(480130);
    vsync_past.vsync_width = 70;
    // Expected timings are running sums: 2560 + 48 = 2608 starts the horizontal sync, + 32 = 2640
    // ends it, and 2560 + 160 = 2720 is the total. Vertically this gives 2883, 2888 and 2942.
    const struct {
        const char* what;
        std::vector<std::vector<u8>> entries;
        size_t cut;  // bytes taken off the block's payload
        std::vector<timings> modes;
    } cases[] = {
        {"two timings",
         {sim::gpu::displayid_timing_1(tile_timing(480130), true),
          sim::gpu::displayid_timing_1(tile_timing(240070), false)},
         0,
         {{480130, 2560, 2608, 2640, 2720, 2880, 2883, 2888, 2942, DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC},
          {240070, 2560, 2608, 2640, 2720, 2880, 2883, 2888, 2942, DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC}}},
        {"a payload of 30 bytes",
         {sim::gpu::displayid_timing_1(tile_timing(480130), true),
          sim::gpu::displayid_timing_1(tile_timing(240070), false)},
         10,
         {}},
        {"a timing whose sums leave 16 bits beside one that fits",
         {sim::gpu::displayid_timing_1(huge, false), sim::gpu::displayid_timing_1(tile_timing(240070), false)},
         0,
         {{240070, 2560, 2608, 2640, 2720, 2880, 2883, 2888, 2942, DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC}}},
        {"syncs that end past the total make no mode",
         {sim::gpu::displayid_timing_1(hsync_past, false), sim::gpu::displayid_timing_1(vsync_past, false),
          sim::gpu::displayid_timing_1(tile_timing(240070), false)},
         0,
         {{240070, 2560, 2608, 2640, 2720, 2880, 2883, 2888, 2942, DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC}}},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Cutting 10 of 40 payload bytes leaves one whole entry and half of another. The
            // length byte is rewritten to 30 to match, so the block still fits its section and
            // only the entry-size rule can reject it.
            std::vector<u8> block = timings_block(c.entries);
            block.resize(block.size() - c.cut);
            block[2] = static_cast<u8>(block.size() - 3);
            parse(edid_with({section({block})}));
            std::vector<timings> got;
            for (drm_kms_mode* m : probed())
                got.push_back(timings_of(m));
            // Comparing whole lists also catches an extra mode, such as the intact first entry of
            // the cut block.
            EXPECT_EQ(got, c.modes);
        }
    });
}

// Without a CEA extension, a CTA block inside DisplayID gives the CEA
// formats.
TEST_F(DisplayId, CtaDataInsideDisplayIdGivesVideoFormats)
{
    // The payload is a CTA video block with codes 16 and 19, which are 1920x1080 at 60 Hz and
    // 1280x720 at 50 Hz.
    std::vector<u8> cta_payload = sim::gpu::cta_data_block(2, {16, 19});
    run_edid([&] {
        parse(edid_with({section({sim::gpu::displayid_data_block(DISPLAYID_CTA_DATA, 3, cta_payload)})}));
        EXPECT_EQ(probed_names(), (std::vector<std::string>{"1920x1080@60", "1280x720@50", "1920x1080@60"}));
        // The CEA modes need revision 3 of the block.
        parse(edid_with({section({sim::gpu::displayid_data_block(DISPLAYID_CTA_DATA, 0, cta_payload)})}));
        // The payload is unchanged and only the revision differs, so the revision alone decides.
        // Zero modes also means the three from the first parse were dropped.
        EXPECT_EQ(probed().size(), 0u);
    });
}

TEST_F(DisplayId, TileDescriptionAndSharedGroups)
{
    drm_kms_connector right = {};
    char right_name[] = "DP-2";
    right.name = right_name;
    auto tile_edid = [](sim::gpu::displayid_tiles t) { return edid_with({section({sim::gpu::displayid_tiled_topology(t)})}); };
    // The EDID is freed before any check runs, so whatever the connector keeps about its tile must
    // not depend on it.
    auto update = [](drm_kms_connector* c, const std::vector<u8>& bytes) {
        drm_edid* edid = drm_edid_alloc(bytes.data(), bytes.size());
        drm_connector_update_tile_info(c, edid);
        drm_edid_free(edid);
    };
    run_edid([&] {
        right.dev = &dev;
        update(&connector, tile_edid(two_tiles(0)));
        update(&right, tile_edid(two_tiles(1)));
        for (drm_kms_connector* c : {&connector, &right}) {
            EXPECT_TRUE(c->tiled);
            EXPECT_TRUE(c->tile_single_monitor);
            EXPECT_EQ(c->tiles_across, 2);
            EXPECT_EQ(c->tiles_down, 1);
            EXPECT_EQ(c->tile_row, 0);
            EXPECT_EQ(c->tile_width, 2560);
            EXPECT_EQ(c->tile_height, 2880);
        }
        EXPECT_EQ(connector.tile_column, 0);
        EXPECT_EQ(right.tile_column, 1);
        ASSERT_NE(connector.tile_group, nullptr);
        EXPECT_EQ(connector.tile_group, right.tile_group);
        drm_kms_tile_group* group = connector.tile_group;
        // One reference belongs to each connector. The test takes none itself, so the pointer may
        // be read only while a connector still holds the group.
        EXPECT_EQ(kref_read(&group->refcount), 2u);

        // The same EDID again keeps the one reference.
        update(&right, tile_edid(two_tiles(1)));
        EXPECT_EQ(kref_read(&group->refcount), 2u);

        // A monitor that differs in the last byte of its identifier is
        // another group.
        sim::gpu::displayid_tiles other = two_tiles(1);
        // Adding 1 << 24 changes just the top byte of the serial, so a comparison that stopped
        // short of it would wrongly keep the old group.
        other.serial = 77 + (1u << 24);
        update(&right, tile_edid(other));
        // The first connector still holds the old group, so its address can't have been reused and
        // comparing pointers is meaningful.
        EXPECT_NE(right.tile_group, group);
        EXPECT_EQ(kref_read(&group->refcount), 1u);

        // No tiled block: no tile, and the group is let go.
        update(&right, edid_with({}));
        EXPECT_FALSE(right.tiled);
        EXPECT_EQ(right.tile_group, nullptr);

        // A block too short for a tile says so and gives none.
        zuv_log_set_level(7);
        zuv515_debug = DRM_DBG_CAT_KMS;
        // The payload is cut to 21 bytes and the length byte agrees, so the walk still yields the
        // block and the refusal comes from the tile code's own size check.
        std::vector<u8> block = sim::gpu::displayid_tiled_topology(two_tiles(0));
        block.resize(3 + 21);
        block[2] = 21;
        update(&connector, edid_with({section({block})}));
        // The debug mask is global and would otherwise stay on for later tests.
        zuv515_debug = 0;
        EXPECT_FALSE(connector.tiled);
        EXPECT_EQ(connector.tile_group, nullptr);
        EXPECT_TRUE(board_has("[CONNECTOR:0:HDMI-A-1] Unexpected tiled block size 21\n")) << board();
    });
}

// Counts and locations above 15 reach into the high bits.
TEST_F(DisplayId, TileCountsAndLocationsUseTheirHighBits)
{
    run_edid([&] {
        // In the first pair only the vertical values pass 15, so high bits credited to the wrong
        // direction would show. In the second, a column of 33 cut to four bits would read as 1,
        // and so would the row of 17.
        for (auto [across, column] : {std::pair{2, 1}, std::pair{40, 33}}) {
            sim::gpu::displayid_tiles t = two_tiles(0);
            t.across = static_cast<u8>(across);
            t.down = 20;
            t.column = static_cast<u8>(column);
            t.row = 17;
            // The flag is set opposite to the default that the previous test sees as true, so it
            // has to come from the block.
            t.single_monitor = false;
            std::vector<u8> bytes = edid_with({section({sim::gpu::displayid_tiled_topology(t)})});
            drm_edid* edid = drm_edid_alloc(bytes.data(), bytes.size());
            drm_connector_update_tile_info(&connector, edid);
            drm_edid_free(edid);
            EXPECT_EQ(connector.tiles_across, across);
            EXPECT_EQ(connector.tiles_down, 20);
            EXPECT_EQ(connector.tile_column, column);
            EXPECT_EQ(connector.tile_row, 17);
            EXPECT_FALSE(connector.tile_single_monitor);
        }
    });
}

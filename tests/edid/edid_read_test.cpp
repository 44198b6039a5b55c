// Reading EDID: over the simulated two-wire bus through the bit-banging
// adapter (the segment pointer, header repair, a bad extension dropped, an
// all-zero sink, an address nobody answers), and the retry and repair
// rules through a scripted block reader.
#include "edid/edid_support.h"

#include "tests/i2c/i2c_fixture.h"

#include "runtime/printk_file.h"

#include <drm/drm_device.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>

#include <algorithm>
#include <cstring>
#include <map>

using namespace vmod;

namespace {

std::vector<u8> block_of(const std::vector<u8>& edid, size_t index)
{
    return {edid.begin() + static_cast<long>(index * 128), edid.begin() + static_cast<long>((index + 1) * 128)};
}

// A video timing extension block with one detailed timing.
std::vector<u8> vtb_block()
{
    std::vector<u8> b(128);
    b[0] = VTB_EXT;
    b[1] = 1;
    b[2] = 1;
    sim::gpu::edid_descriptor d = sim::gpu::edid_detailed(
        {.clock_khz = 65000, .hactive = 1024, .hblank = 320, .hsync_offset = 24, .hsync_width = 136, .vactive = 768,
         .vblank = 38, .vsync_offset = 3, .vsync_width = 6});
    std::copy(d.begin(), d.end(), b.begin() + 5);
    sim::gpu::edid_set_checksum(b.data());
    return b;
}

// A base block and n extensions: a CTA block, a video timing block and a
// DisplayID section, in turn.
std::vector<u8> edid_with_extensions(size_t n)
{
    std::vector<u8> hdmi = sim::gpu::sample_hdmi_4k_monitor_edid();
    std::vector<u8> tiled = sim::gpu::sample_dp_tiled_monitor_edid(0);
    std::vector<std::vector<u8>> ext;
    for (size_t i = 0; i < n; i++)
        ext.push_back(i % 3 == 0 ? block_of(hdmi, 1) : i % 3 == 1 ? vtb_block() : block_of(tiled, 1));
    return sim::gpu::edid_join(block_of(hdmi, 0), ext);
}

void forget_reads(drm_kms_connector* connector)
{
    connector->edid_damaged = false;
    connector->empty_edid_reads = 0;
    connector->bad_edid_reports = 0;
}

std::vector<u8> bytes_of(const drm_edid* edid)
{
    const u8* p = edid->blocks[0].bytes;
    return {p, p + edid->size};
}

// Reads over a simulated E-DDC bus through the bit-banging adapter.
class EdidOverDdc : public BitBangTest {
protected:
    void SetUp() override
    {
        BitBangTest::SetUp();
        connector.name = name_;
        // Tile groups of tiled monitors live in the device's tile map.
        mutex_setup(&tile_dev.mode_config.idr_mutex, "idr_mutex", nullptr);
        tile_dev.mode_config.tile_idr = idr_map_initial(1);
        connector.dev = &tile_dev;
    }

    drm_edid* fetch()
    {
        start();
        return drm_edid_fetch_for_connector(&connector, &master.adap);
    }

    drm_dev tile_dev = {};
    drm_kms_connector connector = {};
    char name_[8] = "DP-1";
};

// Serves each block from a list of images, one per read (the last one
// repeats), and counts the reads.
struct scripted_sink {
    std::map<u32, std::vector<std::vector<u8>>> images;
    std::map<u32, int> reads;
    u32 failing_block = ~0u;

    static int read(void* context, u8* buf, u32 block, usize len)
    {
        auto* sink = static_cast<scripted_sink*>(context);
        if (block == sink->failing_block)
            return -1;
        const auto& list = sink->images.at(block);
        int n = sink->reads[block]++;
        const auto& image = list[std::min<size_t>(static_cast<size_t>(n), list.size() - 1)];
        std::memcpy(buf, image.data(), len);
        return 0;
    }

    // Every block of an EDID, read back the same every time.
    static scripted_sink of(const std::vector<u8>& edid)
    {
        scripted_sink sink;
        for (size_t b = 0; b < edid.size() / 128; b++)
            sink.images[static_cast<u32>(b)] = {block_of(edid, b)};
        return sink;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Over the simulated bus.

TEST_F(EdidOverDdc, FourBlocksComeBackWholeThroughTheSegmentPointer)
{
    sim::ddc_eeprom eeprom;
    std::vector<u8> bytes = edid_with_extensions(3);
    eeprom.set_edid(bytes);
    bus.attach(eeprom);
    run_i2c([&] {
        drm_edid* edid = fetch();
        ASSERT_NE(edid, nullptr);
        EXPECT_EQ(bytes_of(edid), bytes);
        EXPECT_TRUE(drm_edid_check_all(edid));
        EXPECT_FALSE(connector.edid_damaged);
        drm_edid_free(edid);
        // Blocks 2 and 3 go through segment 1; blocks 0 and 1 leave the
        // segment pointer alone.
        const std::string& text = monitor.text();
        EXPECT_NE(text.find("S 60+ 01+ Sr A0+ 00+ Sr A1+ "), std::string::npos) << text;
        EXPECT_NE(text.find("S 60+ 01+ Sr A0+ 80+ Sr A1+ "), std::string::npos) << text;
        size_t segment_writes = 0;
        for (size_t at = 0; (at = text.find("S 60+", at)) != std::string::npos; at++)
            segment_writes++;
        EXPECT_EQ(segment_writes, 2u);
    });
    // The probe's byte and the four blocks, each read once.
    EXPECT_EQ(eeprom.bytes_read(), 1u + 4 * 128);
}

TEST_F(EdidOverDdc, OneWrongHeaderByteIsRepairedAndMarksTheEdidDamaged)
{
    sim::ddc_eeprom eeprom;
    std::vector<u8> good = sim::gpu::sample_vga_monitor_edid();
    eeprom.set_edid(with_bytes(good, {{7, 0x40}}, false));
    bus.attach(eeprom);
    run_i2c([&] {
        zuv_log_set_level(7);
        zuv515_debug = DRM_DBG_CAT_CORE;
        drm_edid* edid = fetch();
        zuv515_debug = 0;
        ASSERT_NE(edid, nullptr);
        EXPECT_EQ(bytes_of(edid), good);
        EXPECT_TRUE(connector.edid_damaged);
        EXPECT_TRUE(board_has("Fixing EDID header, your hardware may be failing\n")) << board();
        drm_edid_free(edid);
    });
    EXPECT_EQ(eeprom.bytes_read(), 1u + 128);
}

TEST_F(EdidOverDdc, ExtensionThatStaysBadIsDroppedWithCountAndChecksumFixed)
{
    sim::ddc_eeprom eeprom;
    std::vector<u8> bytes = edid_with_extensions(3);
    std::vector<u8> served = with_bytes(bytes, {{2 * 128 + 127, static_cast<u8>(bytes[2 * 128 + 127] + 1)}}, false);
    eeprom.set_edid(served);
    bus.attach(eeprom);
    run_i2c([&] {
        drm_edid* edid = fetch();
        ASSERT_NE(edid, nullptr);
        ASSERT_EQ(edid->size, 3u * 128);
        EXPECT_TRUE(drm_edid_check_all(edid));
        EXPECT_EQ(edid->blocks[0].bytes[EDID_EXTENSIONS], 2);
        // The CTA block and the DisplayID section stay, in order.
        EXPECT_EQ(bytes_of(edid).back(), bytes.back());
        EXPECT_EQ(edid->blocks[1].bytes[0], CEA_EXT);
        EXPECT_EQ(edid->blocks[2].bytes[0], DISPLAYID_EXT);
        EXPECT_EQ(connector.bad_edid_reports, 1);
        drm_edid_free(edid);
    });
    // The bad block read four times, the others once, and the probe.
    EXPECT_EQ(eeprom.bytes_read(), 1u + 3 * 128 + 4 * 128);
}

TEST_F(EdidOverDdc, SinkAnsweringZerosIsGivenUpAfterOneRead)
{
    sim::ddc_eeprom eeprom;
    eeprom.set_edid(std::vector<u8>(128));
    bus.attach(eeprom);
    run_i2c([&] {
        EXPECT_EQ(fetch(), nullptr);
        EXPECT_EQ(connector.empty_edid_reads, 1);
        EXPECT_EQ(connector.bad_edid_reports, 1);
    });
    EXPECT_EQ(eeprom.bytes_read(), 1u + 128);
}

// Without a probe (a forced connector) the read meets the silent address:
// the adapter's retries, then no more transfers.
TEST_F(EdidOverDdc, UnansweredAddressStopsTheReadAtOnce)
{
    sim::i2c_refusing_device nobody(DDC_EDID_ADDR);
    bus.attach(nobody);
    run_i2c([&] {
        zuv_log_set_level(7);
        zuv515_debug = DRM_DBG_CAT_KMS;
        EXPECT_EQ(fetch(), nullptr);
        EXPECT_EQ(nobody.address_attempts(), 4u);  // the probe: one transfer

        connector.force = DRM_FORCE_ON;
        EXPECT_EQ(drm_edid_fetch_for_connector(&connector, &master.adap), nullptr);
        EXPECT_EQ(nobody.address_attempts(), 8u);
        EXPECT_TRUE(board_has("drm: skipping non-existent adapter bit-bang test bus\n")) << board();
        zuv515_debug = 0;

        connector.force = DRM_FORCE_OFF;
        EXPECT_EQ(drm_edid_fetch_for_connector(&connector, &master.adap), nullptr);
        EXPECT_EQ(nobody.address_attempts(), 8u);
    });
}

// The PCI-only fetch reads for a device on the PCI bus; any other device
// gets one warning and no EDID, without a transfer.
TEST_F(EdidOverDdc, PciOnlyFetchRefusesOtherDevices)
{
    sim::ddc_eeprom eeprom;
    eeprom.set_edid(sim::gpu::sample_laptop_panel_edid());
    bus.attach(eeprom);
    run_i2c([&] {
        start();
        zuv_device parent = {};
        device_init_record(&parent);
        ASSERT_EQ(device_name_set(&parent, "%s", "simple-framebuffer.0"), 0);
        drm_dev drm = {};
        drm.dev = &parent;
        connector.dev = &drm;

        parent.bus = &platform_bus_type;
        const std::string traffic = monitor.text();
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(drm_edid_fetch_checked_pci(&connector, &master.adap), nullptr);
        const std::string log = board();
        const std::string warning = "WARNING: at drivers/gpu/drm/drm_edid:2090";
        ASSERT_NE(log.find(warning), std::string::npos) << log;
        EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "warned once only\n" << log;
        EXPECT_TRUE(board_has("drm_WARN_ON_ONCE(!((dev->dev)->bus == &pci_bus_type))")) << log;
        EXPECT_EQ(monitor.text(), traffic);

        parent.bus = &pci_bus_type;
        drm_edid* edid = drm_edid_fetch_checked_pci(&connector, &master.adap);
        ASSERT_NE(edid, nullptr);
        EXPECT_EQ(bytes_of(edid), sim::gpu::sample_laptop_panel_edid());
        drm_edid_free(edid);
        kfree(parent.kobj.name);
    });
}

// The EDID property update takes the tile description from the EDID read.
TEST_F(EdidOverDdc, FetchedEdidGivesTheConnectorItsTile)
{
    sim::ddc_eeprom eeprom;
    eeprom.set_edid(sim::gpu::sample_dp_tiled_monitor_edid(1));
    bus.attach(eeprom);
    run_i2c([&] {
        drm_edid* edid = fetch();
        ASSERT_NE(edid, nullptr);
        EXPECT_TRUE(connector.tiled);
        EXPECT_EQ(connector.tile_column, 1);
        drm_edid_free(edid);
        drm_connector_update_tile_info(&connector, nullptr);
        EXPECT_EQ(connector.tile_group, nullptr);
    });
}

// ---------------------------------------------------------------------------
// Retry and repair rules.

using EdidRead = EdidTest;

// Header bytes right out of eight: 6 and more are repaired in the copy, 5
// are refused after four reads.
TEST_F(EdidRead, HeaderIsRepairedFromSixRightBytes)
{
    const std::vector<u8> good = sim::gpu::sample_laptop_panel_edid();
    const struct {
        int wrong;
        bool read;
        bool damaged;
        int reads;
    } cases[] = {
        {0, true, false, 1},
        {1, true, true, 1},
        {2, true, true, 1},
        {3, false, true, 4},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.wrong);
            std::vector<u8> served = good;
            for (int i = 0; i < c.wrong; i++)
                served[1 + static_cast<size_t>(i)] = 0x7f;
            scripted_sink sink = scripted_sink::of(served);
            forget_reads(&connector);
            drm_edid* edid = drm_edid_read_blocks(&connector, scripted_sink::read, &sink);
            EXPECT_EQ(edid != nullptr, c.read);
            EXPECT_EQ(connector.edid_damaged, c.damaged);
            EXPECT_EQ(sink.reads[0], c.reads);
            if (edid) {
                EXPECT_EQ(bytes_of(edid), good);
            }
            EXPECT_EQ(connector.bad_edid_reports, c.read ? 0 : 1);
            drm_edid_free(edid);
        }
    });
}

// A threshold outside 0..8 goes back to 6 at the next check.
TEST_F(EdidRead, RepairThresholdOutsideItsRangeGoesBackToSix)
{
    std::vector<u8> served = with_bytes(sim::gpu::sample_laptop_panel_edid(), {{1, 0}, {2, 0}}, false);
    run_edid([&] {
        for (int threshold : {8, 9, -1, 6, 7}) {
            SCOPED_TRACE(threshold);
            drm_edid_repair_threshold = threshold;
            drm_edid_block block;
            std::memcpy(block.bytes, served.data(), 128);
            bool ok = drm_edid_check_block(&block, 0, false, nullptr);
            EXPECT_EQ(ok, threshold != 8 && threshold != 7);
            EXPECT_EQ(drm_edid_repair_threshold, threshold == 9 || threshold == -1 ? 6 : threshold);
        }
        drm_edid_repair_threshold = 6;
    });
}

// A base block with a repairable header but a wrong checksum is refused
// after four reads; the block is repaired all the same, so the report keeps
// the right checksum of the repaired block and shows its header whole.
TEST_F(EdidRead, RefusedBaseBlockIsReportedWithItsHeaderRepaired)
{
    const std::vector<u8> good = sim::gpu::sample_laptop_panel_edid();
    ASSERT_EQ(good.size(), 128u);
    const std::vector<u8> served = with_bytes(good, {{1, 0x7f}, {127, static_cast<u8>(good[127] ^ 0x01)}}, false);
    run_edid([&] {
        zuv_log_set_level(7);
        scripted_sink sink = scripted_sink::of(served);
        forget_reads(&connector);
        zuv515_debug = DRM_DBG_CAT_KMS;
        EXPECT_EQ(drm_edid_read_blocks(&connector, scripted_sink::read, &sink), nullptr);
        zuv515_debug = 0;
        EXPECT_EQ(sink.reads[0], 4);
        EXPECT_TRUE(connector.edid_damaged);
        EXPECT_EQ(connector.bad_edid_reports, 1);
        EXPECT_EQ(connector.last_block_checksum, good[127]);
        EXPECT_TRUE(board_has("\t[00] BAD  00 ff ff ff ff ff ff 00")) << board();

        drm_edid_block block;
        std::memcpy(block.bytes, served.data(), 128);
        EXPECT_FALSE(drm_edid_check_block(&block, 0, false, nullptr));
        EXPECT_EQ(std::vector<u8>(block.bytes, block.bytes + 8), std::vector<u8>(good.begin(), good.begin() + 8));
    });
}

// A base block with a wrong first byte is checked as the block it becomes
// once repaired: its tag is 0, so a stale checksum is no CTA block's and
// the version counts.
TEST_F(EdidRead, RepairedBaseBlockIsCheckedAsRepaired)
{
    const std::vector<u8> good = sim::gpu::sample_laptop_panel_edid();
    ASSERT_EQ(good[EDID_VERSION], 1);
    const struct {
        const char* what;
        std::vector<u8> bytes;
        bool ok;
    } cases[] = {
        {"a CTA tag in place of the first header byte", with_bytes(good, {{0, CEA_EXT}}, false), true},
        {"and a wrong checksum", with_bytes(good, {{0, CEA_EXT}, {127, static_cast<u8>(good[127] ^ 0x01)}}, false),
         false},
        {"and version 2 with its checksum right",
         with_bytes(good, {{0, CEA_EXT}, {EDID_VERSION, 2}, {127, static_cast<u8>(good[127] - 1)}}, false), false},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            drm_edid_block block;
            std::memcpy(block.bytes, c.bytes.data(), 128);
            EXPECT_EQ(drm_edid_check_block(&block, 0, false, nullptr), c.ok);
            EXPECT_EQ(block.bytes[0], 0);
        }
    });
}

// The damaged flag: a base block's check always sets or clears it, an
// extension's only sets it on a wrong checksum.
TEST_F(EdidRead, DamagedFlagIsClearedOnlyByTheBaseBlock)
{
    const std::vector<u8> two = edid_with_extensions(2);  // CTA, VTB
    const std::vector<u8> vtb = block_of(two, 2);
    std::vector<u8> bad_vtb = vtb;
    bad_vtb[127] ^= 0x01;
    const struct {
        const char* what;
        std::vector<u8> bytes;
        int number;
        bool before;
        bool ok;
        bool after;
    } cases[] = {
        {"a sound extension leaves it set", vtb, 2, true, true, true},
        {"a sound extension leaves it clear", vtb, 2, false, true, false},
        {"an extension with a wrong checksum sets it", bad_vtb, 2, false, false, true},
        {"a sound base block clears it", block_of(two, 0), 0, true, true, false},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            drm_edid_block block;
            std::memcpy(block.bytes, c.bytes.data(), 128);
            bool damaged = c.before;
            EXPECT_EQ(drm_edid_check_block(&block, c.number, false, &damaged), c.ok);
            EXPECT_EQ(damaged, c.after);
        }
    });
}

TEST_F(EdidRead, ExtensionsAreRetriedKeptOrDropped)
{
    const std::vector<u8> three = edid_with_extensions(3);  // CTA, VTB, DisplayID
    auto broken = [](std::vector<u8> block) {
        block[127] ^= 0x01;
        return block;
    };
    struct extension_case {
        const char* what;
        u32 block;             // the block served broken
        int broken_reads;      // reads served broken before a good one (99: always)
        int reads;             // reads of that block
        std::vector<u8> kept;  // tags of the extensions in the result
    };
    const extension_case cases[] = {
        {"a CTA block with a stale checksum is kept", 1, 99, 1, {CEA_EXT, VTB_EXT, DISPLAYID_EXT}},
        {"a video timing block that stays bad is dropped", 2, 99, 4, {CEA_EXT, DISPLAYID_EXT}},
        {"one bad read is read again", 2, 1, 2, {CEA_EXT, VTB_EXT, DISPLAYID_EXT}},
        {"a DisplayID block that stays bad is dropped", 3, 99, 4, {CEA_EXT, VTB_EXT}},
    };
    run_edid([&] {
        for (const extension_case& c : cases) {
            SCOPED_TRACE(c.what);
            scripted_sink sink = scripted_sink::of(three);
            std::vector<u8> bad = broken(block_of(three, c.block));
            sink.images[c.block] = {};
            for (int i = 0; i < std::min(c.broken_reads, 4); i++)
                sink.images[c.block].push_back(bad);
            if (c.broken_reads < 4)
                sink.images[c.block].push_back(block_of(three, c.block));
            forget_reads(&connector);
            drm_edid* edid = drm_edid_read_blocks(&connector, scripted_sink::read, &sink);
            ASSERT_NE(edid, nullptr);
            EXPECT_EQ(sink.reads[c.block], c.reads);
            std::vector<u8> tags;
            for (u32 b = 1; b < drm_edid_block_count(edid); b++)
                tags.push_back(edid->blocks[b].bytes[0]);
            EXPECT_EQ(tags, c.kept);
            EXPECT_EQ(edid->blocks[0].bytes[EDID_EXTENSIONS], c.kept.size());
            EXPECT_TRUE(drm_edid_check_all(edid));
            EXPECT_EQ(connector.bad_edid_reports, c.kept.size() == 3 ? 0 : 1);
            drm_edid_free(edid);
        }
    });
}

// A failed read gives no EDID at all, whatever was read before it.
TEST_F(EdidRead, ReadFailureGivesNothing)
{
    const std::vector<u8> two = edid_with_extensions(2);
    run_edid([&] {
        for (u32 failing : {0u, 1u, 2u}) {
            SCOPED_TRACE(failing);
            scripted_sink sink = scripted_sink::of(two);
            sink.failing_block = failing;
            forget_reads(&connector);
            EXPECT_EQ(drm_edid_read_blocks(&connector, scripted_sink::read, &sink), nullptr);
            EXPECT_EQ(connector.bad_edid_reports, 0);
        }
    });
}

TEST_F(EdidRead, BaseBlockThatIsNoVersionOneIsRefused)
{
    std::vector<u8> v2 = with_bytes(sim::gpu::sample_laptop_panel_edid(), {{EDID_VERSION, 2}});
    run_edid([&] {
        zuv_log_set_level(7);
        scripted_sink sink = scripted_sink::of(v2);
        EXPECT_EQ(drm_edid_read_blocks(&connector, scripted_sink::read, &sink), nullptr);
        EXPECT_EQ(sink.reads[0], 4);
        drm_edid* edid = drm_edid_alloc(v2.data(), v2.size());
        EXPECT_FALSE(drm_edid_check_all(edid));
        drm_edid_free(edid);
        EXPECT_TRUE(board_has("[drm] EDID has major version 2, instead of 1\n")) << board();
    });
}

// The report: the right checksum of the last block is kept, the blocks are
// dumped when mode-setting debug is on, and only the first report is
// printed without it.
TEST_F(EdidRead, BadEdidReportDumpsEachBlockWithItsState)
{
    std::vector<u8> bytes = edid_with_extensions(2);
    u8 right = bytes[2 * 128 + 127];
    bytes[2 * 128 + 127] ^= 0x10;
    std::fill(bytes.begin() + 128, bytes.begin() + 256, 0);
    std::vector<drm_edid_block> blocks(3);
    std::memcpy(blocks.data(), bytes.data(), bytes.size());
    run_edid([&] {
        zuv_log_set_level(7);
        zuv515_debug = DRM_DBG_CAT_KMS;
        drm_edid_report_bad(&connector, blocks.data(), 3);
        zuv515_debug = 0;
        EXPECT_EQ(connector.last_block_checksum, right);
        EXPECT_EQ(connector.bad_edid_reports, 1);
        EXPECT_TRUE(board_has("HDMI-A-1: EDID is invalid:\n")) << board();
        EXPECT_TRUE(board_has("\t[00] GOOD 00 ff ff ff ff ff ff 00")) << board();
        EXPECT_TRUE(board_has("\t[01] ZERO 00 00 00 00")) << board();
        EXPECT_TRUE(board_has("\t[02] BAD  10 01")) << board();

        machine().debug_board().clear();
        drm_edid_report_bad(&connector, blocks.data(), 3);
        EXPECT_EQ(connector.bad_edid_reports, 2);
        EXPECT_EQ(board(), "");
    });
}

TEST_F(EdidRead, CopiesAndComparisonGoByTheWholeLength)
{
    std::vector<u8> one = sim::gpu::sample_laptop_panel_edid();
    std::vector<u8> two = edid_with_extensions(1);
    run_edid([&] {
        drm_edid* a = drm_edid_alloc(two.data(), two.size());
        drm_edid* b = drm_edid_clone(a);
        drm_edid* c = drm_edid_alloc(one.data(), one.size());
        drm_edid* d = drm_edid_alloc(two.data(), 128);  // the same base block alone
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b, a);
        EXPECT_TRUE(drm_edid_same(a, b));
        EXPECT_FALSE(drm_edid_same(a, c));
        EXPECT_FALSE(drm_edid_same(a, d));
        EXPECT_FALSE(drm_edid_same(a, nullptr));
        EXPECT_TRUE(drm_edid_same(nullptr, nullptr));
        EXPECT_EQ(drm_edid_clone(nullptr), nullptr);
        // Only whole blocks, 1 to 256 of them.
        EXPECT_EQ(drm_edid_alloc(two.data(), 0), nullptr);
        EXPECT_EQ(drm_edid_alloc(two.data(), 200), nullptr);
        std::vector<u8> big(257 * 128);
        EXPECT_EQ(drm_edid_alloc(big.data(), big.size()), nullptr);

        u32 index = 0;
        EXPECT_EQ(drm_edid_find_extension(a, CEA_EXT, &index), a->blocks[1].bytes);
        EXPECT_EQ(index, 1u);
        index = 2;
        EXPECT_EQ(drm_edid_find_extension(a, CEA_EXT, &index), nullptr);
        for (drm_edid* e : {a, b, c, d})
            drm_edid_free(e);
    });
}

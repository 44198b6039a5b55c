// Monitors' and panels' EDIDs, written from VESA E-EDID 1.4, CTA-861 and
// DisplayID 1.3: a monitor's EDID generated from its native timing, the
// pieces to write any other (base block, descriptors, CTA-861 and DisplayID
// extensions), and a few sample monitors of different kinds.
#pragma once

#include "vbt.h"

#include <array>
#include <string>
#include <vector>

namespace sim::gpu {

struct edid_desc {
    std::string name = "QSIM";     // up to 13 characters
    std::string vendor = "QSM";    // three capital letters
    u16 product = 1;
    bool digital = true;
    vbt_timing timing;
};

// An EDID 1.4 base block: the timing as the preferred detailed timing, the
// monitor name and range limits around the timing.
std::vector<u8> build_edid(const edid_desc& d);

// ---------------------------------------------------------------------------
// Writing any EDID.

using edid_descriptor = std::array<u8, 18>;

// What a base block holds; the rest of it is fixed (header, sRGB colour,
// week and year).
struct edid_base {
    std::string vendor = "QSM";
    u16 product = 1;
    u8 revision = 4;               // EDID 1.revision
    u8 input = 0xa5;               // byte 20: digital, 8 bits per colour, DisplayPort
    u8 width_cm = 0, height_cm = 0;
    u8 features = 0x06;            // byte 24: RGB, preferred timing mode
    std::array<u8, 3> established = {};                // bytes 35-37
    std::vector<std::array<u8, 2>> standard;           // up to 8; the rest unused
    std::vector<edid_descriptor> descriptors;          // up to 4; the rest dummies
};

// A timing from its porches: front porch, sync and back porch on each side.
vbt_timing edid_timing(u32 clock_khz, u16 hactive, u16 hfront, u16 hsync, u16 hback, u16 vactive, u16 vfront,
                       u16 vsync, u16 vback, bool hpos = true, bool vpos = true, u16 width_mm = 0,
                       u16 height_mm = 0);
edid_descriptor edid_detailed(const vbt_timing& t, bool interlaced = false);
// A display descriptor with its tag and up to 13 data bytes from byte 5.
edid_descriptor edid_display_descriptor(u8 tag, const std::vector<u8>& data);
edid_descriptor edid_name_descriptor(const std::string& name);
// Range limits: vertical Hz, horizontal kHz, maximum clock in 10 MHz and
// the timing-support byte with what follows it (bytes 10-17).
edid_descriptor edid_range_descriptor(u8 vmin, u8 vmax, u8 hmin, u8 hmax, u8 max_clock_10mhz, u8 support = 0x01,
                                      const std::vector<u8>& support_data = {});

// The base block with its checksum; the extension count is set by
// edid_join.
std::vector<u8> edid_base_block(const edid_base& b);

// A CTA-861 data block: tag and payload length, then the payload.
std::vector<u8> cta_data_block(u8 tag, const std::vector<u8>& payload);
std::vector<u8> cta_extended_block(u8 extended_tag, const std::vector<u8>& payload);

struct cta_extension {
    u8 revision = 3;
    u8 flags = 0;  // byte 3: underscan, audio, YCbCr 4:4:4 and 4:2:2, native DTD count
    std::vector<std::vector<u8>> data_blocks;
    std::vector<edid_descriptor> detailed;
};
std::vector<u8> cta_block(const cta_extension& c);

// A DisplayID data block: tag, revision, payload length, payload.
std::vector<u8> displayid_data_block(u8 tag, u8 revision, const std::vector<u8>& payload);
// A type I detailed timing (20 bytes).
std::vector<u8> displayid_timing_1(const vbt_timing& t, bool preferred);

struct displayid_tiles {
    bool single_monitor = true;
    u8 across = 1, down = 1;      // tiles
    u8 column = 0, row = 0;       // this tile
    u16 width = 0, height = 0;    // of a tile
    std::string vendor = "QSM";
    u16 product = 1;
    u32 serial = 0;
};
std::vector<u8> displayid_tiled_topology(const displayid_tiles& t);

// The product identification: vendor, product code and serial.
std::vector<u8> displayid_product_id(const std::string& vendor, u16 product, u32 serial);

inline constexpr u8 displayid_standalone_display = 3;

// A DisplayID section in an extension block.
std::vector<u8> displayid_block(u8 version, u8 product_type, const std::vector<std::vector<u8>>& data_blocks);

// The base block and its extensions as one EDID: the extension count and
// every block's checksum set.
std::vector<u8> edid_join(std::vector<u8> base, const std::vector<std::vector<u8>>& extensions);
// Sets a 128-byte block's checksum.
void edid_set_checksum(u8* block);

// ---------------------------------------------------------------------------
// Sample monitors.

// A laptop's eDP panel: EDID 1.4, 1920x1080 at 60 Hz and a 48 Hz timing.
std::vector<u8> sample_laptop_panel_edid();
// A 4K HDMI television-style monitor: EDID 1.3 with established and
// standard timings and a CTA-861 extension with video, audio, HDMI and
// HDMI Forum blocks and 4:2:0 formats.
std::vector<u8> sample_hdmi_4k_monitor_edid();
// One tile (0 left, 1 right) of a 5K DisplayPort monitor driven as two
// 2560x2880 tiles: EDID 1.4 with a DisplayID extension that carries the
// tile's timings and the tiled topology.
std::vector<u8> sample_dp_tiled_monitor_edid(u8 tile);
// An old analog VGA monitor: EDID 1.3 with established and standard
// timings and a detailed timing.
std::vector<u8> sample_vga_monitor_edid();

}  // namespace sim::gpu

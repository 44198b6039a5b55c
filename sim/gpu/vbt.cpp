/*
 * Builds a video BIOS table: a header, then a BDB whose blocks follow each other as id, 16-bit
 * size and data. One helper per block returns just the data, and bdb_writer adds the block's
 * header and keeps the running offset. For a DSI panel, make_vbt_mipi() runs first and turns the
 * panel's configuration into the records and sequences that build_vbt() later wraps into blocks.
 * Fields that depend on the finished contents, the sizes and the checksum, are filled in last.
 */
#include "vbt.h"

#include "host/bytes.h"

#include <cstring>
#include <stdexcept>

namespace sim::gpu {

namespace {

using bytes::put16;
using bytes::put32;
using bytes::put64;

constexpr char bdb_signature[] = "BIOS_DATA_BLOCK ";
constexpr u16 vbt_version = 100;
constexpr u32 general_features_size = 10;
constexpr u32 general_definitions_fixed = 5;
constexpr u32 driver_features_size = 20;
constexpr u32 lfp_options_size = 64;
constexpr u32 lfp_backlight_size = 129;  // with the per-panel type and level bytes
constexpr u32 backlight_entry_size = 6;
constexpr u32 backlight_type_at = 113;
constexpr u32 backlight_level_at = 97;
constexpr u8 backlight_pwm = 2;

// The MIPI configuration record's fields.
// Bytes 23 (the escape clock: 0, a TLPX of 50 ns) and 24 (0: EoT packets,
// no clock stop) stay 0.
constexpr u32 mipi_mode_at = 2, mipi_format_at = 3, mipi_link_at = 6, mipi_burst_at = 11;
constexpr u32 mipi_hs_tx_timeout_at = 26, mipi_lp_rx_timeout_at = 30, mipi_ta_timeout_at = 34, mipi_reset_timer_at = 38,
              mipi_init_timer_at = 42, mipi_dbi_bw_at = 46;
constexpr u8 mipi_command_mode = 0x20, mipi_soc_pwm = 0x02;
// D-PHY times of the record (ns), each a little above the D-PHY minimum.
struct mipi_dphy_time {
    u32 at;
    u16 ns;
    // The time takes two bytes, `at` and the one after it; 320 ns would not fit in one.
    bool wide;
};
constexpr mipi_dphy_time mipi_dphy_times[] = {
    {91, 100, false},  // TCLK-POST
    {93, 10, false},   // TCLK-PRE
    {94, 60, false},   // TCLK-PREPARE
    {97, 80, false},   // TCLK-TRAIL
    {98, 320, true},   // TCLK-PREPARE + TCLK-ZERO
    {103, 120, false}, // THS-EXIT
    {104, 70, false},  // THS-PREPARE
    {105, 180, true},  // THS-PREPARE + THS-ZERO
    {110, 80, false},  // THS-TRAIL
};
constexpr u16 mipi_pps[] = {100, 500, 500, 100, 2000};  // 10, 50, 50, 10 and 200 ms
constexpr u8 mipi_elem_packet = 1, mipi_elem_delay = 2, mipi_elem_gpio = 3;
constexpr u32 mipi_sequence_version = 3;
constexpr u32 child_compression_at = 10;
constexpr u8 child_compression_enabled = 0x02;
// Block 56: the entry size, then 16 entries of 13 bytes.
constexpr u32 dsc_entry_size = 13, dsc_entries = 16;
constexpr u32 edp_size = 212;
constexpr u32 edp_color_depth_at = 160;
constexpr u32 edp_link_at = 164;
// An entry is the panel size record, the detailed timing and the PNP id, back to back. lfp_data()
// and lfp_data_ptrs() both step by this size and must agree on that order.
constexpr u32 lfp_entry_size = vbt_fp_timing_size + vbt_dtd_size + vbt_pnp_size;
// Three pairs of a 16-bit offset and an 8-bit size: 3 * (2 + 1).
constexpr u32 lfp_pointer_record = 9;
constexpr u16 pps_default[] = {2000, 50, 500, 5000, 5000};  // 100 us units


// Grows the BDB block by block. The total size at byte 20 stays 0 until build_vbt() writes it
// after the last block.
struct bdb_writer {
    std::vector<u8> bdb;  // from the BDB header on
    explicit bdb_writer(u16 version) : bdb(bdb_header_size)
    {
        std::memcpy(bdb.data(), bdb_signature, 16);
        put16(bdb, 16, version);
        put16(bdb, 18, static_cast<u16>(bdb_header_size));
    }
    // Appends a block; returns the offset of its data from the BDB header.
    size_t block(u8 id, const std::vector<u8>& data)
    {
        // The size field has 16 bits, so a longer block would get a truncated size and a reader
        // would lose its place in the chain.
        if (data.size() > 0xffff)
            throw std::invalid_argument("a VBT block holds at most 64 KB");
        bdb.push_back(id);
        bdb.push_back(static_cast<u8>(data.size()));
        bdb.push_back(static_cast<u8>(data.size() >> 8));
        size_t at = bdb.size();
        bytes::append(bdb, data);
        return at;
    }
};

std::vector<u8> general_features(const vbt_desc& d)
{
    std::vector<u8> b(general_features_size);
    b[1] = 0x02;  // LVDS spread spectrum in use
    b[4] = static_cast<u8>((d.int_crt ? 0x01 : 0x00) | (d.int_tv ? 0x02 : 0x00));
    return b;
}

// Size of one child device record by BDB version. general_definitions() writes it into the block
// so that a reader can step through the records, and uses it to leave out fields a short record
// has no room for: version 110 gives 27 bytes, which hold bytes 23 and 25 but not 33.
u32 vbt_child_size(u16 bdb_version)
{
    if (bdb_version < 106)
        return 22;
    if (bdb_version < 111)
        return 27;
    if (bdb_version < 195)
        return 33;
    if (bdb_version == 195)
        return 37;
    return bdb_version <= 215 ? 38 : 39;
}

std::vector<u8> general_definitions(const vbt_desc& d)
{
    const u32 size = vbt_child_size(d.bdb_version);
    // Two children at 38 bytes each make 5 + 76 = 81 bytes, the second record starting at 43.
    std::vector<u8> b(general_definitions_fixed + size * d.children.size());
    b[0] = d.crt_ddc_pin;
    b[4] = static_cast<u8>(size);
    for (size_t i = 0; i < d.children.size(); i++) {
        const vbt_child& c = d.children[i];
        size_t at = general_definitions_fixed + size * i;
        // Each child gets a bit of its own: 0x100 for the first, 0x200 for the second.
        put16(b, at, static_cast<u16>(0x100 << i));  // handle
        put16(b, at + 2, c.device_type);
        b[at + 7] = static_cast<u8>(c.hdmi_level_shift & 0x1f);
        put16(b, at + 14, c.addin_offset);
        b[at + 16] = c.dvo_port;
        b[at + 17] = c.i2c_pin;
        b[at + 18] = c.slave_address;
        b[at + 19] = c.ddc_pin;
        // Without these size checks a field beyond a short record would land in the next child's
        // record, or past the end of the block for the last child.
        if (size > 23)
            b[at + 23] = c.lspcon ? 0x04 : 0x00;
        if (size > 25)
            b[at + 25] = c.aux_channel;
        if (size > 33)
            b[at + 33] = c.usb_typec ? 0x01 : 0x00;
        // A DSI panel's compression: enabled (bit 1), entry 0 of block 56.
        if (c.device_type == vbt_type::mipi && d.mipi && d.mipi->dsc)
            b[at + child_compression_at] = child_compression_enabled;
    }
    return b;
}

std::vector<u8> driver_features(const vbt_desc& d)
{
    std::vector<u8> b(driver_features_size);
    b[8] = d.int_lvds ? 0x01 << 3 : 0x03 << 3;  // internal LVDS, or none
    if (d.drrs_seamless)
        b[17] |= 0x20;  // DRRS enabled
    return b;
}

std::vector<u8> lfp_options(const vbt_desc& d)
{
    std::vector<u8> b(lfp_options_size);
    b[0] = d.panel_type;
    // Two bits per panel type: 1 no DRRS, 2 seamless.
    u32 drrs = 0x55555555;
    // Clears the panel's two bits before setting them, because or-ing 2 into the default 1 would
    // give 3. For panel type 2 the word becomes 0x55555565.
    if (d.drrs_seamless)
        drrs = (drrs & ~(3u << 2 * d.panel_type)) | 2u << 2 * d.panel_type;
    put32(b, 16, drrs);
    return b;
}

std::vector<u8> lfp_data(const vbt_panel& p)
{
    std::vector<u8> b(lfp_entry_size * vbt_lfp_entries);
    // Every entry gets the same timing, so the lookup works whichever panel type the options block
    // names. The PNP part stays zero.
    for (u32 i = 0; i < vbt_lfp_entries; i++) {
        size_t at = lfp_entry_size * i;
        put16(b, at, p.timing.hactive);
        put16(b, at + 2, p.timing.vactive);
        // The VBT's copy keeps the sync polarities in bits 6 (horizontal) and 5.
        put_detailed_timing(&b[at + vbt_fp_timing_size], p.timing,
                            static_cast<u8>((p.timing.hsync_positive ? 0x40 : 0) | (p.timing.vsync_positive ? 0x20 : 0) | 0x18));
    }
    return b;
}

// Offsets count from the BDB header; `data_at` is where the LFP data block's
// data will start.
std::vector<u8> lfp_data_ptrs(size_t data_at)
{
    std::vector<u8> b(1 + lfp_pointer_record * vbt_lfp_entries);
    b[0] = static_cast<u8>(vbt_lfp_entries);
    for (u32 i = 0; i < vbt_lfp_entries; i++) {
        size_t rec = 1 + lfp_pointer_record * i;
        // Must match the layout of lfp_data() exactly: the timing starts vbt_fp_timing_size after
        // the entry, and the PNP id vbt_dtd_size after that.
        size_t entry = data_at + lfp_entry_size * i;
        put16(b, rec, static_cast<u16>(entry));
        b[rec + 2] = static_cast<u8>(vbt_fp_timing_size);
        put16(b, rec + 3, static_cast<u16>(entry + vbt_fp_timing_size));
        b[rec + 5] = static_cast<u8>(vbt_dtd_size);
        put16(b, rec + 6, static_cast<u16>(entry + vbt_fp_timing_size + vbt_dtd_size));
        b[rec + 8] = static_cast<u8>(vbt_pnp_size);
    }
    return b;
}

std::vector<u8> lfp_backlight(const vbt_desc& d, const vbt_panel& p)
{
    std::vector<u8> b(lfp_backlight_size);
    b[0] = static_cast<u8>(backlight_entry_size);
    for (u32 i = 0; i < vbt_lfp_entries; i++) {
        size_t at = 1 + backlight_entry_size * i;
        b[at] = backlight_pwm;
        put16(b, at + 1, p.pwm_hz);
        b[at + 3] = p.min_brightness;
    }
    // The per-panel bytes lie behind the entries. Panel type 15 uses byte 112 for the level and
    // byte 128 for the type, the last of the 129, so the limit build_vbt() sets on the panel type
    // keeps both inside the block.
    b[backlight_level_at + d.panel_type] = 0xff;
    b[backlight_type_at + d.panel_type] = p.backlight_type;
    return b;
}

std::vector<u8> edp(const vbt_desc& d, const vbt_panel& p)
{
    std::vector<u8> b(edp_size);
    for (u32 i = 0; i < vbt_lfp_entries; i++)
        for (u32 k = 0; k < 5; k++)
            put16(b, 10 * i + 2 * k, pps_default[k]);
    // Codes 0, 1 and 2 stand for 18, 24 and 30 bits per pixel; any other depth is stored as 24.
    // The code takes two bits per panel type, so 30 bpp on panel type 3 gives 2 << 6 = 0x80.
    u32 depth = p.bpp == 18 ? 0 : p.bpp == 30 ? 2 : 1;
    put32(b, edp_color_depth_at, depth << (2 * d.panel_type));
    // The lane count is stored less one in the high nibble, with the rate in the low one: four
    // lanes at rate code 2 give 0x32. Counts other than 1 and 2 are stored as four lanes.
    u8 lanes = p.edp_lanes == 1 ? 0 : p.edp_lanes == 2 ? 1 : 3;
    b[edp_link_at + 2 * d.panel_type] = static_cast<u8>(lanes << 4 | (p.edp_rate & 0xf));
    return b;
}

// A sequence's elements, as version 3 lays them out.
struct mipi_elements {
    std::vector<u8> b;
    void packet(const dsi_command& c)
    {
        // The type a driver sends these bytes with.
        bool dcs = c.type == dsi_type::dcs_write_0 || c.type == dsi_type::dcs_write_1 || c.type == dsi_type::dcs_long_write;
        size_t n = c.data.size();
        // Only the choice between DCS and generic comes from the caller's type; the length picks
        // the short or long form. A DCS command of three bytes thus becomes a long write even if
        // it was given as dcs_write_1.
        u8 type = dcs ? (n == 1 ? dsi_type::dcs_write_0 : n == 2 ? dsi_type::dcs_write_1 : dsi_type::dcs_long_write)
                      : (n == 0 ? dsi_type::generic_write_0 : n == 1 ? dsi_type::generic_write_1
                                : n == 2 ? dsi_type::generic_write_2 : dsi_type::generic_long_write);
        // The element's size byte counts four bytes before the data, and 4 + 251 = 255 is the most
        // it can hold.
        if (n > 251)
            throw std::invalid_argument("a VBT packet element carries at most 251 bytes");
        // The 4 counts the zero byte, the type and the 16-bit length. A one-byte DCS command
        // becomes 1, 5, 0, type, 1, 0 and then its byte.
        b.insert(b.end(), {mipi_elem_packet, static_cast<u8>(4 + n), 0, type, static_cast<u8>(n), static_cast<u8>(n >> 8)});
        bytes::append(b, c.data);
    }
    // The time is 32 bits, low byte first: 10000 us is 0x2710, stored as 0x10, 0x27, 0, 0.
    void delay_us(u32 us) { b.insert(b.end(), {mipi_elem_delay, 4, u8(us), u8(us >> 8), u8(us >> 16), u8(us >> 24)}); }
    void gpio(u8 index, int number, bool level)
    {
        // A negative number means the panel has no such pin. The element is then dropped, while
        // any delay around it stays in the sequence.
        if (number >= 0)
            b.insert(b.end(), {mipi_elem_gpio, 3, index, static_cast<u8>(number), static_cast<u8>(level)});
    }
};

// One sequence: its id, its size (the elements with the ending 0), the
// elements and the ending 0.
void mipi_sequence(std::vector<u8>& out, u8 id, const mipi_elements& e)
{
    out.push_back(id);
    std::vector<u8> size(4);
    // The ending 0 is counted, so a sequence without elements has size 1.
    put32(size, 0, static_cast<u32>(e.b.size() + 1));
    bytes::append(out, size);
    bytes::append(out, e.b);
    out.push_back(0);
}

std::vector<u8> mipi_config_block(const vbt_desc& d)
{
    std::vector<u8> b(vbt_mipi_pps_at + 6 * vbt_mipi_pps_size);
    // Only the slot of this panel type is filled; the other slots stay zero.
    std::copy(d.mipi->config.begin(), d.mipi->config.end(), b.begin() + vbt_mipi_config_size * d.panel_type);
    for (u32 k = 0; k < 5; k++)
        put16(b, vbt_mipi_pps_at + vbt_mipi_pps_size * d.panel_type + 2 * k, d.mipi->pps[k]);
    return b;
}

// Version 3: the version, the block's size, then the panel's entry
// {panel id, size} with its sequences. As shipped files have it, the size
// counts the bytes after the version byte and the size itself.
std::vector<u8> mipi_sequence_block(const vbt_desc& d)
{
    const std::vector<u8>& seqs = d.mipi->sequences;
    std::vector<u8> b(10);
    b[0] = mipi_sequence_version;
    // Taken while b holds just its 10 fixed bytes. Less the version and the size field, that
    // leaves the panel id, the entry's size and the sequences: 100 bytes of sequences give 105.
    put32(b, 1, static_cast<u32>(b.size() + seqs.size() - 5));
    b[5] = d.panel_type;
    put32(b, 6, static_cast<u32>(seqs.size()));
    bytes::append(b, seqs);
    return b;
}

std::vector<u8> compression_block(const vbt_desc& d)
{
    std::vector<u8> b(2 + dsc_entry_size * dsc_entries);
    put16(b, 0, dsc_entry_size);
    // Fills entry 0, the one the DSI child's record refers to; the rest stay zero.
    std::copy(d.mipi->dsc->begin(), d.mipi->dsc->end(), b.begin() + 2);
    return b;
}

// A compression entry: the DSC version (1.1), the rate-control buffer (6
// blocks of 1 KB), the slices per line (bit 0 one, 1 two, 2 four), the
// line buffer depth less 8, block prediction, the largest bits per pixel
// as (bpp - 6) / 2, the component depths (bit 1 8, 2 10, 3 12) and the
// slice height.
std::array<u8, dsc_entry_size> dsc_entry(const dsi_dsc_config& c)
{
    if (c.slices != 1 && c.slices != 2 && c.slices != 4)
        throw std::invalid_argument("a DSC panel takes 1, 2 or 4 slices per line");
    // Guards the encoding below: an odd value would be rounded down by the halving, and one under
    // 6 would go negative. 36 gives 15.
    if (c.max_bpp < 6 || c.max_bpp > 36 || c.max_bpp % 2)
        throw std::invalid_argument("a DSC panel's bits per pixel are even, 6 to 36");
    if (c.bpc != 8 && c.bpc != 10 && c.bpc != 12)
        throw std::invalid_argument("a DSC panel takes 8, 10 or 12 bits per component");
    if (c.line_buf_depth < 8 || c.line_buf_depth > 13)
        throw std::invalid_argument("a DSC line buffer is 8 to 13 bits deep");
    std::vector<u8> e(dsc_entry_size);
    e[0] = 0x11;
    e[1] = 0;
    e[2] = 5;
    put32(e, 3, c.slices == 4 ? 0x4u : c.slices == 2 ? 0x2u : 0x1u);
    e[7] = static_cast<u8>(c.line_buf_depth - 8);
    e[8] = c.block_prediction ? 1 : 0;
    // 16 bits per pixel are stored as 5.
    e[9] = static_cast<u8>((c.max_bpp - 6) / 2);
    e[10] = static_cast<u8>(c.bpc == 12 ? 0x08 : c.bpc == 10 ? 0x04 : 0x02);
    put16(e, 11, c.slice_height);
    std::array<u8, dsc_entry_size> out{};
    std::copy(e.begin(), e.end(), out.begin());
    return out;
}

}  // namespace

// Translates a DSI panel's configuration into the record, delays and sequences of the MIPI blocks.
// It knows nothing of the panel type; build_vbt() places the result in the right slot.
vbt_mipi make_vbt_mipi(const dsi_panel_config& p)
{
    if (p.lanes < 1 || p.lanes > 4)
        throw std::invalid_argument("a DSI link has 1 to 4 lanes");
    vbt_mipi m;
    auto& c = m.config;
    c[mipi_mode_at] = static_cast<u8>((p.command_mode ? mipi_command_mode : 0) | (p.video_mode & 3) << 6);
    c[mipi_format_at] = static_cast<u8>(mipi_soc_pwm | dsi_format_code(p.format) << 2);
    // Stored less one from bit 2 up: four lanes give 0x0c. The check above keeps the subtraction
    // from going below zero.
    c[mipi_link_at] = static_cast<u8>((p.lanes - 1) << 2);
    // The multi-byte fields are written in a vector and copied back whole. The copy must start
    // from c after the mode, format and link bytes are set, or copying back would wipe them.
    std::vector<u8> words(c.begin(), c.end());
    put32(words, mipi_burst_at, p.burst_khz);
    put32(words, mipi_hs_tx_timeout_at, 0xffff);
    put32(words, mipi_lp_rx_timeout_at, 0xffff);
    put32(words, mipi_ta_timeout_at, 0x3f);
    put32(words, mipi_reset_timer_at, 0xff);
    put32(words, mipi_init_timer_at, 2000);
    put32(words, mipi_dbi_bw_at, 0x1000);
    for (const mipi_dphy_time& t : mipi_dphy_times) {
        if (t.wide)
            put16(words, t.at, t.ns);
        else
            words[t.at] = static_cast<u8>(t.ns);
    }
    std::copy(words.begin(), words.end(), c.begin());
    std::copy(std::begin(mipi_pps), std::end(mipi_pps), m.pps.begin());

    // Named for the pin action: reset_off drives the reset pin high and is stored as
    // deassert_reset, reset_on drives it low and is stored as assert_reset. Both use GPIO index 1,
    // the power pin index 0.
    mipi_elements power_on, reset_off, init, display_on, display_off, reset_on, power_off;
    power_on.gpio(0, p.power_gpio, true);
    power_on.delay_us(10'000);
    reset_off.gpio(1, p.reset_gpio, true);
    reset_off.delay_us(20'000);
    // The panel's own commands go out before it leaves sleep mode, and the wait after that gives
    // it time to wake. The delay element takes microseconds, so 120 ms become 120000.
    for (const dsi_command& cmd : p.init)
        init.packet(cmd);
    init.packet({dsi_type::dcs_write_0, {dcs::exit_sleep_mode}});
    init.delay_us(p.sleep_out_ms * 1000);
    display_on.packet({dsi_type::dcs_write_0, {dcs::set_display_on}});
    // Display off comes before sleep, the reverse of the way up, and the same wait follows.
    display_off.packet({dsi_type::dcs_write_0, {dcs::set_display_off}});
    display_off.packet({dsi_type::dcs_write_0, {dcs::enter_sleep_mode}});
    display_off.delay_us(p.sleep_out_ms * 1000);
    reset_on.gpio(1, p.reset_gpio, false);
    power_off.gpio(0, p.power_gpio, false);
    mipi_sequence(m.sequences, mipi_seq::deassert_reset, reset_off);
    mipi_sequence(m.sequences, mipi_seq::init_otp, init);
    mipi_sequence(m.sequences, mipi_seq::display_on, display_on);
    mipi_sequence(m.sequences, mipi_seq::display_off, display_off);
    mipi_sequence(m.sequences, mipi_seq::assert_reset, reset_on);
    mipi_sequence(m.sequences, mipi_seq::power_on, power_on);
    mipi_sequence(m.sequences, mipi_seq::power_off, power_off);
    // An id of 0 ends the list of sequences. It comes on top of the 0 that ends each sequence and
    // counts in the panel entry's size.
    m.sequences.push_back(0);
    // Without DSC this stays empty, and build_vbt() then writes neither the compression block nor
    // the flag in the child record.
    if (p.dsc)
        m.dsc = dsc_entry(*p.dsc);
    return m;
}

// Writes an 18-byte detailed timing but leaves bytes 15 and 16 alone, so the caller must pass a
// zeroed buffer, as lfp_data() does.
void put_detailed_timing(u8* b, const vbt_timing& t, u8 flags)
{
    // The clock is in units of 10 kHz: 148500 kHz gives 14850, or 0x3a02, stored as 0x02, 0x3a.
    u16 clock = static_cast<u16>(t.clock_khz / 10);
    b[0] = static_cast<u8>(clock);
    b[1] = static_cast<u8>(clock >> 8);
    b[2] = static_cast<u8>(t.hactive);
    b[3] = static_cast<u8>(t.hblank);
    // Holds the top four bits of both widths: 1920 (0x780) active and 280 (0x118) blank give 0x80,
    // 0x18 and here 0x71.
    b[4] = static_cast<u8>((t.hactive >> 8) << 4 | (t.hblank >> 8));
    b[5] = static_cast<u8>(t.vactive);
    b[6] = static_cast<u8>(t.vblank);
    b[7] = static_cast<u8>((t.vactive >> 8) << 4 | (t.vblank >> 8));
    b[8] = static_cast<u8>(t.hsync_offset);
    b[9] = static_cast<u8>(t.hsync_width);
    // The vertical sync values are split 4 + 2 bits, the upper two going into the next byte: an
    // offset of 18 leaves 2 here and 1 << 2 there.
    b[10] = static_cast<u8>((t.vsync_offset & 0xf) << 4 | (t.vsync_width & 0xf));
    b[11] = static_cast<u8>((t.hsync_offset >> 8) << 6 | (t.hsync_width >> 8) << 4 | (t.vsync_offset >> 4) << 2 |
                            (t.vsync_width >> 4));
    b[12] = static_cast<u8>(t.width_mm);
    b[13] = static_cast<u8>(t.height_mm);
    b[14] = static_cast<u8>((t.width_mm >> 8) << 4 | (t.height_mm >> 8));
    b[17] = flags;
}

std::vector<u8> build_vbt(const vbt_desc& d)
{
    // The signature field ends where the version starts, at byte 20. Shorter signatures are padded
    // with the header's zeros.
    if (d.signature.size() > 20 || d.signature.rfind("$VBT", 0) != 0)
        throw std::invalid_argument("a VBT signature starts with $VBT and has at most 20 characters");
    // Several fields pack two bits per panel type into 32 bits, which gives room for 16 types.
    if (d.panel_type > 15)
        throw std::invalid_argument("the VBT panel type is 0-15");

    bdb_writer w(d.bdb_version);
    w.block(vbt_block::general_features, general_features(d));
    w.block(vbt_block::general_definitions, general_definitions(d));
    w.block(vbt_block::driver_features, driver_features(d));
    if (d.panel) {
        w.block(vbt_block::lfp_options, lfp_options(d));
        // The pointers name where the data block's data starts: after the
        // pointer block and the data block's own header.
        size_t data_at = w.bdb.size() + 3 + 1 + lfp_pointer_record * vbt_lfp_entries + 3;
        // The data block must come directly after this one, since data_at counts just this block
        // and two 3-byte block headers. With 16 entries it lies 3 + 145 + 3 = 151 bytes past the
        // current end.
        w.block(vbt_block::lfp_data_ptrs, lfp_data_ptrs(data_at));
        w.block(vbt_block::lfp_data, lfp_data(*d.panel));
        w.block(vbt_block::lfp_backlight, lfp_backlight(d, *d.panel));
        bool has_edp = false;
        // Both bits of the mask have to be set in one child's type; a child with just one of them
        // does not bring in the eDP block.
        for (auto& c : d.children)
            has_edp = has_edp || (c.device_type & 0x1004) == 0x1004;
        if (has_edp)
            w.block(vbt_block::edp, edp(d, *d.panel));
    }
    if (d.mipi) {
        w.block(vbt_block::mipi_config, mipi_config_block(d));
        w.block(vbt_block::mipi_sequence, mipi_sequence_block(d));
        if (d.mipi->dsc)
            w.block(vbt_block::compression_parameters, compression_block(d));
    }
    // Has to wait for the last block, and counts the BDB header as well.
    put16(w.bdb, 20, static_cast<u16>(w.bdb.size()));

    std::vector<u8> v(vbt_header_size);
    std::memcpy(v.data(), d.signature.data(), d.signature.size());
    put16(v, 20, vbt_version);
    put16(v, 22, static_cast<u16>(vbt_header_size));
    if (vbt_header_size + w.bdb.size() > 0xffff)
        throw std::invalid_argument("a VBT holds at most 64 KB");
    put16(v, 24, static_cast<u16>(vbt_header_size + w.bdb.size()));
    // The BDB starts right behind the header, so its offset equals the header's size.
    put32(v, 28, vbt_header_size);
    bytes::append(v, w.bdb);
    // Sums the whole file, BDB included, while byte 26 is still 0. A sum of 0x5a stores 0xa6,
    // which brings the total to 0 modulo 256; any later change to a byte would break that.
    u8 sum = 0;
    for (u8 byte : v)
        sum = static_cast<u8>(sum + byte);
    v[26] = static_cast<u8>(-sum);  // the header's checksum byte
    return v;
}

}  // namespace sim::gpu

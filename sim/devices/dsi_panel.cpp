/*
 * Models a DSI panel as a state machine fed packet by packet, plus helpers for pixel formats and
 * packet types. receive() logs each packet, matches writes against the configured vendor sequence
 * while the panel sleeps, then applies DCS writes to the sleep, display and backlight state or
 * returns an answer to a read. Power, reset and a DCS soft reset all fall back to the same state
 * through forget(). dark() reads what has built up and compares it with the host's stream, naming
 * the first reason no picture shows, or returning an empty string.
 */
#include "dsi_panel.h"

#include <cstdio>
#include <iterator>

namespace sim {

namespace {

constexpr u64 dsip_ns_per_ms = 1'000'000;
// The display control bits a DCS backlight needs: brightness control and
// the backlight itself.
constexpr u8 dsip_bctrl_bl = 0x24;
// get_power_mode: booster on, sleep out, normal mode, display on.
constexpr u8 dsip_booster = 0x80, dsip_sleep_out = 0x10, dsip_normal = 0x08, dsip_display_on = 0x04;

// A write's bytes as the panel takes them: a short packet carries up to two
// (by its type), a long one its payload.
std::vector<u8> dsip_write_bytes(const dsi_packet& p)
{
    // The type fixes how many bytes a short packet yields: one that lacks its data is filled up
    // with zeros, and bytes beyond the type's count are dropped.
    switch (p.type) {
    case dsi_type::generic_write_0:
        return {};
    case dsi_type::generic_write_1:
    case dsi_type::dcs_write_0:
        return {p.data.empty() ? u8(0) : p.data[0]};
    case dsi_type::generic_write_2:
    case dsi_type::dcs_write_1:
        return {p.data.size() > 0 ? p.data[0] : u8(0), p.data.size() > 1 ? p.data[1] : u8(0)};
    default:
        return p.data;
    }
}

bool dsip_is_dcs_write(u8 type)
{
    return type == dsi_type::dcs_write_0 || type == dsi_type::dcs_write_1 || type == dsi_type::dcs_long_write;
}
bool dsip_is_generic_write(u8 type)
{
    return type == dsi_type::generic_write_0 || type == dsi_type::generic_write_1 ||
           type == dsi_type::generic_write_2 || type == dsi_type::generic_long_write;
}

// "DCS 0x11" or "generic write 0xb0 0x04 ..." for messages.
std::string dsip_describe(const dsi_command& c)
{
    std::string s = dsip_is_dcs_write(c.type) ? "DCS" : "generic write";
    // Each byte prints as five characters, such as " 0x36", so eight bytes hold it with its
    // terminator.
    char b[8];
    for (u8 v : c.data) {
        std::snprintf(b, sizeof b, " 0x%02x", v);
        s += b;
    }
    return s;
}

}  // namespace

u32 dsi_bits_per_pixel(dsi_pixel_format f)
{
    switch (f) {
    case dsi_pixel_format::rgb565:
        return 16;
    case dsi_pixel_format::rgb666:
        return 18;
    // The loose form spends a whole byte on each 6-bit component, so it takes as much of the link
    // as RGB888.
    case dsi_pixel_format::rgb666_loose:
    case dsi_pixel_format::rgb888:
        return 24;
    }
    return 24;
}

const char* dsi_pixel_format_name(dsi_pixel_format f)
{
    switch (f) {
    case dsi_pixel_format::rgb565:
        return "RGB565";
    case dsi_pixel_format::rgb666:
        return "RGB666";
    case dsi_pixel_format::rgb666_loose:
        return "loosely packed RGB666";
    case dsi_pixel_format::rgb888:
        return "RGB888";
    }
    return "?";
}

// The order is the numeric code: a format's code is its index plus one, and both conversions below
// depend on it. Moving an entry changes the codes in both directions.
constexpr dsi_pixel_format dsip_by_code[] = {dsi_pixel_format::rgb565, dsi_pixel_format::rgb666,
                                             dsi_pixel_format::rgb666_loose, dsi_pixel_format::rgb888};

u8 dsi_format_code(dsi_pixel_format f)
{
    for (u8 i = 0; i < std::size(dsip_by_code); i++)
        if (dsip_by_code[i] == f)
            return static_cast<u8>(i + 1);
    // A value outside the table gets the code of RGB888.
    return 4;
}

std::optional<dsi_pixel_format> dsi_format_of_code(u32 code)
{
    // Codes run from 1 to 4. Zero must be turned away here, since code - 1 would wrap round to a
    // huge index.
    if (code < 1 || code > std::size(dsip_by_code))
        return std::nullopt;
    return dsip_by_code[code - 1];
}

// Takes the bare data type, without the virtual channel in bits 7:6: 0x39 is long, but the same
// type on channel 1 (0x79) would come out as short.
bool dsi_type::is_long(u8 type)
{
    switch (type) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x19: case 0x1a: case 0x1c:
    case 0x1d: case 0x1e: case 0x29: case 0x2c: case 0x2e: case 0x39: case 0x3d: case 0x3e:
        return true;
    default:
        return false;
    }
}

// A negative GPIO number means the panel has no such line, so it starts out powered or released
// and the matching setter never changes that.
dsi_panel::dsi_panel(const dsi_panel_config& c, u32 width, u32 height)
    : c_(c), width_(width), height_(height), powered_(c.power_gpio < 0), released_(c.reset_gpio < 0)
{
}

// Drops all that the host set up, so it has to send the vendor sequence, compression mode and
// picture parameters again. The supply and reset levels and the log of received packets stay.
void dsi_panel::forget()
{
    asleep_ = true;
    display_on_ = peripheral_on_ = false;
    init_done_ = 0;
    init_fault_.clear();
    display_fault_.clear();
    sleep_out_at_ = 0;
    brightness_ = control_ = cabc_ = 0;
    max_return_ = 1;
    compression_ = false;
    pps_.clear();
}

void dsi_panel::set_power(bool on)
{
    // Only a change of level counts. Setting the same level again must not wipe a panel that is
    // already initialised.
    if (c_.power_gpio < 0 || on == powered_)
        return;
    powered_ = on;
    forget();
}

void dsi_panel::set_reset(bool released)
{
    if (c_.reset_gpio < 0 || released == released_)
        return;
    released_ = released;
    forget();
}

// A packet of the vendor initialisation counts only in its place: the
// first one taken out of order is why the panel is not initialised.
void dsi_panel::vendor_packet(const dsi_command& got)
{
    // Compares the kind of write and the bytes, not the exact type: DCS 0x36 0x00 matches whether
    // it came as a short or a long packet.
    auto same = [&](const dsi_command& want) {
        return dsip_is_dcs_write(want.type) == dsip_is_dcs_write(got.type) && want.data == got.data;
    };
    if (init_done_ < c_.init.size() && same(c_.init[init_done_])) {
        init_done_++;
        return;
    }
    // Looks only past the awaited packet, so repeats of earlier ones and unknown writes are
    // ignored. With A, B, C configured, C straight after A gives "vendor packet 3 came before
    // packet 2". The count stays at 1 and B is still awaited, but the fault remains until forget()
    // even if the rest then arrives in order.
    for (size_t k = init_done_ + 1; k < c_.init.size(); k++) {
        if (!same(c_.init[k]) || !init_fault_.empty())
            continue;
        init_fault_ = "vendor packet " + std::to_string(k + 1) + " (" + dsip_describe(got) +
                      ") came before packet " + std::to_string(init_done_ + 1) + " (" +
                      dsip_describe(c_.init[init_done_]) + ")";
        return;
    }
}

// "vendor packet 2 of 3 (DCS 0x36 0x00)": the next one it waits for.
std::string dsi_panel::next_vendor_packet() const
{
    // Valid only while packets are outstanding; callers check init_done_ against the sequence's
    // size first, or the index would run past its end.
    return "vendor packet " + std::to_string(init_done_ + 1) + " of " + std::to_string(c_.init.size()) + " (" +
           dsip_describe(c_.init[init_done_]) + ")";
}

void dsi_panel::dcs_write(const dsi_packet& p, const std::vector<u8>& bytes)
{
    if (bytes.empty())
        return;
    u8 param = bytes.size() > 1 ? bytes[1] : 0;
    char text[160];
    switch (bytes[0]) {
    case dcs::soft_reset:
        forget();
        return;
    case dcs::exit_sleep_mode:
        // A repeated exit_sleep_mode must not restart the wait that set_display_on is measured
        // against.
        if (!asleep_)
            return;
        asleep_ = false;
        sleep_out_at_ = p.at_ns;
        // An earlier ordering fault is kept, as it is the first cause. Once awake, receive() no
        // longer counts vendor packets.
        if (init_done_ < c_.init.size() && init_fault_.empty())
            init_fault_ = "it left sleep before " + next_vendor_packet();
        return;
    case dcs::enter_sleep_mode:
        // The vendor progress and the display-on flag survive sleep, so waking again needs no new
        // initialisation.
        asleep_ = true;
        return;
    case dcs::set_display_on:
        if (asleep_) {
            display_fault_ = "set_display_on came while it slept";
            return;
        }
        // The wait runs on packet timestamps. With 120 ms required, waking at 5 ms and turning on
        // at 100 ms is refused as 95 ms. The display stays off until a later set_display_on
        // succeeds, which also clears the fault.
        if (p.at_ns - sleep_out_at_ < static_cast<u64>(c_.sleep_out_ms) * dsip_ns_per_ms) {
            std::snprintf(text, sizeof text, "set_display_on came %llu ms after exit_sleep_mode; it needs %u ms",
                          static_cast<unsigned long long>((p.at_ns - sleep_out_at_) / dsip_ns_per_ms), c_.sleep_out_ms);
            display_fault_ = text;
            return;
        }
        display_on_ = true;
        display_fault_.clear();
        return;
    case dcs::set_display_off:
        display_on_ = false;
        return;
    case dcs::set_brightness:
        brightness_ = param;
        return;
    case dcs::write_control_display:
        control_ = param;
        return;
    case dcs::write_power_save:
        cabc_ = param;
        return;
    default:
        return;
    }
}

std::optional<dsi_panel::response> dsi_panel::answer_dcs(u8 cmd) const
{
    u8 v;
    switch (cmd) {
    case dcs::get_power_mode:
        // Gives 0x08 asleep, 0x98 awake and 0x9c with the display on. The display bit is masked in
        // sleep because display_on_ itself is kept.
        v = dsip_normal | (asleep_ ? 0 : dsip_booster | dsip_sleep_out) | (display_on_ && !asleep_ ? dsip_display_on : 0);
        break;
    case dcs::get_pixel_format:
        // Both RGB666 packings report 0x66; the answer does not tell them apart.
        v = c_.format == dsi_pixel_format::rgb888 ? 0x77 : c_.format == dsi_pixel_format::rgb565 ? 0x55 : 0x66;
        break;
    case dcs::get_brightness:
        v = brightness_;
        break;
    case dcs::read_control_display:
        v = control_;
        break;
    case dcs::read_power_save:
        v = cabc_;
        break;
    case dcs::read_id1:
    case dcs::read_id2:
    case dcs::read_id3:
        // Relies on the three ID commands having consecutive codes.
        v = c_.id[cmd - dcs::read_id1];
        break;
    default:
        return std::nullopt;
    }
    return response{dsi_type::dcs_read_1_byte, {v}};
}

std::optional<dsi_panel::response> dsi_panel::receive(const dsi_packet& p)
{
    // Without power or in reset the packet is lost altogether: it is not logged either.
    if (!powered_ || !released_)
        return std::nullopt;
    received_.push_back(p);
    switch (p.type) {
    case dsi_type::max_return_size:
        // Low byte first, with missing bytes read as zero: 0x03 0x00 allows three bytes.
        max_return_ = static_cast<u16>((p.data.size() > 0 ? p.data[0] : 0) | (p.data.size() > 1 ? p.data[1] << 8 : 0));
        return std::nullopt;
    case dsi_type::turn_on_peripheral:
        peripheral_on_ = true;
        return std::nullopt;
    case dsi_type::shutdown_peripheral:
        peripheral_on_ = false;
        return std::nullopt;
    case dsi_type::compression_mode:
        compression_ = !p.data.empty() && (p.data[0] & 1);
        return std::nullopt;
    case dsi_type::picture_parameter_set:
        pps_ = p.data;
        return std::nullopt;
    case dsi_type::dcs_read:
        return answer_dcs(p.data.empty() ? 0 : p.data[0]);
    case dsi_type::generic_read_0:
    case dsi_type::generic_read_1:
    case dsi_type::generic_read_2: {
        // Generic reads answer with the identification, as far as the
        // host lets the panel send.
        size_t n = std::min<size_t>(c_.id.size(), max_return_ ? max_return_ : 1);
        std::vector<u8> bytes(c_.id.begin(), c_.id.begin() + static_cast<long>(n));
        // The packet type follows the length. After forget() the limit is one byte, so a host that
        // wants more must first send max_return_size; a limit of zero counts as one.
        u8 type = n == 1 ? dsi_type::generic_read_1_byte : n == 2 ? dsi_type::generic_read_2_bytes
                                                                  : dsi_type::generic_long_read;
        return response{type, bytes};
    }
    default:
        break;
    }
    if (!dsip_is_dcs_write(p.type) && !dsip_is_generic_write(p.type))
        return std::nullopt;
    std::vector<u8> bytes = dsip_write_bytes(p);
    // Counting comes before dcs_write() acts, so a sequence whose last packet is exit_sleep_mode
    // is complete by the time the wake-up checks it.
    if (asleep_ && init_done_ < c_.init.size())
        vendor_packet({p.type, bytes});
    if (dsip_is_dcs_write(p.type))
        dcs_write(p, bytes);
    return std::nullopt;
}

// The picture parameter set (VESA DSC 1.1): the version in byte 0, bits
// per component and line buffer depth in byte 3, block prediction (bit 5)
// and the 10-bit bits per pixel in bytes 4-5, then the picture's and a
// slice's height and width, big-endian.
std::string dsi_panel::dsc_fault(const dsi_stream& s) const
{
    if (!c_.dsc)
        return s.dsc ? "the host sends a compressed stream; the panel has no decoder" : "";
    if (!s.dsc)
        return "the host sends uncompressed pixels; the panel takes a compressed stream";
    if (!compression_)
        return "the host never turned compression on at the panel";
    constexpr size_t pps_size = 128;
    // The fixed byte offsets below rely on this length check.
    if (pps_.size() != pps_size)
        return pps_.empty() ? "the panel has no picture parameter set"
                            : "the picture parameter set has " + std::to_string(pps_.size()) + " bytes, not 128";
    auto be16 = [&](size_t at) { return static_cast<u32>(pps_[at] << 8 | pps_[at + 1]); };
    const dsi_dsc_config& d = *c_.dsc;
    // Bits per pixel are in sixteenths: bytes 4-5 ending in 0x00 0x80 give 128, which is 8 bpp.
    const u32 bpc = pps_[3] >> 4, depth = pps_[3] & 0xf, bpp = (pps_[4] & 3u) << 8 | pps_[5];
    const u32 height = be16(6), width = be16(8), slice_height = be16(10), slice_width = be16(12);
    char text[200];
    if (pps_[0] != 0x11) {
        std::snprintf(text, sizeof text, "the picture parameter set is of DSC version 0x%02x; the decoder takes 1.1",
                      pps_[0]);
        return text;
    }
    // Block prediction fails only when the set asks for it and the decoder lacks it; the line
    // buffer may be shallower than the decoder's, but bpc must match exactly.
    if (bpc != d.bpc || depth > d.line_buf_depth || ((pps_[4] >> 5) & 1) > d.block_prediction) {
        std::snprintf(text, sizeof text,
                      "the picture parameter set asks %u bpc, a %u-bit line buffer%s; the decoder has %u bpc, %u bits",
                      bpc, depth, (pps_[4] & 0x20) ? " and block prediction" : "", d.bpc, d.line_buf_depth);
        return text;
    }
    // The zero test must precede the division. A 1080-pixel width in 540-pixel slices gives 2,
    // which must equal the decoder's slice count.
    if (bpp > 16u * d.max_bpp || width != width_ || height != height_ || !slice_width ||
        width / slice_width != d.slices || slice_height != d.slice_height) {
        std::snprintf(text, sizeof text,
                      "the picture parameter set's %ux%u at %u/16 bpp in %ux%u slices does not fit the %ux%u panel's "
                      "decoder (%u slices of %u lines, at most %u bpp)",
                      width, height, bpp, slice_width, slice_height, width_, height_, d.slices, d.slice_height,
                      d.max_bpp);
        return text;
    }
    const dsi_dsc_stream& e = *s.dsc;
    // The set may suit the panel and still not describe what the host encodes, so each shared
    // value is compared with the stream too.
    if (e.bits_per_pixel != bpp || e.bpc != bpc || e.pic_width != width || e.pic_height != height ||
        e.slice_width != slice_width || e.slice_height != slice_height) {
        std::snprintf(text, sizeof text,
                      "the stream is coded %ux%u at %u/16 bpp, %u bpc in %ux%u slices; the picture parameter set says "
                      "%ux%u at %u/16 bpp, %u bpc in %ux%u slices",
                      e.pic_width, e.pic_height, e.bits_per_pixel, e.bpc, e.slice_width, e.slice_height, width,
                      height, bpp, bpc, slice_width, slice_height);
        return text;
    }
    return {};
}

std::string dsi_panel::dark(const dsi_stream& s) const
{
    // The order matters: causes in the panel's own state come before mismatches in the stream, so
    // the message names what to mend first.
    if (!powered_)
        return "the panel has no power (its supply GPIO " + std::to_string(c_.power_gpio) + " is low)";
    if (!released_)
        return "the panel is held in reset (its reset GPIO " + std::to_string(c_.reset_gpio) + " is low)";
    if (!init_fault_.empty())
        return "the panel is not initialised: " + init_fault_;
    if (!s.link_down.empty())
        return "the link is down: " + s.link_down;
    if (asleep_) {
        if (init_done_ < c_.init.size())
            return "the panel sleeps, and " + next_vendor_packet() + " never came";
        // Reached with the vendor sequence complete: the host never woke the panel, or put it back
        // to sleep.
        return "the panel sleeps (no exit_sleep_mode)";
    }
    if (!display_on_)
        return "the panel's display is off" + (display_fault_.empty() ? " (no set_display_on)" : ": " + display_fault_);
    // Ends the checks for command mode, so the stream and backlight tests below apply to
    // video-mode panels only.
    if (c_.command_mode)
        return "a command-mode panel shows the frames the host writes to it, which this model does not keep";
    if (!s.video)
        return "the host sends no video stream";
    char text[160];
    if (s.lanes != c_.lanes) {
        std::snprintf(text, sizeof text, "the host drives %u lanes; the panel has %u", s.lanes, c_.lanes);
        return text;
    }
    if (std::string f = dsc_fault(s); !f.empty())
        return f;
    if (!s.format || *s.format != c_.format)
        return std::string("the host sends ") + (s.format ? dsi_pixel_format_name(*s.format) : "no known") +
               " pixels; the panel takes " + dsi_pixel_format_name(c_.format);
    if (s.hactive != width_ || s.vactive != height_) {
        std::snprintf(text, sizeof text, "the host sends %ux%u; the panel is %ux%u", s.hactive, s.vactive, width_, height_);
        return text;
    }
    if (s.pipe < 0)
        return "no running pipe feeds the stream";
    if (c_.dcs_backlight) {
        // Both bits are needed: 0x2c passes, 0x20 alone does not.
        if ((control_ & dsip_bctrl_bl) != dsip_bctrl_bl) {
            std::snprintf(text, sizeof text, "its backlight is off (DCS display control 0x%02x)", control_);
            return text;
        }
        if (!brightness_)
            return "its backlight's brightness is 0";
    }
    return {};
}

}  // namespace sim

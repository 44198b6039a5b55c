/*
 * Simulates a DisplayPort sink, with optional repeaters, behind the AUX channel. transact() takes
 * a raw request, lets an injected fault answer in its place, and otherwise passes it to native()
 * for DPCD registers or i2c() for the DDC bus. DPCD contents live in one map that build_image()
 * fills; writes to training registers run train(), which computes a lane status that becomes
 * visible only after a delay. Reads of lane status filter that result through the signal the
 * source sends at that moment, so losing the signal shows without a new write.
 */
#include "dp_sink.h"

#include <algorithm>

namespace sim {

namespace {

// A sink answers an I2C-over-AUX read in this window after the request;
// bytes still on the DDC bus then are deferred or left out.
constexpr u64 i2c_reply_window_ns = 250 * us;
// These are the values of the pattern field in the training register, which is why the fourth
// pattern is 7 and not 4.
constexpr u8 tps1 = 1, tps2 = 2, tps3 = 3, tps4 = 7;
constexpr u8 lane_cr_done = 0x1;
constexpr u8 lane_locked = 0x7;  // clock recovery, equalisation, symbol lock
constexpr u8 interlane_align_done = 0x1;
constexpr u8 receive_port0_in_sync = 0x1;
constexpr u8 link_rates[] = {0x06, 0x0a, 0x14, 0x1e};

// The written range is half open, while hi is inclusive. Two bytes at 0x100 touch 0x101 but not
// 0x102.
bool dpcd_touches(u32 first, size_t n, u32 lo, u32 hi) { return first <= hi && first + n > lo; }

// A repeater's training pattern and lane settings.
bool lttpr_training(u32 a)
{
    if (a < dpcd::lttpr_training_pattern)
        return false;
    u32 at = a - dpcd::lttpr_training_pattern;
    // Each repeater has a block of registers lttpr_stride apart; the first five of a block are the
    // pattern and the four lane settings.
    return at / dpcd::lttpr_stride < 8 && at % dpcd::lttpr_stride <= 4;
}

// Registers a source may write; the rest of the DPCD is read-only.
bool writable(u32 a)
{
    return (a >= 0x030 && a <= 0x03f) || (a >= 0x100 && a <= 0x1ff) || (a >= 0x300 && a <= 0x3ff) ||
           a == dpcd::set_power || a == dpcd::test_response || a == dpcd::test_edid_checksum || (a >= 0x720 && a <= 0x7ff) || (a >= 0x1000 && a <= 0x17ff) ||
           a == dpcd::lttpr_mode || lttpr_training(a);
}

}  // namespace

// The bus clock is the later of machine time and the master's own time, so bits the master has
// already clocked out ahead are not stamped earlier than they happened. The lambda holds this, so
// the object must stay at its address. 500'000 / kHz is half a clock period in ns, 5000 at 100
// kHz, and both limits keep a zero or a huge rate from giving a division by zero or a zero period.
dp_sink::dp_sink(const dp_sink_config& c)
    : cfg_(c), faults_(c.faults),
      ddc_([this] { return std::max(i2c_line_master::machine_time(), master_.time()); }),
      master_(ddc_, "sink", std::max<u64>(1, 500'000 / std::max<u32>(1, c.i2c_khz)))
{
    eeprom_.set_edid(c.edid);
    if (!c.edid.empty())
        ddc_.attach(eeprom_);
    // Index 0 is the sink and 1 to lttprs are the repeaters, 1 being the one next to the sink.
    // Only the sink's required swing and pre-emphasis come from the configuration here.
    train_.resize(1 + c.lttprs);
    for (size_t i = 0; i < 4; i++) {
        train_[0].required_swing[i] = c.required_swing[i];
        train_[0].required_preemph[i] = c.required_preemph[i];
    }
    build_image();
}

dp_sink::~dp_sink() = default;

// Nine clocks a byte, eight data bits and the acknowledge: 90'000 ns at 100 kHz.
u64 dp_sink::i2c_byte_ns() const { return 9 * 1'000'000 / std::max<u32>(1, cfg_.i2c_khz); }

// Fills the registers from the configuration. The order matters in two places: the extended
// capabilities copy registers stored before them, and the configured overrides come last so that
// they win.
void dp_sink::build_image()
{
    const dp_sink_config& c = cfg_;
    store(dpcd::rev, c.revision);
    store(dpcd::max_link_rate, c.max_link_rate);
    store(dpcd::max_lane_count, static_cast<u8>((c.max_lanes & 0x1f) | (c.tps3 ? 0x40 : 0) | (c.enhanced_framing ? 0x80 : 0)));
    store(dpcd::max_downspread, static_cast<u8>(0x01 | (c.tps4 ? 0x80 : 0)));
    store(dpcd::channel_coding, 0x01);
    store(dpcd::port_count, c.oui ? 0x80 : 0x00);
    store(dpcd::receive_port0, c.edid.empty() ? 0x00 : 0x02);
    store(dpcd::training_interval, static_cast<u8>((c.training_interval & 0x7f) | (c.extended_revision ? 0x80 : 0)));
    if (c.extended_revision) {
        // The copy takes the first 16 registers as they stand here, so the base capabilities must
        // be stored above. Overrides from c.dpcd come later and do not reach the copy.
        for (u32 i = 0; i < 16; i++)
            store(dpcd::extended_caps + i, dpcd_byte(i));
        store(dpcd::extended_caps + dpcd::rev, c.extended_revision);
        if (c.extended_max_link_rate)
            store(dpcd::extended_caps + dpcd::max_link_rate, c.extended_max_link_rate);
    }
    for (size_t i = 0; i < c.link_rates.size() && i < 8; i++) {
        // A rate of 270'000 kHz gives 13'500, or 0x34bc, stored low byte first as bc 34.
        u32 v = c.link_rates[i] / 20;  // 200 kHz units of the bit rate
        store(dpcd::supported_rates + 2 * static_cast<u32>(i), static_cast<u8>(v));
        store(dpcd::supported_rates + 2 * static_cast<u32>(i) + 1, static_cast<u8>(v >> 8));
    }
    if (c.dsc) {
        // DSC 1.2 decoder: 1, 2 or 4 slices up to 2560 pixels wide, RGB at
        // 8 and 10 bpc, block prediction, up to 16 bpp.
        static constexpr u8 dsc_caps[] = {0x01, 0x21, 0x00, 0x0f, 0x0b, 0x08, 0x01, 0x00, 0x01, 0x01, 0x06, 0x11, 0x08, 0x00};
        for (u32 i = 0; i < sizeof(dsc_caps); i++)
            store(dpcd::dsc_support + i, dsc_caps[i]);
    }
    store(dpcd::fec_cap, c.fec ? 0x01 : 0x00);
    store(dpcd::sink_count, c.sink_count & 0x3f);
    if (c.oui) {
        store(dpcd::sink_oui, static_cast<u8>(c.oui >> 16));
        store(dpcd::sink_oui + 1, static_cast<u8>(c.oui >> 8));
        store(dpcd::sink_oui + 2, static_cast<u8>(c.oui));
        for (u32 i = 0; i < 6 && i < c.device_id.size(); i++)
            store(dpcd::sink_oui + 3 + i, static_cast<u8>(c.device_id[i]));
        store(dpcd::sink_oui + 9, c.hw_revision);
        store(dpcd::sink_oui + 10, c.sw_major);
        store(dpcd::sink_oui + 11, c.sw_minor);
    }
    store(dpcd::set_power, 0x01);
    if (c.edp && c.psr_version) {
        store(dpcd::psr_support, c.psr_version);
        store(dpcd::psr_caps, c.psr_caps);
        store(dpcd::psr2_su_x_granularity, static_cast<u8>(c.psr2_su_x));
        store(dpcd::psr2_su_x_granularity + 1, static_cast<u8>(c.psr2_su_x >> 8));
        store(dpcd::psr2_su_y_granularity, c.psr2_su_y);
        store(dpcd::receiver_alpm_cap, c.alpm ? 0x01 : 0x00);
        store(dpcd::sync_latency, c.sync_latency & 0x0f);
        store(dpcd::early_scanline, c.early_scanline & 0x03);
    }
    if (c.edp) {
        store(dpcd::edp_rev, c.edp_revision);
        // TCON brightness, enable over AUX; brightness over AUX in 16 bits,
        // frequency settable.
        // Bit 7: the panel takes power states (a PSR panel must).
        store(dpcd::edp_general_cap_1,
              static_cast<u8>((c.aux_backlight ? 0x05 : 0x00) | (c.psr_version ? 0x80 : 0x00)));
        store(dpcd::edp_backlight_cap, c.aux_backlight ? 0x26 : 0x01);
        store(dpcd::edp_pwmgen_bits, 0x10);
        store(dpcd::edp_pwmgen_bits_min, 0x08);
        store(dpcd::edp_pwmgen_bits_max, 0x10);
        if (c.hdr_backlight) {
            store(dpcd::hdr_backlight_caps, c.hdr_backlight);
            store(dpcd::hdr_backlight_caps + 1, 0x10);
            store(dpcd::hdr_backlight_caps + 2, c.hdr_sdr_over_aux ? 0x01 : 0x00);
        }
    }
    if (c.lttprs) {
        store(dpcd::lttpr_caps, 0x14);
        store(dpcd::lttpr_caps + 1, c.extended_max_link_rate ? c.extended_max_link_rate : c.max_link_rate);
        // The count is coded as a single bit running downwards: 1 repeater is 0x80, 2 are 0x40 and
        // 8 are 0x01. Larger counts are reported as 8.
        store(dpcd::lttpr_caps + 2, static_cast<u8>(0x80 >> (std::min<u8>(c.lttprs, 8) - 1)));
        store(dpcd::lttpr_mode, dpcd::lttpr_transparent);
        store(dpcd::lttpr_caps + 4, c.max_lanes);
        for (u32 n = 1; n <= c.lttprs; n++) {
            u32 caps = dpcd::lttpr_phy_caps + dpcd::lttpr_stride * (n - 1);
            store(caps + 1, static_cast<u8>((c.lttpr_swing3 ? 1 : 0) | (c.lttpr_preemph3 ? 2 : 0)));
        }
    }
    // Written with store(), so overrides also reach registers the source cannot write, and they
    // replace what was set above.
    for (auto& [address, bytes] : c.dpcd)
        for (size_t i = 0; i < bytes.size(); i++)
            store(address + static_cast<u32>(i), bytes[i]);
}

u8 dp_sink::dpcd_byte(u32 address) const
{
    // The map holds just the registers that were stored; others read as 0.
    auto it = dpcd_.find(address);
    return it == dpcd_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Link training.

bool dp_sink::rate_valid() const
{
    u8 code = dpcd_byte(dpcd::link_bw_set);
    u8 lanes = dpcd_byte(dpcd::lane_count_set) & 0x1f;
    u8 max_lanes = cfg_.max_lanes;
    if (lanes != 1 && lanes != 2 && lanes != 4)
        return false;
    if (lanes > max_lanes)
        return false;
    // A bandwidth code of 0 selects a rate by index from the sink's own table, which has at most 8
    // entries. With an empty table no index is valid.
    if (code == 0)
        return dpcd_byte(dpcd::link_rate_set) < std::min<size_t>(cfg_.link_rates.size(), 8);
    u8 max = cfg_.extended_revision && cfg_.extended_max_link_rate ? cfg_.extended_max_link_rate : cfg_.max_link_rate;
    return std::find(std::begin(link_rates), std::end(link_rates), code) != std::end(link_rates) && code <= max;
}

bool dp_sink::non_transparent() const
{
    return train_.size() > 1 && dpcd_byte(dpcd::lttpr_mode) == dpcd::lttpr_non_transparent;
}

// Moves a finished result from pending to shown once its time has come. Callers must go through
// here before they read shown or replace pending, or a result already due is missed.
const std::array<u8, 6>& dp_sink::status(trainer& t, u64 now)
{
    if (now >= t.visible_at)
        t.shown = t.pending;
    return t.shown;
}

// The PHY's receiver locks only while the transmitter upstream of it runs:
// the source for the repeater nearest to it, else the next repeater.
bool dp_sink::phy_locked(size_t phy, u64 now)
{
    // A higher index lies nearer the source. With two repeaters the sink waits for PHY 1 and PHY 1
    // for PHY 2, which has the source itself upstream and is taken as locked. In transparent mode
    // there is nothing to wait for.
    if (!non_transparent() || phy + 1 >= train_.size())
        return true;
    return seen(phy + 1, now)[2] & interlane_align_done;
}

u32 dp_sink::link_rate_khz() const
{
    constexpr u32 code_khz = 27000;
    u8 code = dpcd_byte(dpcd::link_bw_set);
    // Code 0x1e gives 30 * 27'000 = 810'000 kHz. An index outside the table gives 0, which
    // through_source() cannot match, as it demands a nonzero rate.
    if (code)
        return code * code_khz;
    u8 index = dpcd_byte(dpcd::link_rate_set);
    return index < cfg_.link_rates.size() && index < 8 ? cfg_.link_rates[index] : 0;
}

// A PHY's status as the link lets it be now: the lanes keep what they
// reached while the source sends at the rate.
std::array<u8, 6> dp_sink::seen(size_t phy, u64 now) { return through_source(status(train_[phy], now), phy, 0); }

// A status as the link lets it be: each lane keeps the bits of what reaches
// it. The PHY the source drives needs the source's signal at the rate and,
// while it trains with `pattern`, that pattern; those behind a repeater are
// driven by the repeater, which stops when the source does.
std::array<u8, 6> dp_sink::through_source(std::array<u8, 6> s, size_t phy, u8 pattern)
{
    // Without a source callback the status passes unchanged, so the link is judged by the
    // registers alone.
    if (!source_)
        return s;
    using P = dp_source_signal::pattern;
    dp_source_signal sig = source_();
    bool signal = sig.driving && sig.rate_khz != 0 && sig.rate_khz == link_rate_khz();
    // The PHY the source drives directly: the last repeater in non-transparent mode, otherwise the
    // sink.
    size_t driven = non_transparent() ? train_.size() - 1 : 0;
    u8 allowed = 0;
    if (!signal) {
        allowed = 0;
    } else if (phy != driven || pattern == 0) {
        // A PHY that is not being trained directly keeps full lock while something is sent, and
        // only clock recovery when the source drives without a pattern or stream.
        allowed = sig.sent == P::none ? lane_cr_done : lane_locked;
    } else {
        bool training = sig.sent == P::tps1 || sig.sent == P::tps2 || sig.sent == P::tps3 || sig.sent == P::tps4;
        bool same = (pattern == tps1 && sig.sent == P::tps1) || (pattern == tps2 && sig.sent == P::tps2) ||
                    (pattern == tps3 && sig.sent == P::tps3) || (pattern == tps4 && sig.sent == P::tps4);
        // The right pattern allows full lock, another training pattern still carries a clock, and
        // anything else allows nothing during training.
        allowed = same ? lane_locked : training ? lane_cr_done : 0;
    }
    u8 lanes = dpcd_byte(dpcd::lane_count_set) & 0x1f;
    // Outside training the stream is striped over the lanes the source
    // sends: over another count the sink cannot align them.
    bool aligned = lanes != 0 && (phy != driven || pattern != 0 || !signal || sig.lanes == lanes);
    for (u32 lane = 0; lane < 4; lane++) {
        // Two lanes share a byte, the even one in the low nibble. Lane 3 is the high nibble of
        // byte 1.
        u32 shift = 4 * (lane & 1);
        u8 nib = static_cast<u8>((s[lane / 2] >> shift) & 0xf);
        u8 keep = lane < sig.lanes || phy != driven ? allowed : 0;
        u8 now_nib = nib & keep;
        s[lane / 2] = static_cast<u8>((s[lane / 2] & ~(0xf << shift)) | now_nib << shift);
        if (lane < lanes)
            aligned = aligned && (now_nib & lane_locked) == lane_locked;
    }
    // Bits are only ever taken away here: alignment is cleared if a lane in use lacks full lock,
    // but not set if it was missing in the input.
    if (!aligned) {
        s[2] &= static_cast<u8>(~interlane_align_done);
        s[3] &= static_cast<u8>(~receive_port0_in_sync);
    }
    return s;
}

void dp_sink::train(size_t phy, u64 now)
{
    trainer& t = train_[phy];
    u32 base = phy == 0 ? dpcd::training_pattern_set
                        : dpcd::lttpr_training_pattern + dpcd::lttpr_stride * static_cast<u32>(phy - 1);
    t.pattern = dpcd_byte(base) & 0x0f;
    for (u32 i = 0; i < 4; i++)
        t.lanes[i] = dpcd_byte(base + 1 + i);
    if (t.pattern == 0)
        return;  // training off: the lanes keep their state
    // Brings out an earlier result that is already due but was not read yet; the assignment to
    // pending below would otherwise overwrite it.
    status(t, now);
    u8 lanes = dpcd_byte(dpcd::lane_count_set) & 0x1f;
    // When ok is false the lanes get no lock, yet the adjust requests are still filled in.
    // Repeaters can train only in non-transparent mode.
    bool ok = rate_valid() && phy_locked(phy, now) && (phy == 0 || non_transparent()) &&
              std::find(cfg_.cr_fail_khz.begin(), cfg_.cr_fail_khz.end(), link_rate_khz()) == cfg_.cr_fail_khz.end();
    // The sink needs the matching capability for patterns 3 and 4; repeaters take both regardless
    // of the sink's settings.
    bool eq_pattern = t.pattern == tps2 || (t.pattern == tps3 && (phy || cfg_.tps3)) ||
                      (t.pattern == tps4 && (phy || cfg_.tps4));
    std::array<u8, 6> s{};
    bool aligned = lanes != 0;
    for (u32 lane = 0; lane < 4; lane++) {
        // An adjust request has swing in bits 1:0 and pre-emphasis in bits 3:2, while the lane
        // setting below has pre-emphasis in bits 4:3. Swing 2 with pre-emphasis 1 is 0x6 here, and
        // 0x60 for an odd lane.
        u8 adjust = static_cast<u8>(t.required_swing[lane] | t.required_preemph[lane] << 2);
        s[4 + lane / 2] |= static_cast<u8>(adjust << (4 * (lane & 1)));
        if (lane >= lanes)
            continue;
        u8 nib = 0;
        u8 swing = t.lanes[lane] & 3, pre = (t.lanes[lane] >> 3) & 3;
        // Settings above the required ones pass as well. Too little pre-emphasis costs only
        // equalisation, so clock recovery stays.
        if (ok && swing >= t.required_swing[lane]) {
            nib = lane_cr_done;
            if (eq_pattern && t.pattern != tps1 && pre >= t.required_preemph[lane])
                nib = lane_locked;
        }
        aligned = aligned && nib == lane_locked;
        s[lane / 2] |= static_cast<u8>(nib << (4 * (lane & 1)));
    }
    if (aligned) {
        s[2] = interlane_align_done;
        s[3] = receive_port0_in_sync;
    }
    // The source's signal counts twice: here with the pattern, at the time of the write, and again
    // in seen() when the status is read.
    t.pending = through_source(s, phy, t.pattern);
    // Clock recovery takes 100 us, or the read interval on a sink before
    // DPCD 1.4; equalisation takes the read interval (400 us for 0).
    u8 interval = phy == 0 ? cfg_.training_interval
                           : dpcd_byte(dpcd::lttpr_phy_caps + dpcd::lttpr_stride * static_cast<u32>(phy - 1)) & 0x7f;
    u8 revision = std::max(cfg_.revision, cfg_.extended_revision);
    // An interval of 2 gives 8 ms.
    u64 eq_ns = interval ? interval * 4 * ms : 400 * us;
    u64 cr_ns = phy == 0 && interval && revision < 0x14 ? interval * 4 * ms : cr_interval_ns;
    t.visible_at = now + (t.pattern == tps1 ? cr_ns : eq_ns);
}

// Looks at the status last shown, without moving a due result forward or asking the source.
// link_up() does both and also wants the training pattern cleared.
bool dp_sink::trained() const { return train_[0].shown[2] & interlane_align_done; }

bool dp_sink::link_up(u64 now) { return dpcd_byte(dpcd::training_pattern_set) == 0 && (seen(0, now)[2] & interlane_align_done); }

// Puts the sink into the state successful training would leave, without running train(). The lane
// settings become exactly the required ones, the adjust requests are cleared, and the result is
// shown at once. Repeaters are not touched.
void dp_sink::set_trained(u8 rate_code, u8 lanes)
{
    store(dpcd::link_bw_set, rate_code);
    store(dpcd::lane_count_set, static_cast<u8>(lanes | (cfg_.enhanced_framing ? 0x80 : 0)));
    store(dpcd::training_pattern_set, 0);
    trainer& t = train_[0];
    t.pattern = 0;
    t.pending = {};
    for (u32 lane = 0; lane < lanes && lane < 4; lane++) {
        t.lanes[lane] = static_cast<u8>(t.required_swing[lane] | t.required_preemph[lane] << 3);
        t.pending[lane / 2] |= static_cast<u8>(lane_locked << (4 * (lane & 1)));
    }
    t.pending[2] = interlane_align_done;
    t.pending[3] = receive_port0_in_sync;
    t.shown = t.pending;
    t.visible_at = 0;
}

void dp_sink::source_changed(u64 now)
{
    // During training the loss is not made lasting; seen() still filters the status by the signal
    // at each read.
    if (!source_ || dpcd_byte(dpcd::training_pattern_set) != 0)
        return;
    dp_source_signal sig = source_();
    if (sig.driving && sig.rate_khz != 0 && sig.rate_khz == link_rate_khz())
        return;
    // The lanes lose what they reached; only training brings it back.
    for (trainer& t : train_) {
        status(t, now);
        // Bytes 4 and 5, the adjust requests, survive while lock and alignment are dropped. A
        // trainer already in that state is skipped, which leaves its visible_at alone.
        std::array<u8, 6> adjust = {0, 0, 0, 0, t.pending[4], t.pending[5]};
        if (t.shown == adjust && t.pending == adjust)
            continue;
        t.shown = t.pending = adjust;
        t.visible_at = now;
    }
}

void dp_sink::lose_link(u64 now)
{
    trainer& t = train_[0];
    t.shown = t.pending = {0, 0, 0, 0, t.pending[4], t.pending[5]};
    t.visible_at = now;
    irq_hpd(now);
}

void dp_sink::request_test(u8 type, const std::map<u32, std::vector<u8>>& params, u64 now)
{
    store(dpcd::test_request, type);
    for (const auto& [address, bytes] : params)
        for (size_t i = 0; i < bytes.size(); i++)
            store(address + static_cast<u32>(i), bytes[i]);
    // The old answer is cleared and the interrupt bit set before the HPD pulse, so a source that
    // reads on the pulse finds a consistent request. The bit is ORed in to keep other pending
    // interrupts.
    store(dpcd::test_response, 0);
    store(dpcd::test_edid_checksum, 0);
    store(dpcd::device_service_irq, static_cast<u8>(dpcd_byte(dpcd::device_service_irq) | dpcd::irq_automated_test));
    irq_hpd(now);
}

// ---------------------------------------------------------------------------
// DPCD.

u8 dp_sink::dpcd_read(u32 address, u64 now)
{
    // Lane status is computed at the time of the read; the map's own bytes at these addresses are
    // not used.
    if (address >= dpcd::lane0_1_status && address < dpcd::lane0_1_status + 6)
        return seen(0, now)[address - dpcd::lane0_1_status];
    if (address >= dpcd::lane0_1_status_esi && address < dpcd::lane0_1_status_esi + 4)
        return seen(0, now)[address - dpcd::lane0_1_status_esi];
    if (address == dpcd::sink_count_esi)
        return dpcd_byte(dpcd::sink_count);
    if (address >= dpcd::lttpr_lane_status && train_.size() > 1) {
        // Repeater numbers start at 1. An address one stride and two bytes past the base gives n =
        // 2 and at = 2, the alignment byte of the second repeater.
        u32 n = (address - dpcd::lttpr_lane_status) / dpcd::lttpr_stride + 1;
        u32 at = (address - dpcd::lttpr_lane_status) % dpcd::lttpr_stride;
        if (n < train_.size() && at < 5) {
            static constexpr u8 layout[] = {0, 1, 2, 4, 5};  // lane status, align, adjust requests
            return seen(n, now)[layout[at]];
        }
    }
    return dpcd_byte(address);
}

void dp_sink::dpcd_write(u32 address, const u8* bytes, size_t n, u64 now)
{
    for (size_t i = 0; i < n; i++) {
        u32 a = (address + static_cast<u32>(i)) & 0xfffff;
        if (a == dpcd::device_service_irq || a == dpcd::service_irq_esi0 || a == dpcd::service_irq_esi1 ||
            a == dpcd::link_service_irq_esi0) {
            // A register holding 0x06 keeps 0x04 after 0x02 is written.
            store(a, static_cast<u8>(dpcd_byte(a) & ~bytes[i]));  // write one to clear
            continue;
        }
        // Writes to other registers are dropped without an error, and native() still acknowledges
        // them.
        if (writable(a))
            store(a, bytes[i]);
    }
    // New link parameters drop whatever lock the lanes had.
    if (dpcd_touches(address, n, dpcd::link_bw_set, dpcd::lane_count_set) ||
        dpcd_touches(address, n, dpcd::link_rate_set, dpcd::link_rate_set)) {
        // Must come before train(), so that one write covering rate, lane count and pattern keeps
        // its new training result instead of having it wiped.
        for (trainer& t : train_) {
            t.shown = t.pending = {};
            t.visible_at = now;
        }
    }
    if (dpcd_touches(address, n, dpcd::training_pattern_set, dpcd::training_lane0_set + 3))
        train(0, now);
    for (size_t phy = 1; phy < train_.size(); phy++) {
        u32 base = dpcd::lttpr_training_pattern + dpcd::lttpr_stride * static_cast<u32>(phy - 1);
        // A new lane setting alone is enough to run training again with the pattern already set.
        if (dpcd_touches(address, n, base, base + 4))
            train(phy, now);
    }
}

// ---------------------------------------------------------------------------
// Requests.

std::optional<aux_reply> dp_sink::fault()
{
    if (faults_.empty())
        return std::nullopt;
    aux_fault f = faults_.front();
    // A count of 3 spoils three requests: it drops to 2, then to 1, and the third use removes the
    // fault. A count of 0 matches neither branch and so lasts.
    if (f.count == 1)
        faults_.erase(faults_.begin());
    else if (f.count > 1)
        faults_.front().count--;
    switch (f.what) {
    case aux_fault::kind::defer:
        return aux_reply::code(aux::defer);
    case aux_fault::kind::nack:
        return aux_reply::code(aux::nack);
    case aux_fault::kind::timeout:
        return aux_reply::none();
    case aux_fault::kind::receive_error: {
        aux_reply r = aux_reply::code(aux::ack);
        r.corrupt = true;
        return r;
    }
    }
    return std::nullopt;
}

aux_reply dp_sink::transact(const std::vector<u8>& raw, u64 now)
{
    if (!awake(now))
        return aux_reply::none();
    aux_reply r;
    // A fault takes the place of the request, which is neither parsed nor carried out, so
    // registers and the DDC bus stay as they were.
    if (auto f = fault()) {
        r = *f;
    } else {
        auto req = aux_request::parse(raw);
        if (!req)
            return aux_reply::none();  // nothing a sink can decode
        r = req->native() ? native(*req, now) : i2c(*req, now);
    }
    if (!r.timed_out)
        r.delay_ns = cfg_.reply_delay_ns;
    return r;
}

aux_reply dp_sink::native(const aux_request& r, u64 now)
{
    // The coded length can reach 256, but a transaction carries at most 16 data bytes.
    if (r.length > aux::max_data)
        return aux_reply::code(aux::nack);
    if (r.read()) {
        aux_reply rep = aux_reply::code(aux::ack);
        for (size_t i = 0; i < r.length; i++)
            rep.bytes.push_back(dpcd_read((r.address + static_cast<u32>(i)) & 0xfffff, now));
        return rep;
    }
    if (cfg_.lttpr_refuse_non_transparent && cfg_.lttprs && r.address == dpcd::lttpr_mode && !r.data.empty() &&
        r.data[0] == dpcd::lttpr_non_transparent)
        return aux_reply::code(aux::nack);
    dpcd_write(r.address, r.data.data(), r.data.size(), now);
    return aux_reply::code(aux::ack);
}

// I2C-over-AUX: a transaction stays open while MOT is set; an address-only
// request without MOT (or data without it) ends it with STOP.
aux_reply dp_sink::i2c(const aux_request& r, u64 now)
{
    master_.catch_up(now);
    u8 address = static_cast<u8>(r.address & 0x7f);
    u8 kind = r.command & 0x3;
    bool reading = kind == aux::i2c_read;
    // Bytes read ahead belong to the transaction they were read in, so they go when it stops.
    auto end = [this] {
        master_.stop();
        prefetch_.clear();
    };
    if (r.length > aux::max_data)
        return aux_reply::code(aux::nack);
    if (kind == aux::i2c_write_status) {
        // Writes go out at once, so there is never a write left to report.
        if (!r.mot())
            end();
        return aux_reply::code(aux::ack);
    }
    // A request continues the open transaction only for the same address and direction. Writing an
    // EDID offset with MOT and then reading changes direction, so a new start is sent without a
    // stop in between.
    bool open = master_.active() && address == i2c_address_ && reading == i2c_reading_;
    if (!open) {
        prefetch_.clear();
        master_.start();
        i2c_address_ = address;
        i2c_reading_ = reading;
        if (!master_.address(address, reading)) {
            end();
            return aux_reply::code(aux::i2c_nack);
        }
    }
    if (r.address_only) {
        if (!r.mot())
            end();
        return aux_reply::code(aux::ack);
    }
    if (!reading) {
        for (u8 b : r.data) {
            // A refused byte ends the transaction even when MOT is set.
            if (!master_.write(b)) {
                end();
                return aux_reply::code(aux::i2c_nack);
            }
        }
        if (!r.mot())
            end();
        return aux_reply::code(aux::ack);
    }
    aux_reply rep = aux_reply::code(aux::ack);
    if (cfg_.i2c == dp_sink_config::i2c_timing::immediate) {
        for (size_t i = 0; i < r.length; i++)
            rep.bytes.push_back(master_.read_bits());
    } else {
        // The bytes come in one after another at the DDC rate; what is not
        // in by the reply window is deferred (or left for the next request).
        u64 t = prefetch_.empty() ? now : std::max(now, prefetch_.back().first);
        // Reading a byte moves the device on, so bytes not yet due are kept with their arrival
        // times. At 100 kHz a byte takes 90'000 ns, so two arrive within the 250'000 ns window
        // (180'000) and the third (270'000) does not.
        while (prefetch_.size() < r.length) {
            t += i2c_byte_ns();
            prefetch_.push_back({t, master_.read_bits()});
        }
        size_t ready = 0;
        while (ready < r.length && prefetch_[ready].first <= now + i2c_reply_window_ns)
            ready++;
        // In this mode a 16-byte request is deferred until all its bytes are in; otherwise the
        // reply carries those ready, two in the case above, and is deferred only when there are
        // none.
        bool whole = cfg_.i2c == dp_sink_config::i2c_timing::defer;
        if (ready == 0 || (whole && ready < r.length))
            return aux_reply::code(aux::i2c_defer);
        for (size_t i = 0; i < ready; i++)
            rep.bytes.push_back(prefetch_[i].second);
        prefetch_.erase(prefetch_.begin(), prefetch_.begin() + static_cast<long>(ready));
        // With bytes left over the transaction stays open even without MOT, because end() would
        // discard data the device has already given out.
        if (!prefetch_.empty())
            return rep;
    }
    if (!r.mot())
        end();
    return rep;
}

}  // namespace sim

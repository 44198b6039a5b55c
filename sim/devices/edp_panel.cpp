/*
 * Adds panel behaviour to a DisplayPort sink: wake-up timing, backlight state and self-refresh
 * status. Backlight values are derived from the DPCD bytes on each call, so they follow the host's
 * latest writes. Events raised on the panel's side set status bits and then pulse HPD, and the
 * host clears those bits through DPCD writes.
 */
#include "edp_panel.h"

namespace sim {

namespace {
constexpr u8 backlight_enable = 0x01;
constexpr u8 mode_mask = 0x03;
constexpr u8 mode_dpcd = 0x02;
constexpr u8 brightness_16bit = 0x04;
}  // namespace

edp_panel::edp_panel(const dp_sink_config& c, std::function<bool()> powered) : dp_sink(c), powered_(std::move(powered))
{
}

bool edp_panel::awake(u64 now)
{
    if (powered_ && !powered_())
        return false;
    // Without a since_ callback the panel is awake as soon as it has power; otherwise edp_t3_ns
    // must first pass.
    return !since_ || now >= since_() + config().edp_t3_ns;
}

bool edp_panel::backlight_enabled() const { return dpcd_byte(dpcd::edp_display_control) & backlight_enable; }

int edp_panel::brightness() const
{
    // -1 means the level is not under DPCD control, as distinct from a brightness of 0.
    if ((dpcd_byte(dpcd::edp_backlight_mode) & mode_mask) != mode_dpcd)
        return -1;
    int v = dpcd_byte(dpcd::edp_brightness_msb);
    // With the 16-bit capability, bytes 0x12 and 0x34 give 0x1234; without it the result is just
    // 0x12.
    if (dpcd_byte(dpcd::edp_backlight_cap) & brightness_16bit)
        v = v << 8 | dpcd_byte(dpcd::edp_brightness_lsb);
    return v;
}

int edp_panel::hdr_brightness() const
{
    if (!config().hdr_backlight || !(dpcd_byte(dpcd::hdr_backlight_ctrl) & 0x10))
        return -1;
    // Low byte first, the reverse of the order in brightness().
    return dpcd_byte(dpcd::hdr_backlight_level) | dpcd_byte(dpcd::hdr_backlight_level + 1) << 8;
}

u8 edp_panel::dpcd_read(u32 address, u64 now)
{
    if (address == dpcd::psr_status) {
        // Bits 2:0: 0 inactive, 2 active from the panel's frame buffer, 7
        // an internal error.
        if (internal_error_)
            return 0x07;
        return psr_enabled() && psr_source_ && psr_source_(now) ? 0x02 : 0x00;
    }
    return dp_sink::dpcd_read(address, now);
}

void edp_panel::dpcd_write(u32 address, const u8* bytes, size_t n, u64 now)
{
    for (size_t i = 0; i < n; i++) {
        const u32 a = address + static_cast<u32>(i);
        // Writing a 1 clears that bit: a stored 0x05 written with 0x01 leaves 0x04.
        if (a == dpcd::psr_error_status || a == dpcd::psr_esi || a == dpcd::receiver_alpm_status)
            store(a, static_cast<u8>(dpcd_byte(a) & ~bytes[i]));
    }
    dp_sink::dpcd_write(address, bytes, n, now);
}

void edp_panel::raise_status(u32 address, u8 bits, u64 now)
{
    // Earlier bits the host has not cleared are kept, and the status is stored before the
    // interrupt so that the host finds it when it reads.
    store(address, static_cast<u8>(dpcd_byte(address) | bits));
    irq_hpd(now);
}

void edp_panel::psr_error(u8 error_bits, u64 now) { raise_status(dpcd::psr_error_status, error_bits, now); }

void edp_panel::psr_internal_error(u64 now)
{
    internal_error_ = true;
    irq_hpd(now);
}

void edp_panel::alpm_lock_timeout(u64 now) { raise_status(dpcd::receiver_alpm_status, 0x01, now); }

void edp_panel::psr_caps_changed(u64 now) { raise_status(dpcd::psr_esi, 0x01, now); }

}  // namespace sim

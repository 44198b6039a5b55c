/*
 * Adds a protocol converter's HDMI side to the DisplayPort sink. pcon_link() turns the converter's
 * settings into DPCD contents for the base class, which handles the DP link itself. Writes go
 * through the base class first and are then stored here for the converter's registers; touching
 * link_config_1 runs link_config_written(), whose result the two status registers report.
 */
#include "dp_pcon.h"

#include <algorithm>

namespace sim {

namespace {

constexpr u8 ds_port_present = 0x01, ds_detailed_caps = 0x10;
constexpr u8 ds_type_hdmi = 3, ds_hpd_aware = 0x08;
constexpr u8 ds_frl_shift = 2, ds_src_ctl_frl = 0x20;
constexpr u8 max_tmds_600mhz = 240;  // in 2.5 MHz units
constexpr u8 max_bpc_12 = 2;
constexpr u8 cfg_src_ctl = 0x08, cfg_frl_mode = 0x20, cfg_hdmi_link = 0x80, cfg_max_rate = 0x07;
constexpr u8 st_link_active = 0x01, st_frl_ready = 0x02;

dp_sink_config pcon_link(const dp_pcon_config& c)
{
    dp_sink_config s = c.link;
    s.revision = 0x14;
    s.dpcd[dpcd::downstream_present] = {ds_port_present | ds_detailed_caps};
    s.dpcd[dpcd::port_count] = {1};
    // With max_frl_code 6 the third byte is 0x02 | 6 << 2 | 0x20 = 0x3a.
    s.dpcd[0x080] = {ds_type_hdmi | ds_hpd_aware, max_tmds_600mhz,
                     static_cast<u8>(max_bpc_12 | (c.max_frl_code & 7) << ds_frl_shift | ds_src_ctl_frl),
                     c.conversions};
    return s;
}

}  // namespace

dp_pcon::dp_pcon(const dp_pcon_config& c) : dp_sink(pcon_link(c)), pc_(c) {}

u8 dp_pcon::dpcd_read(u32 address, u64 now)
{
    switch (address) {
    case pcon_dpcd::tx_status: {
        u8 cfg = dpcd_byte(pcon_dpcd::link_config_1);
        bool ready = (cfg & (cfg_src_ctl | cfg_frl_mode)) == (cfg_src_ctl | cfg_frl_mode);
        return static_cast<u8>((ready ? st_frl_ready : 0) | (link_up_ ? st_link_active : 0));
    }
    case pcon_dpcd::link_state:
        // Bit 0 marks FRL and the trained mask sits one bit higher: mask 0x20 reads as 0x41.
        return frl_mask_ ? static_cast<u8>(1 | frl_mask_ << 1) : 0;
    default:
        return dp_sink::dpcd_read(address, now);
    }
}

void dp_pcon::dpcd_write(u32 address, const u8* bytes, size_t n, u64 now)
{
    // The base class stores just what its writable() accepts, so the loop below stores the
    // converter's registers itself.
    dp_sink::dpcd_write(address, bytes, n, now);
    for (size_t i = 0; i < n; i++) {
        u32 a = address + static_cast<u32>(i);
        if (a >= pcon_dpcd::hdmi_mode && a <= pcon_dpcd::link_config_2)
            store(a, bytes[i]);
        else if (a >= pcon_dpcd::dsc_overrides && a < pcon_dpcd::dsc_overrides + 6)
            store(a, bytes[i]);
    }
    // Runs after the whole write is stored, so a rate mask sent in the same request is already in
    // link_config_2.
    if (address <= pcon_dpcd::link_config_1 && address + n > pcon_dpcd::link_config_1)
        link_config_written();
}

// Enabling the HDMI link trains it: FRL at the highest rate the source's
// mask and the converter's maximum allow, or TMDS.
void dp_pcon::link_config_written()
{
    u8 cfg = dpcd_byte(pcon_dpcd::link_config_1);
    if (!(cfg & cfg_hdmi_link)) {
        link_up_ = false;
        frl_mask_ = 0;
        return;
    }
    link_up_ = true;
    frl_mask_ = 0;
    if (!(cfg & cfg_frl_mode) || pc_.refuse_frl)
        return;
    frl_starts_++;
    u8 allowed = dpcd_byte(pcon_dpcd::link_config_2) & 0x3f;
    u8 max_code = std::min<u8>(cfg & cfg_max_rate, pc_.max_frl_code);
    // Mask bit n stands for rate code n + 1, hence the strict comparison. With mask 0x3f and a
    // maximum code of 4, bit 3 is the first to pass and the result is 0x08. If no bit passes, the
    // mask stays 0 and the link is up in TMDS.
    for (int bit = 5; bit >= 0; bit--)
        if ((allowed & (1u << bit)) && bit < max_code) {
            frl_mask_ = static_cast<u8>(1u << bit);
            return;
        }
}

}  // namespace sim

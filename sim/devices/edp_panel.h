// An eDP panel: a DisplayPort sink (dp_sink) whose timing controller is
// powered from the panel's VDD, so that it answers AUX only while the
// panel power sequencer has panel power or VDD on, and only once its T3
// has passed since VDD came on (the time the controller takes to come up),
// with the eDP backlight registers of its DPCD (enable in the display
// control register, the brightness in DPCD mode), the sink side of panel
// self-refresh, and the EDID of a laptop panel.
#pragma once

#include "dp_sink.h"

#include <functional>

namespace sim {

class edp_panel : public dp_sink {
public:
    // `powered` tells whether the panel has power or VDD now.
    edp_panel(const dp_sink_config& c, std::function<bool()> powered);

    void set_power_source(std::function<bool()> powered) { powered_ = std::move(powered); }
    // When VDD came on (unset: the panel counts as up as soon as it is
    // powered).
    void set_powered_since(std::function<u64()> since) { since_ = std::move(since); }

    // What the backlight shows, as the panel's registers say.
    bool backlight_enabled() const;
    // 0-65535 in DPCD mode (16-bit brightness: MSB, LSB); -1 when the
    // brightness comes from the PWM pin.
    int brightness() const;
    // The vendor HDR interface: the brightness in nits when it comes from
    // the AUX registers, -1 when it does not.
    int hdr_brightness() const;

    // Panel self-refresh. The source tells whether its link is in
    // self-refresh now (unset: never); with PSR enabled in 0x170 the sink
    // status (0x2008) then shows it active from the panel's frame buffer.
    // The error, event and ALPM status bytes (0x2006, 0x2007, 0x200b) are
    // written back to clear; the faults below set them and ask for
    // service with IRQ_HPD.
    void set_psr_source(std::function<bool(u64 now)> fn) { psr_source_ = std::move(fn); }
    bool psr_enabled() const { return dpcd_byte(dpcd::psr_en_cfg) & 0x01; }
    u8 psr_config() const { return dpcd_byte(dpcd::psr_en_cfg); }
    u8 alpm_config() const { return dpcd_byte(dpcd::receiver_alpm_config); }
    // 0x2006 bits: 0 link CRC, 1 frame buffer storage, 2 VSC SDP.
    void psr_error(u8 error_bits, u64 now);
    void psr_internal_error(u64 now);
    void alpm_lock_timeout(u64 now);
    void psr_caps_changed(u64 now);

    u8 dpcd_read(u32 address, u64 now) override;
    void dpcd_write(u32 address, const u8* bytes, size_t n, u64 now) override;

protected:
    bool awake(u64 now) override;

private:
    void raise_status(u32 address, u8 bits, u64 now);

    std::function<bool()> powered_;
    std::function<bool(u64)> psr_source_;
    bool internal_error_ = false;
    std::function<u64()> since_;
};

}  // namespace sim

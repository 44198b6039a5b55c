// An eDP panel: a DisplayPort sink (dp_sink) whose timing controller is
// powered from the panel's VDD, so that it answers AUX only while the
// panel power sequencer has panel power or VDD on, and only once its T3
// has passed since VDD came on (the time the controller takes to come up),
// with the eDP backlight registers of its DPCD (enable in the display
// control register, the brightness in DPCD mode) and the EDID of a laptop
// panel.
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

protected:
    bool awake(u64 now) override;

private:
    std::function<bool()> powered_;
    std::function<u64()> since_;
};

}  // namespace sim

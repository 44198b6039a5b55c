// The display's ports from the hardware's side: which ports the board has
// (straps and the detected bits of the older port registers), the DDI
// buffers (idle until enabled with a running clock and their PHY's IO power
// well on, idle again after they are disabled, each after a delay), the DP
// transport with its status (the idle patterns go out only from an active
// buffer) and what it sends to the sink, the analog port's detection
// cycle, the panel power
// sequencer with its T1-T12 timing in virtual time, and the backlight PWM
// registers.
//
// A buffer drives its lanes with the levels it is given: before the combo
// PHYs, the buffer translation entry that DDI_BUF_CTL selects (entry 9 for
// TMDS), which drives no current at its reset value; on a combo PHY, what
// the PHY's lanes were loaded with (combo_phy.h). A lane powered down in
// the PHY sends nothing. The sink on a port is told whenever what the port
// sends may have changed.
#pragma once

#include "display_clocks.h"
#include "display_layout.h"
#include "display_power.h"
#include "regfile.h"
#include "timed_state.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {
class machine;
struct dp_source_signal;
}

namespace sim::gpu {

struct gpu_config;
class combo_phys;

class display_ports {
public:
    display_ports(regfile& regs, const platform& p, const display_layout& l, const gpu_config& c, display_clocks& clocks,
                  display_power& power, combo_phys* phys, machine& m,
                  std::function<bool(const std::string& port)> connected);
    ~display_ports();

    // Whether the eDP panel has power for its AUX channel: panel power on,
    // or VDD forced on (the first sequencer).
    bool panel_powered();
    // When the panel's VDD came on (0: before the machine started), while
    // it is on.
    u64 panel_powered_since();
    // The panel's picture can show: panel power on (not VDD alone) and the
    // backlight enabled in the sequencer.
    bool panel_lit();
    // The first sequencer reports panel power on (not VDD alone).
    bool panel_power_on();
    // The backlight PWM controller runs with a duty cycle above 0.
    bool backlight_pwm_on();
    // A DDI port's buffer drives its lanes (enabled, left idle, clocked and
    // powered); the lanes, from lane 0, that carry its signal.
    bool buffer_active(u32 port);
    u32 buffer_lanes(u32 port);
    // Why an active buffer's signal is no use (no drive current in the
    // translation entry it uses, a combo PHY that is not set up); empty
    // when it drives. `tmds`: the buffer carries HDMI or DVI.
    std::string drive_fault(u32 port, bool tmds);
    // Told, with the port, whenever what a port sends may have changed.
    void on_signal_change(std::function<void(u32 port)> fn) { signal_hook_ = std::move(fn); }
    // What a DDI port's DisplayPort transport sends (for the sink on it).
    dp_source_signal dp_signal(u32 port);
    // The transport control register serving a DDI port (0: none).
    u32 transport_ctl(u32 port);
    // MST: the transport sends the allocation change trigger (ACT) after a
    // transcoder's VC payload allocation bit changes; the sink on the port
    // is told through the hook.
    void on_act(std::function<void(u32 port)> fn) { act_hook_ = std::move(fn); }
    // The port's MST streams in the source's time-slot order: the
    // transcoder and its slot count (the TU size of its data M value).
    struct mst_stream {
        u32 transcoder;
        u32 first_slot;
        u32 slots;
    };
    std::vector<mst_stream> mst_streams(u32 port);
    // The firmware's power-on state: the panel powered up long ago, the
    // enabled buffers active.
    void panel_on_at_boot();
    void adopt_power_on_state();

private:
    struct ddi;
    struct pps;
    void build_straps();
    void build_ddi();
    void build_dp_transport();
    void build_legacy_ports();
    void build_crt();
    void build_pps();
    void build_backlight();
    bool ddi_wanted(const ddi& d);
    void ddi_update(ddi& d);
    void signal_changed(u32 port);
    void build_buf_trans();
    ddi* find_ddi(u32 port);
    bool has_output(u32 port, bool digital_only = true) const;
    void add_fixed(u32 offset, u32 reset, u32 readonly, const char* name);
    u32 pps_status(pps& s);
    void pps_control_written(pps& s, u32 old);

    regfile& regs_;
    const platform& p_;
    const display_layout& l_;
    const gpu_config& c_;
    display_clocks& clocks_;
    display_power& power_;
    combo_phys* phys_;
    machine& m_;
    std::function<bool(const std::string&)> connected_;
    std::vector<std::unique_ptr<ddi>> ddis_;
    std::function<void(u32)> act_hook_;
    std::function<void(u32)> signal_hook_;
    // Per port: the transcoders with a VC payload, in allocation order.
    std::vector<u32> vc_order_[max_ports];
    void vc_payload_changed(u32 transcoder, u32 old_func);
    std::vector<std::unique_ptr<pps>> pps_;
};

}  // namespace sim::gpu

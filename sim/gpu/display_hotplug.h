// Hot-plug detection from the hardware's side. Every output of the machine
// has a hot-plug pin: its live status shows in the interrupt bank's ISR
// (and, on the G4X family, in PORT_HOTPLUG_STAT; on Type-C ports in the
// FIA or the Type-C subsystem's status), and a pulse on the pin sets the
// port's short or long pulse status bit, by the pulse length against the
// port's programmed short-pulse duration (2 ms where there is no field),
// and latches the pin's interrupt, when the port's detection is enabled.
// Plugging or unplugging a monitor is a long pulse with the live status
// changing; a DisplayPort sink's interrupt request is a short pulse.
//
// Type-C ports (ICELAKE on) share their PHY with the USB-C side through
// the flexible I/O adapters (FIA): one FIA for ICELAKE's four ports, from
// TIGERLAKE modular FIAs of two ports each (FIA 0's lane register says
// so). A FIA shows, per port, the lanes it gave the display and the live
// state (a DP alternate mode sink, or a Thunderbolt dock), the pin
// assignment of the USB-C connector, whether the PHY is set up (always for
// a legacy connector, for DP alternate mode while a sink is there, never
// for Thunderbolt) and whether the display owns it. When the display hands
// a PHY back, its set-up status clears while the USB-C side takes it over.
// ALDERLAKE_P shows the live state and readiness per port in the Type-C
// subsystem's status instead.
//
// TC cold: on TIGERLAKE every FIA reads all ones and drops writes unless
// the driver blocked TC cold through the power controller; on ALDERLAKE_P
// a FIA does so unless the AUX well of one of its Type-C ports is on.
// ICELAKE's FIA is always readable.
#pragma once

#include "display_layout.h"
#include "irq.h"
#include "regfile.h"

#include <functional>
#include <string>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

struct gpu_config;

class display_hotplug {
public:
    display_hotplug(regfile& regs, irq_tree& irq, const platform& p, const display_layout& l, const gpu_config& c,
                    machine& m);
    ~display_hotplug();

    // Outputs are named by their port letter ("A" to "I"), the analog
    // output "VGA". False for an output the machine does not have.
    bool plug(const std::string& output, bool connected);
    bool pulse(const std::string& output, u64 length_ns);
    bool connected(const std::string& output) const;
    // Told of every change of an output's connection.
    void on_change(std::function<void(const std::string& output, bool connected)> fn)
    {
        listeners_.push_back(std::move(fn));
    }
    // The power controller saw a command (TC cold block and unblock).
    void pcode_command(u32 mailbox, u32 data0);

private:
    struct route;
    void build_routes(const gpu_config& c);
    void build_registers();
    void build_fia();
    route* find(const std::string& output);
    const route* find(const std::string& output) const;
    bool report(route& r, bool long_pulse);
    u64 short_limit_ns(const route& r);
    u32 fia_read(u32 fia, u32 offset);
    void fia_write(u32 fia, u32 offset, u32 value, u32 bytes);
    bool fia_cold(u32 fia);
    u32 fia_of(int tc) const { return modular_fia_ ? static_cast<u32>(tc) / 2 : 0; }
    u32 fia_idx(int tc) const { return modular_fia_ ? static_cast<u32>(tc) % 2 : static_cast<u32>(tc); }

    regfile& regs_;
    irq_tree& irq_;
    const platform& p_;
    const display_layout& l_;
    machine& m_;
    u64 crt_detect_ns_;
    std::vector<route> routes_;
    std::vector<std::function<void(const std::string&, bool)>> listeners_;
    bool tc_cold_blocked_ = false;
    bool modular_fia_ = false;
    u32 fia_count_ = 0;
    u32 fia_owner_[3] = {}, fia_lane_enables_[3] = {};
    // Per Type-C port: the USB-C side takes the PHY over after a release
    // until then (ns).
    std::vector<u64> tc_settle_until_;
};

}  // namespace sim::gpu

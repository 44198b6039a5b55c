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
// On TIGERLAKE the FIA registers of the Type-C ports read all ones while
// the PHYs sit in TC cold, that is unless the driver blocked TC cold
// through the power controller.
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
    u32 fia_read(u32 offset);

    regfile& regs_;
    irq_tree& irq_;
    const platform& p_;
    const display_layout& l_;
    machine& m_;
    u64 crt_detect_ns_;
    std::vector<route> routes_;
    std::vector<std::function<void(const std::string&, bool)>> listeners_;
    bool tc_cold_blocked_ = false;
    u32 fia_owner_ = 0, fia_lane_enables_ = 0;
};

}  // namespace sim::gpu

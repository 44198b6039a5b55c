// Display power from the hardware's side. The power wells' request and
// state pairs are declared with the GPU's registers; this block knows what
// each well powers, per family: the registers of which pipes (with their
// planes and cursor), transcoders and DDI ports sit in it, and the PHYs of
// which ports its IO wells feed. While a unit's well is off its registers
// read 0 and drop writes, and the access is on record (with the unclaimed
// flag where the platform has one); when a well goes off its units lose
// what was written to them and stop.
//
// Beside the wells: the fuse distribution status of the power gates, which
// follows the wells; the DC state control register; the DBUF slices, whose
// power state follows the request after a delay; and the DMC's program
// storage.
#pragma once

#include "display_layout.h"
#include "hw_faults.h"
#include "regfile.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

struct gpu_config;

// Units by mask: pipes and transcoders A.. (bit 4 the eDP transcoder), DDI
// ports A.. .
struct power_units {
    u8 pipes = 0;
    u8 transcoders = 0;
    u16 ddis = 0;
    bool empty() const { return !pipes && !transcoders && !ddis; }
};

constexpr u32 transcoder_edp_bit = 1u << 4;

// The request bits the firmware leaves in the BIOS request registers at
// power-on (main, DDI IO and AUX sets): the wells it keeps on itself, and
// those of the units a lit display uses.
struct well_requests {
    u32 main = 0, ddi = 0, aux = 0;
};
well_requests firmware_well_requests(const platform& p, const display_layout& l, const power_units& lit,
                                     int lit_aux_channel);

class display_power {
public:
    display_power(regfile& regs, const platform& p, const display_layout& l, const gpu_config& c, machine& m,
                  fault_log& faults);
    ~display_power();

    bool pipe_powered(u32 pipe);
    bool transcoder_powered(u32 t);
    bool ddi_powered(u32 port);     // the port's buffer and transport registers
    bool ddi_io_powered(u32 port);  // the port's PHY (its IO well)
    bool dbuf_slice_on(u32 slice);

    // The driver's access to a register: true when it reaches a unit whose
    // well is off, in which case it goes nowhere and is on record.
    bool gated(u32 offset, bool write, u32 value);

    // What reads 0 from power-on and what the display blocks declared: the
    // values an unpowered unit's registers return to. Called once every
    // block is built.
    void remember_power_on_values();

    // Told after the wells changed state, with the units that lost power.
    void on_change(std::function<void(const power_units& lost)> fn) { listeners_.push_back(std::move(fn)); }

private:
    struct well;
    void build_wells();
    void build_unit_map();
    void build_fuses();
    void build_dc_states();
    void build_dbuf(u64 delay_ns);
    bool well_on(const well& w);
    bool powered(const power_units& u);
    void requests_written();
    void check_wells();
    void lose_power(const power_units& lost);
    std::string unit_name(u8 unit) const;

    regfile& regs_;
    const platform& p_;
    const display_layout& l_;
    machine& m_;
    fault_log& faults_;
    u64 well_ns_;
    std::vector<well> wells_;
    std::vector<bool> was_on_;
    // Unit of each dword from the transcoders to the end of the pipes'
    // blocks (0xff: none of a well's units).
    std::vector<u8> unit_of_;
    std::vector<std::pair<u32, u32>> power_on_;  // (offset, value) of the gated registers
    std::vector<std::function<void(const power_units&)>> listeners_;
};

}  // namespace sim::gpu

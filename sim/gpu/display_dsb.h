// The display state buffer engines of display version 12 on and the
// precision palettes of display version 7 on (the super-fine segment from
// 11), as the display engine runs them.
//
// A DSB engine (three per pipe, at 0x70b00 + 0x1000 x pipe + 0x100 x
// engine) runs the instruction stream between its head and tail GGTT
// addresses when the tail is written while the engine is enabled (control
// bit 31) and not busy (control bit 0): pairs of dwords, the opcode in the
// top byte of the second; 0x01 writes the first dword to the register in
// the low 20 bits, 0x09 writes the count in the first dword of values that
// follow the pair to one register (padded to the next pair), 0x00 is
// nothing. The engine writes as the CPU would (the registers' own
// behaviour follows; a register of an unpowered unit takes nothing).
//
// A precision palette is written and read through its index and data
// ports (0x4a400 and 0x4a404 + 0x800 x pipe; the super-fine segment's at
// 0x4a408 and 0x4a40c): the index in bits 9:0 of the index port, bit 15
// advancing it with each data access.
#pragma once

#include "display_layout.h"
#include "regfile.h"

#include <array>
#include <functional>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

class ggtt;
class display_power;

class display_dsb {
public:
    static constexpr u32 palette_entries = 1024;
    static constexpr u32 fine_entries = 32;

    display_dsb(regfile& regs, ggtt& gtt, const display_layout& l, display_power& power, machine& m);

    // A pipe's precision palette (dwords in index order) and its super-fine
    // segment.
    const std::vector<u32>& palette(u32 pipe) const { return palettes_[pipe].main; }
    const std::vector<u32>& fine_palette(u32 pipe) const { return palettes_[pipe].fine; }
    // Instruction streams the engines ran, and the register writes in them.
    u32 runs() const { return runs_; }
    u32 writes() const { return writes_; }

private:
    struct port {
        u32 index = 0;
        bool advance = false;
    };
    struct pipe_palettes {
        std::vector<u32> main = std::vector<u32>(palette_entries);
        std::vector<u32> fine = std::vector<u32>(fine_entries);
        port main_port;
        port fine_port;
    };
    void add_palette_port(u32 index_reg, u32 data_reg, std::vector<u32>* lut, port* p);
    void add_engine(u32 base);
    void run(u32 base);
    u32 read_ggtt_dword(u32 address);

    regfile& regs_;
    ggtt& gtt_;
    display_power& power_;
    machine& m_;
    std::array<pipe_palettes, max_pipes> palettes_;
    u32 runs_ = 0;
    u32 writes_ = 0;
};

}  // namespace sim::gpu

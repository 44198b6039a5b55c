// Functions and helpers of the PCI layer's tests: a function that records
// the configuration cycles it sees, and capability bodies.
#pragma once

#include "host/machine.h"
#include "host/pci.h"
#include "host/sched.h"

#include <cstring>
#include <memory>
#include <vector>

// The laptop's display function (0:2.0) and ISA bridge (0:1f.0).
constexpr sim::u32 display_devfn = 2 << 3;
constexpr sim::u32 isa_devfn = 31 << 3;

namespace pci_test {

using sim::u16;
using sim::u32;
using sim::u8;
using bar = sim::pci_function::bar_desc;
using kind = sim::pci_function::bar_kind;

// One configuration write as the function saw it.
struct cfg_write {
    u32 reg;
    unsigned size;
    u32 value;
    bool operator==(const cfg_write&) const = default;
};

// A function that records the writes it gets, counts the reads of each
// byte-sized register, and notes for every BAR sizing write whether
// decoding and the writer's interrupts were off.
class recording_function : public sim::pci_function {
public:
    using sim::pci_function::pci_function;

    u32 config_read(u32 reg, unsigned size) override
    {
        if (size == 1 && reg < byte_reads.size())
            byte_reads[reg]++;
        return sim::pci_function::config_read(reg, size);
    }

    void config_write(u32 reg, unsigned size, u32 value) override
    {
        writes.push_back({reg, size, value});
        bool bar_register = reg >= sim::pci_reg::bar0 && reg < sim::pci_reg::bar0 + 24;
        if (bar_register && value == 0xffffffffu) {
            sizing_writes++;
            if (memory_decode() || io_decode())
                sized_while_decoding = true;
            if (machine_ && machine_->current_thread() && machine_->current_thread()->irq_enabled)
                sized_with_interrupts = true;
        }
        sim::pci_function::config_write(reg, size, value);
    }

    std::vector<cfg_write> writes;
    std::vector<unsigned> byte_reads = std::vector<unsigned>(256);
    unsigned sizing_writes = 0;
    bool sized_while_decoding = false;
    bool sized_with_interrupts = false;
};

// Little-endian words of a capability body; offsets count from the
// capability's id byte, as the registers do.
inline void put16(std::vector<u8>& body, u32 at, u16 v) { std::memcpy(&body[at - 2], &v, 2); }
inline void put32(std::vector<u8>& body, u32 at, u32 v) { std::memcpy(&body[at - 2], &v, 4); }

constexpr u32 express_body_size = 0x3c - 2;

// A PCI Express capability body of the given version with a link status
// word; device control and the control registers are writable.
inline std::vector<u8> express_body(u16 version, u16 link_status = 0)
{
    std::vector<u8> body(express_body_size);
    put16(body, 0x02, version);
    put16(body, 0x12, link_status);
    return body;
}

inline std::vector<u8> express_writable()
{
    std::vector<u8> w(express_body_size);
    for (u32 reg : {0x08u, 0x10u, 0x28u, 0x30u})
        put16(w, reg, 0xffff);
    return w;
}

}  // namespace pci_test

// The GT's interrupts from the engines to the banks the driver reads, per
// generation:
// - graphics versions 2 to 4: the user interrupts show in the main bank
//   (render bit 1, G4X video decode bit 25); the master error bit 15 follows
//   the render error registers (EIR & ~EMR);
// - version 5: the GT bank (render bit 0, video decode bit 5);
// - versions 6 and 7: the GT bank (render bit 0, video decode 12, copy 22;
//   errors 3, 15, 25) and the PM bank (video enhancement bit 10), each
//   behind the engine's own mask (RING_IMR, in the same bit positions);
// - versions 8 to 10: the four GT banks under the master control, each
//   engine's 16 bits at its place there, behind RING_IMR in those positions;
// - version 11 on: two banks of interrupt dwords under the graphics master,
//   one bit per engine, gated by the class enables and the engine masks; the
//   engine's bits show in the bank's identity register a while after the
//   driver wrote the bit to the selector, and writing the identity's valid
//   bit acknowledges them.
// The GuC's interrupt to the host: bit 31 of GT set 2 on versions 9 and 10,
// bank 0 bit 25 (other class, instance 0) from version 11.
#pragma once

#include "gt_layout.h"
#include "irq.h"
#include "regfile.h"

#include <array>
#include <functional>

namespace sim::gpu {

// An engine's interrupt bits in its own 16-bit field.
namespace engine_irq {
constexpr u32 user = 1u << 0;
constexpr u32 error = 1u << 3;
constexpr u32 context_switch = 1u << 8;
constexpr u32 semaphore = 1u << 11;
}  // namespace engine_irq

class gt_interrupts {
public:
    gt_interrupts(regfile& regs, irq_tree& irq, const platform& p, u32 engines, std::function<u64()> clock,
                  u64 identity_ns);

    // Events of an engine (its own bits); what its masks let through latches
    // in the banks. Returns the bits that got through.
    u32 raise(u32 engine, u32 bits);
    // The GuC's interrupt to the host (graphics version 9 on).
    void raise_guc();
    // Events of the power unit (PM interrupt bits): the PM bank of versions
    // 6 and 7, GT set 2 of versions 8 to 10, from version 11 bank 0 bit 16
    // (other class, instance 1) behind the PM enable and mask fields. The
    // bits that got through.
    u32 raise_pm(u32 bits);
    // Versions 2 to 4: the render engine's error output, as a level.
    void error_level(bool on);

private:
    struct source {
        u32 bank = 0, bit = 0;
        u32 pending = 0;      // bits not yet acknowledged through the identity
        bool present = false;
    };
    void build_gen11();
    void gen11_latch(u32 bank);
    u32 gen11_identity(u32 bank);

    regfile& regs_;
    irq_tree& irq_;
    const platform& p_;
    std::function<u64()> clock_;
    u64 identity_ns_;
    std::array<source, gt_engine_ids> sources_{};
    u32 guc_pending_ = 0;
    u32 pm_pending_ = 0;
    u32 dw_[2] = {0, 0};
    u32 selected_[2] = {0, 0};
    u64 selected_at_[2] = {0, 0};
    int input_[2] = {-1, -1};
};

}  // namespace sim::gpu

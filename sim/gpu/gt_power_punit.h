// The GT frequency side of the VALLEYVIEW and CHERRYVIEW power unit, from
// the hardware's side:
// - the fused limits behind the sideband: CHERRYVIEW's Punit 0x136 (the
//   maximum of an 8, 12 and 16 EU part in bits 31:24, 23:16 and 15:8, RP1
//   in bits 7:0), 0xdf (RPe, bits 15:8) and 0x137 (minimum, bits 15:8);
//   VALLEYVIEW's NC 0x1c (maximum in bits 10:3, RP1 in bits 18:11), NC 0x30
//   bits 31:27 with NC 0x34 bits 2:0 (RPe) and Punit 0xd3 (minimum, bits
//   7:0);
// - the frequency request (Punit 0xd4) and its status (Punit 0xd8: the
//   current opcode in bits 15:8, following the request clamped to the
//   fused range a while after it; bit 4 GPLL running; VALLEYVIEW's memory
//   speed in bits 7:6, here 2: 1066 MHz);
// - the render and media C0 residency counters (0x138118, 0x13811c) in
//   1.28 us ticks of the time the render engine (the others: media) spent
//   running commands;
// The GT's interrupt banks of these parts are not modelled, so no PM event
// reaches the driver from here.
#pragma once

#include "gt_irq.h"
#include "platform.h"
#include "regfile.h"

#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

class gt_model;
class sideband_units;

class vlv_gt_freq {
public:
    static constexpr u32 punit_port = 0x04, nc_port = 0x11;
    static constexpr u32 freq_req = 0xd4, freq_sts = 0xd8, soc_override = 0x04;

    vlv_gt_freq(machine& m, regfile& regs, sideband_units& sideband, gt_model& gt, const platform& p);
    ~vlv_gt_freq();

    // Opcodes: the fused range, the last request and what runs now.
    u32 rp0_opcode() const { return rp0_; }
    u32 rp1_opcode() const { return rp1_; }
    u32 rpe_opcode() const { return rpe_; }
    u32 rpn_opcode() const { return rpn_; }
    u32 requested_opcode() const { return req_; }
    u32 current_opcode();
    // Every request the driver wrote, in order.
    const std::vector<u32>& requests() const { return requests_; }

private:
    u32 c0_read(bool render);

    machine& m_;
    regfile& regs_;
    sideband_units& sideband_;
    gt_model& gt_;
    bool chv_;
    u32 rp0_, rp1_, rpe_, rpn_;
    u32 req_, last_cur_;
    u64 req_at_ = 0;
    std::vector<u32> requests_;
};

}  // namespace sim::gpu

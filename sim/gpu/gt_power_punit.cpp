/*
 * Publishes fused frequency limits as sideband registers and then answers requests, status reads
 * and residency reads through hooks. A request is only noted with its time; the status is put
 * together at each read, when the clock shows whether the change has taken effect. The C0 counters
 * are likewise computed on demand, from the busy time the engines keep, so this code needs no
 * timer.
 */
#include "gt_power_punit.h"

#include "gt.h"
#include "gt_layout.h"
#include "sideband.h"

#include "host/machine.h"

#include <algorithm>

namespace sim::gpu {

namespace {

// CHERRYVIEW: opcodes are even; 40 MHz each on its 160 MHz GPLL reference.
constexpr u32 chv_fuse_max = 0x136, chv_rpe = 0xdf, chv_fuse_min = 0x137;
constexpr u32 chv_rp0_8eu = 14, chv_rp0_12eu = 16, chv_rp0_16eu = 18, chv_rp1 = 12, chv_rpe_op = 10, chv_rpn = 6;
// VALLEYVIEW: opcode 0xb7 is 0 MHz, each step 25 MHz on its reference.
constexpr u32 vlv_nc_fuse = 0x1c, vlv_nc_rpe_lo = 0x30, vlv_nc_rpe_hi = 0x34, vlv_lfm = 0xd3;
constexpr u32 vlv_rp0 = 0xd8, vlv_rp1 = 0xd0, vlv_rpe_op = 0xc8, vlv_rpn = 0xc0;
constexpr u32 vlv_mem_1066 = 2u << 6;
constexpr u32 gpll_running = 1u << 4;
constexpr u64 freq_change_ns = 50'000;

constexpr u32 render_c0 = 0x138118, media_c0 = 0x13811c;
constexpr u64 c0_tick_ps = 1'280'000;

}  // namespace

vlv_gt_freq::vlv_gt_freq(machine& m, regfile& regs, sideband_units& sideband, gt_model& gt, const platform& p)
    : m_(m), regs_(regs), sideband_(sideband), gt_(gt), chv_(p.kind == platform_kind::cherryview)
{
    if (chv_) {
        rp1_ = chv_rp1, rpe_ = chv_rpe_op, rpn_ = chv_rpn;
        sideband_.set_iosf(punit_port, chv_fuse_max, chv_rp0_8eu << 24 | chv_rp0_12eu << 16 | chv_rp0_16eu << 8 | chv_rp1);
        sideband_.set_iosf(punit_port, chv_rpe, chv_rpe_op << 8);
        sideband_.set_iosf(punit_port, chv_fuse_min, chv_rpn << 8);
        rp0_ = chv_rp0_16eu;  // the status clamps to the widest part's range
    } else {
        rp0_ = vlv_rp0, rp1_ = vlv_rp1, rpe_ = vlv_rpe_op, rpn_ = vlv_rpn;
        sideband_.set_iosf(nc_port, vlv_nc_fuse, vlv_rp1 << 11 | vlv_rp0 << 3);
        // The RPe opcode is split over two registers: 0xc8 puts 8 in the top five bits of the
        // first and 6 in the second, and 6 * 32 + 8 is 0xc8 again.
        sideband_.set_iosf(nc_port, vlv_nc_rpe_lo, (vlv_rpe_op & 0x1f) << 27);
        sideband_.set_iosf(nc_port, vlv_nc_rpe_hi, vlv_rpe_op >> 5);
        sideband_.set_iosf(punit_port, vlv_lfm, vlv_rpn);
    }
    // Before the first request the status reports the fused minimum.
    req_ = last_cur_ = rpn_;
    sideband_.on_iosf_write(punit_port, [this](u32 reg, u32 value) {
        if (reg != freq_req)
            return;
        // Without this, an earlier request that took effect unread would be forgotten when req_ is
        // overwritten.
        current_opcode();  // settles the one before
        req_ = value & 0xff;
        req_at_ = m_.now_ns();
        requests_.push_back(req_);
    });
    sideband_.on_iosf_read(punit_port, [this](u32 reg) {
        // At opcode 0xc0 VALLEYVIEW reads 0xc090: the opcode, the memory speed in 0x80 and the
        // running GPLL in 0x10.
        if (reg == freq_sts)
            sideband_.set_iosf(punit_port, freq_sts, current_opcode() << 8 | gpll_running | (chv_ ? 0 : vlv_mem_1066));
    });

    regs_.add({.offset = render_c0, .writable = 0, .name = "VLV_RENDER_C0_COUNT"});
    regs_.add({.offset = media_c0, .writable = 0, .name = "VLV_MEDIA_C0_COUNT"});
    regs_.on_read(render_c0, [this](u32 o) { regs_.set(o, c0_read(true)); });
    regs_.on_read(media_c0, [this](u32 o) { regs_.set(o, c0_read(false)); });
}

vlv_gt_freq::~vlv_gt_freq() = default;

u32 vlv_gt_freq::current_opcode()
{
    if (m_.now_ns() >= req_at_ + freq_change_ns)
        last_cur_ = std::clamp(req_, rpn_, rp0_);
    return last_cur_;
}

u32 vlv_gt_freq::c0_read(bool render)
{
    u64 ns = 0;
    for (u32 id = 0; id < gt_engine_ids; id++)
        if (cs_engine* e = gt_.engine(id); e && (id == rcs0) == render)
            ns += e->busy_ns();
    // One millisecond of busy time gives 781 ticks. The result keeps the low 32 bits, so the
    // counter wraps.
    return static_cast<u32>(ns * 1000 / c0_tick_ps);
}

}  // namespace sim::gpu

/*
 * Turns events from the engines, the GuC and the power unit into interrupt bank bits, by a route
 * chosen from the platform's interrupt layout. In the layouts before gen11, an event that passes
 * its gate is pulsed straight into an irq_tree bank and nothing about it is kept here. In the
 * gen11 layout it collects in a pending field and sets a bit in one of two dwords, and a nonzero
 * dword holds an input of the graphics master high. The driver selects that bit, waits for the
 * identity to become valid, acknowledges it and clears the dword bit; a bit cleared before its
 * acknowledge comes straight back.
 */
#include "gt_irq.h"

#include "gt_regs.h"

#include <bit>
#include <string>

namespace sim::gpu {

namespace {

// Versions 2 to 7: where an engine's user interrupt and error show.
struct gt_legacy_route {
    const char* bank;
    u32 user_bit;
    u32 error_bit;   // 0: not reported there
    bool ring_imr;   // gated by the engine's RING_IMR in the same positions
};

// Up to version 5 every engine other than render shares one bit, and neither an error bit nor
// RING_IMR applies. From version 6 the error bit sits three above the user bit, the same spacing
// as in engine_irq.
gt_legacy_route legacy_route_of(const platform& p, u32 engine)
{
    if (p.gen <= 4)
        return {"main", engine == rcs0 ? 1u << 1 : 1u << 25, 0, false};
    if (p.gen == 5)
        return {"gt", engine == rcs0 ? 1u << 0 : 1u << 5, 0, false};
    switch (engine) {
    case rcs0:
        return {"gt", 1u << 0, 1u << 3, true};
    case vcs0:
        return {"gt", 1u << 12, 1u << 15, true};
    case bcs0:
        return {"gt", 1u << 22, 1u << 25, true};
    default:
        return {"pm", 1u << 10, 0, true};
    }
}

// Versions 8 to 10: the GT bank and the engine's place in it.
struct gen8_route {
    int bank;    // -1: none
    u32 shift;
};

// Bank 2 is missing here because raise_guc and raise_pm use it. Each engine owns 16 bits, so two
// fit in a bank: the user bit of vcs0 + 1 lands in bank 1 at bit 16.
gen8_route gen8_route_of(u32 engine)
{
    switch (engine) {
    case rcs0:
        return {0, 0};
    case bcs0:
        return {0, 16};
    case vcs0:
        return {1, 0};
    case vcs0 + 1:
        return {1, 16};
    case vecs0:
        return {3, 0};
    default:
        return {-1, 0};
    }
}

// The GuC's interrupt: its GuC-to-host bit, where it latches.
constexpr u32 guc_to_host = 1u << 15;
// Here guc_bit and pm_bit are bit positions, while guc_gen8_bit is a ready mask.
constexpr u32 guc_bank = 0, guc_bit = 25;
constexpr u32 guc_gen8_bit = 1u << 31;
constexpr u32 other_class = 4;
constexpr u32 pm_bank = 0, pm_bit = 16;
constexpr u32 gtpm_instance = 1;

// Version 11 on: the engine's enable field and mask field.
struct gen11_gate {
    u32 enable;
    u32 enable_shift;
    u32 mask;
    u32 mask_shift;
};

// All instances of a class share one enable field, but each video or enhancement instance has its
// own mask field. Two instances share a mask register, the even one in the high half: video
// instance 5 uses the third register (5 / 2 = 2, offset 8) with shift 0.
gen11_gate gen11_gate_of(u32 engine)
{
    const engine_desc& d = engine_info(engine);
    u32 odd = d.instance & 1;
    switch (d.cls) {
    case engine_class::render:
        return {gtreg::gt_enable_render_copy, 16, gtreg::gt_mask_render, 16};
    case engine_class::copy:
        return {gtreg::gt_enable_render_copy, 0, gtreg::gt_mask_copy, 16};
    case engine_class::video:
        return {gtreg::gt_enable_video, 16, gtreg::gt_mask_video + 4 * (d.instance / 2u), odd ? 0u : 16u};
    case engine_class::enhance:
        return {gtreg::gt_enable_video, 0, gtreg::gt_mask_enhance + 4 * (d.instance / 2u), odd ? 0u : 16u};
    }
    return {0, 0, 0, 0};
}

}  // namespace

gt_interrupts::gt_interrupts(regfile& regs, irq_tree& irq, const platform& p, u32 engines,
                             std::function<u64()> clock, u64 identity_ns)
    : regs_(regs), irq_(irq), p_(p), clock_(std::move(clock)), identity_ns_(identity_ns)
{
    // Filled for every layout, since raise() drops events of engines not marked present; bank and
    // bit matter only to the gen11 code.
    for (u32 id = 0; id < gt_engine_ids; id++) {
        if (!(engines >> id & 1))
            continue;
        const engine_desc& d = engine_info(id);
        source& s = sources_[id];
        s.present = true;
        // Bank 0: render bit 0, copy bit 15; bank 1: video decode i at bit
        // i, video enhancement i at bit 31 - i.
        switch (d.cls) {
        case engine_class::render:
            s = {0, 0, 0, true};
            break;
        case engine_class::copy:
            s = {0, 15, 0, true};
            break;
        case engine_class::video:
            s = {1, d.instance, 0, true};
            break;
        case engine_class::enhance:
            s = {1, 31u - d.instance, 0, true};
            break;
        }
    }
    if (p.irq == irq_layout::gen11)
        build_gen11();
}

void gt_interrupts::build_gen11()
{
    for (u32 r : {gtreg::gt_enable_render_copy, gtreg::gt_enable_video, gtreg::gt_enable_guc, gtreg::gt_enable_pm})
        regs_.add({.offset = r, .name = "GT_INTR_ENABLE"});
    // Reset to all ones, so nothing gets through until the driver clears mask bits.
    for (u32 r : {gtreg::gt_mask_render, gtreg::gt_mask_copy, gtreg::gt_mask_video, gtreg::gt_mask_video + 4,
                  gtreg::gt_mask_video + 8, gtreg::gt_mask_video + 12, gtreg::gt_mask_enhance,
                  gtreg::gt_mask_enhance + 4, gtreg::gt_mask_guc, gtreg::gt_mask_pm})
        regs_.add({.offset = r, .reset = ~0u, .name = "GT_INTR_MASK"});
    for (u32 b = 0; b < 2; b++) {
        // The returned handle is what later set_input calls need; in other layouts input_ stays
        // -1.
        input_[b] = irq_.add_input("gt dw" + std::to_string(b), "graphics master", 1u << b);
        // Writing a one clears that bit, limited to the bytes written. The latch step then sets
        // again whatever still has pending events and updates the master input, so the line drops
        // only when the whole dword is zero.
        regs_.add_block(
            gtreg::gt_intr_dw + 4 * b, gtreg::gt_intr_dw + 4 * b, [this, b](u32) { return dw_[b]; },
            [this, b](u32, u32 v, u32 bytes) {
                dw_[b] &= ~(v & bytes);
                gen11_latch(b);
            },
            [](u32) { return std::string("GT_INTR_DW"); });
        regs_.add_block(
            gtreg::gt_intr_selector + 4 * b, gtreg::gt_intr_selector + 4 * b, [this, b](u32) { return selected_[b]; },
            [this, b](u32, u32 v, u32 bytes) {
                selected_[b] = (selected_[b] & ~bytes) | (v & bytes);
                // Each selector write restarts the wait for the identity.
                selected_at_[b] = clock_();
            },
            [](u32) { return std::string("GT_INTR_IIR_SELECTOR"); });
        regs_.add_block(
            gtreg::gt_intr_identity + 4 * b, gtreg::gt_intr_identity + 4 * b,
            [this, b](u32) { return gen11_identity(b); },
            [this, b](u32, u32 v, u32 bytes) {
                // An acknowledge counts only if the identity is valid at that moment; one written
                // too early is ignored. This also guarantees a nonzero selector for countr_zero
                // below, which would otherwise give 32.
                if (!(v & bytes & gtreg::identity_valid) || !(gen11_identity(b) & gtreg::identity_valid))
                    return;
                // The acknowledge takes the bits the identity showed.
                u32 bit = static_cast<u32>(std::countr_zero(selected_[b]));
                if (b == guc_bank && bit == guc_bit)
                    guc_pending_ = 0;
                if (b == pm_bank && bit == pm_bit)
                    pm_pending_ = 0;
                for (source& s : sources_)
                    if (s.present && s.bank == b && s.bit == bit)
                        s.pending = 0;
                // The identity reads zero again until the next selector write. The dword bit is
                // left alone: the driver clears it with its own write.
                selected_[b] = 0;
            },
            [](u32) { return std::string("GT_INTR_IDENTITY"); });
    }
}

// The identity of the source the selector names, once it is valid.
u32 gt_interrupts::gen11_identity(u32 bank)
{
    // With a selector written at 1000 and a delay of 100, reads give 0 up to 1099 and the identity
    // from 1100 on.
    if (!selected_[bank] || clock_() < selected_at_[bank] + identity_ns_)
        return 0;
    // If several bits were selected, the lowest wins: 0x8001 in bank 0 names the render engine,
    // not copy.
    u32 bit = static_cast<u32>(std::countr_zero(selected_[bank]));
    for (u32 id = 0; id < gt_engine_ids; id++) {
        const source& s = sources_[id];
        if (!s.present || s.bank != bank || s.bit != bit)
            continue;
        const engine_desc& d = engine_info(id);
        // Event bits in 15:0, class from bit 16, instance from bit 20. A source with nothing
        // pending still reads as valid, with zero event bits.
        return gtreg::identity_valid | static_cast<u32>(d.cls) << 16 | static_cast<u32>(d.instance) << 20 |
               (s.pending & 0xffff);
    }
    // The other class: the GuC (instance 0) and power management, which
    // this model does not raise (instance 1).
    if (bank == guc_bank && bit == guc_bit)
        return gtreg::identity_valid | other_class << 16 | guc_pending_;
    if (bank == pm_bank && bit == pm_bit)
        return gtreg::identity_valid | other_class << 16 | gtpm_instance << 20 | (pm_pending_ & 0xffff);
    // A bit that belongs to no source also turns valid, with no event bits, so polling for the
    // valid bit ends.
    return gtreg::identity_valid | other_class << 16;
}

// A bit stays set while its source has unacknowledged events.
void gt_interrupts::gen11_latch(u32 bank)
{
    for (const source& s : sources_)
        if (s.present && s.bank == bank && s.pending)
            dw_[bank] |= 1u << s.bit;
    if (bank == guc_bank && guc_pending_)
        dw_[bank] |= 1u << guc_bit;
    if (bank == pm_bank && pm_pending_)
        dw_[bank] |= 1u << pm_bit;
    irq_.set_input(input_[bank], dw_[bank] != 0);
}

// Gates are read at the moment of the event, and an event they hold back is dropped, not replayed
// when the driver unmasks later. The result is in bank positions for the older layouts, but in the
// engine's own bits for gen11.
u32 gt_interrupts::raise(u32 engine, u32 bits)
{
    if (!bits || engine >= gt_engine_ids || !sources_[engine].present)
        return 0;
    u32 base = engine_base(engine, p_.gen);
    switch (p_.irq) {
    case irq_layout::none:
        return 0;
    case irq_layout::gmch:
    case irq_layout::ilk: {
        gt_legacy_route r = legacy_route_of(p_, engine);
        // Only user and error events have a place here; others vanish. On version 7, vcs0 with
        // both (0x9) gives 1 << 12 | 1 << 15 = 0x9000, and RING_IMR is applied after this
        // translation because it uses the bank's positions.
        u32 out = ((bits & engine_irq::user) ? r.user_bit : 0) | ((bits & engine_irq::error) ? r.error_bit : 0);
        if (r.ring_imr)
            out &= ~regs_.get(base + gtreg::ring_imr);
        if (out)
            irq_.pulse(r.bank, out);
        return out;
    }
    case irq_layout::vlv:
        // VALLEYVIEW's GT sets are not modelled; CHERRYVIEW's are gen 8's.
        if (p_.kind != platform_kind::cherryview)
            return 0;
        [[fallthrough]];
    case irq_layout::gen8: {
        gen8_route r = gen8_route_of(engine);
        if (r.bank < 0)
            return 0;
        // For vcs0 + 1, user and context switch (0x101) become 0x01010000 in bank "gt 1". The
        // shift must come before the mask, as RING_IMR uses the shifted positions.
        u32 out = (bits & 0xffff) << r.shift;
        out &= ~regs_.get(base + gtreg::ring_imr);
        if (out)
            irq_.pulse("gt " + std::to_string(r.bank), out);
        return out;
    }
    case irq_layout::gen11: {
        gen11_gate g = gen11_gate_of(engine);
        u32 enabled = regs_.get(g.enable) >> g.enable_shift & 0xffff;
        u32 masked = regs_.get(g.mask) >> g.mask_shift & 0xffff;
        u32 out = bits & enabled & ~masked;
        if (!out)
            return 0;
        source& s = sources_[engine];
        // Events add up until the identity is acknowledged, so several raises can be reported by
        // one identity read.
        s.pending |= out;
        dw_[s.bank] |= 1u << s.bit;
        irq_.set_input(input_[s.bank], true);
        return out;
    }
    }
    return 0;
}

// Version 11 on: bank 0 bit 25 behind the GuC's enable and mask fields
// (bits 31:16); versions 9 and 10: bit 31 of GT interrupt set 2.
void gt_interrupts::raise_guc()
{
    if (p_.irq == irq_layout::gen8) {
        irq_.pulse("gt 2", guc_gen8_bit);
        return;
    }
    if (p_.irq != irq_layout::gen11)
        return;
    // The shifts bind tighter than the ands, so bit 15 of guc_to_host is tested against bit 31 of
    // both registers.
    u32 out = guc_to_host & regs_.get(gtreg::gt_enable_guc) >> 16 & ~(regs_.get(gtreg::gt_mask_guc) >> 16);
    if (!out)
        return;
    guc_pending_ |= out;
    dw_[guc_bank] |= 1u << guc_bit;
    irq_.set_input(input_[guc_bank], true);
}

u32 gt_interrupts::raise_pm(u32 bits)
{
    switch (p_.irq) {
    case irq_layout::ilk:
        // This layout also serves version 5, which has no PM bank.
        if (p_.gen < 6)
            return 0;
        irq_.pulse("pm", bits);
        return bits;
    case irq_layout::gen8:
        irq_.pulse("gt 2", bits);
        return bits;
    case irq_layout::gen11: {
        // Only the low 16 event bits can pass, each gated by the bit 16 places higher in the
        // enable and mask registers: event bit 4 needs bit 20 set in the first and clear in the
        // second.
        u32 out = bits & 0xffff & regs_.get(gtreg::gt_enable_pm) >> 16 & ~(regs_.get(gtreg::gt_mask_pm) >> 16);
        if (!out)
            return 0;
        pm_pending_ |= out;
        dw_[pm_bank] |= 1u << pm_bit;
        irq_.set_input(input_[pm_bank], true);
        return out;
    }
    default:
        return 0;
    }
}

u32 gt_interrupts::pm_enabled() const
{
    switch (p_.irq) {
    case irq_layout::ilk:
        return p_.gen >= 6 ? irq_.bank_enable("pm") : 0;
    case irq_layout::gen8:
        return irq_.bank_enable("gt 2");
    case irq_layout::gen11:
        // The enable field alone; a bit reported here can still be held back by the mask in
        // raise_pm.
        return regs_.get(gtreg::gt_enable_pm) >> 16;
    default:
        return 0;
    }
}

// Unlike the pulsed events, the bit follows the caller's level, so it must be called again with
// false to drop it. Layouts other than gmch ignore the call.
void gt_interrupts::error_level(bool on)
{
    if (p_.irq == irq_layout::gmch)
        irq_.set_level("main", 1u << 15, on);
}

}  // namespace sim::gpu

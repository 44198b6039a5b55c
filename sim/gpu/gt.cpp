/*
 * Builds the GT around its engines: the constructor creates an engine for each id in the mask,
 * installs the handlers for resets, faults, TLB invalidation and tuning storage, and applies the
 * configured engine faults last. Register accesses then drive the model. A reset write acts on the
 * engines at once, while its completion is just a time that the next read of the register compares
 * with the clock, so no event is scheduled for it. Engines call back through record_fault and
 * note, which fill the fault registers and the trace.
 */
#include "gt.h"

#include "gt_regs.h"
#include "uc_regs.h"

#include "host/machine.h"

#include <bit>
#include <utility>
#include <cstdio>
#include <stdexcept>

namespace sim::gpu {

namespace {

// Serves both directions, name to kind and kind to name, so a new kind needs one row here; without
// it the name comes out empty and the word is not recognised.
constexpr std::pair<engine_fault_kind, const char*> engine_fault_words[] = {
    {engine_fault_kind::hang, "hang"},
    {engine_fault_kind::reset_stuck, "reset_stuck"},
    {engine_fault_kind::catastrophic, "catastrophic"},
    {engine_fault_kind::csb_lost, "csb_lost"},
    {engine_fault_kind::ring_dead, "ring_dead"},
};

// GEN6_GDRST's bit of each engine id.
constexpr u32 gdrst_gen6_bits[gt_engine_ids] = {0x2, 0x8, 0x4, 0x80, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0};
// Indexed by engine id like the table above. Each id has a bit here, while a zero entry above
// matches no domain bit and leaves that id to the full reset.
constexpr u32 gdrst_gen11_bits[gt_engine_ids] = {0x2,   0x4,   0x20,   0x40,   0x80,   0x100,  0x200,
                                                  0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000};

// The gen 5 and G4X reset registers name a domain in two bits.
constexpr u32 domain_render = 1;
constexpr u32 domain_media = 3;

// Stored as a completion time for a blocked reset: the clock does not get that far, so the pending
// bit stays set.
constexpr u64 reset_never = ~0ull;

}  // namespace

const char* engine_fault_name(engine_fault_kind k)
{
    for (auto& [kind, word] : engine_fault_words)
        if (kind == k)
            return word;
    return "";
}

// Matches the whole word exactly, including case; an unknown word gives nullopt and leaves the
// error to the caller.
std::optional<engine_fault_kind> engine_fault_named(std::string_view w)
{
    for (auto& [kind, word] : engine_fault_words)
        if (w == word)
            return kind;
    return std::nullopt;
}

gt_model::gt_model(machine& m, regfile& regs, irq_tree& irq, ggtt& table, const platform& p, const gt_config& c,
                   u32 engines, u64 scratch_phys)
    : m_(m),
      regs_(regs),
      p_(p),
      cfg_(c),
      mask_(engines),
      mem_(m.mem(), table, scratch_phys),
      irq_(regs, irq, p, engines, [&m] { return m.now_ns(); }, c.timing.identity_ns)
{
    // Engine constructors call regs(), hw() and timing() on this half-built object, so those
    // members must be initialised first. An id without a mask bit keeps a null pointer, which
    // later loops have to test.
    for (u32 id = 0; id < gt_engine_ids; id++)
        if (engines >> id & 1)
            engines_[id] = std::make_unique<cs_engine>(*this, id);
    build_reset_registers();
    build_fault_registers();
    build_tlb_registers();
    build_tuning_registers();
    if (p_.gen >= 9)
        guc_ = std::make_unique<guc_model>(*this, regs_, cfg_.guc);
    if (oa_unit::present(p_))
        oa_ = std::make_unique<oa_unit>(*this, regs_);
    // Runs after the engines exist because each fault is armed on its engine. A fault the machine
    // cannot have throws, so a wrong configuration yields no GT instead of one that silently
    // ignores it.
    for (const engine_fault& f : cfg_.faults) {
        cs_engine* e = engine(f.engine);
        if (!e)
            throw std::invalid_argument("engine fault on " + f.engine + ": the machine has no such engine");
        switch (f.kind) {
        case engine_fault_kind::hang:
            e->hang_after(f.after_commands);
            break;
        case engine_fault_kind::reset_stuck:
            e->block_resets(true);
            break;
        case engine_fault_kind::catastrophic:
            if (p_.gen < 8)
                throw std::invalid_argument("engine fault catastrophic: RESET_CTL is graphics version 8 on");
            e->set_catastrophic(f.after_commands);
            break;
        case engine_fault_kind::csb_lost:
            e->lose_csb_events(f.count);
            break;
        case engine_fault_kind::ring_dead:
            if (p_.gen >= 8)
                throw std::invalid_argument("engine fault ring_dead: legacy rings are graphics versions 2 to 7");
            e->refuse_start(true);
            break;
        }
    }
}

gt_model::~gt_model() = default;

u64 gt_model::now() const { return m_.now_ns(); }

// Gives null both for a name that is no engine id and for a known engine this machine lacks.
cs_engine* gt_model::engine(std::string_view name)
{
    auto id = engine_named(name);
    return id ? engine(*id) : nullptr;
}

void gt_model::note(u32 engine, std::string text)
{
    // With tracing off the text is dropped, but the caller has already built it; frequent callers
    // therefore test tracing() first.
    if (tracing_)
        trace_.push_back({now(), engine, std::move(text)});
}

std::string gt_model::trace_text() const
{
    std::string out = "# time (ns)         engine  what\n";
    char line[64];
    for (const gt_trace_entry& t : trace_) {
        std::snprintf(line, sizeof line, "%18llu  %-6s  ", static_cast<unsigned long long>(t.at_ns),
                      engine_info(t.engine).name);
        out += line;
        out += t.text;
        out += '\n';
    }
    return out;
}

std::string gt_model::report() const
{
    std::string out;
    for (const auto& e : engines_)
        if (e)
            out += "  " + e->describe() + "\n";
    // The GuC line joins only when an engine has reported, so a GT without engines still returns
    // an empty report with no heading.
    if (guc_ && !out.empty())
        out += "  " + guc_->describe() + "\n";
    return out.empty() ? out : "GT engines at " + std::to_string(now()) + " ns:\n" + out;
}

// ---------------------------------------------------------------------------
// Resets.

u32 gt_model::domain_engines(u32 bits) const
{
    // The full bit overrides the others and selects the whole mask. Otherwise the bits are looked
    // up one id at a time: 0x6 on version 11 matches the entries 0x2 and 0x4, giving ids 0 and 1,
    // or an engine mask of 0x3.
    if (bits & gtreg::gdrst_full)
        return mask_;
    const u32* table = p_.gen >= 11 ? gdrst_gen11_bits : gdrst_gen6_bits;
    u32 engines = 0;
    for (u32 id = 0; id < gt_engine_ids; id++)
        if (table[id] & bits)
            engines |= 1u << id;
    return engines & mask_;
}

// One blocked engine is enough to hold up the whole domain it belongs to.
bool gt_model::blocked(u32 engines) const
{
    for (u32 id = 0; id < gt_engine_ids; id++)
        if ((engines >> id & 1) && engines_[id] && engines_[id]->resets_blocked())
            return true;
    return false;
}

// Skips blocked engines one by one, so the others in a stuck domain still lose their state
// although the domain does not report completion.
void gt_model::reset_engines(u32 engines)
{
    for (u32 id = 0; id < gt_engine_ids; id++)
        if ((engines >> id & 1) && engines_[id] && !engines_[id]->resets_blocked())
            engines_[id]->reset();
}

// The tuning and chicken registers of the units around the engines (memory
// arbitration, slice common, clock gating, L3 and its caches, the half
// slices and rows): they keep what is written, so a setting the driver
// made can be read back, and lost when something else writes them.
void gt_model::build_tuning_registers()
{
    if (p_.gen < 4)
        return;
    static constexpr std::pair<u32, u32> units[] = {
        {0x4080, 0x4dff}, {0x5500, 0x55ff}, {0x6600, 0x66ff}, {0x7000, 0x73ff},
        {0x9400, 0x95ff}, {0xb000, 0xb4ff}, {0xe000, 0xe5ff},
    };
    // Both ends of a range are inclusive, as in the calls below.
    for (auto [first, last] : units)
        regs_.add_storage(first, last);
    // Version 11 on: each video engine's clock-gating words at 0x3f00 of
    // its block.
    if (p_.gen >= 11)
        for (u32 base : {0x1c0000u, 0x1c4000u, 0x1d0000u, 0x1d4000u, 0x1e0000u, 0x1e4000u, 0x1f0000u, 0x1f4000u})
            regs_.add_storage(base + 0x3f00, base + 0x3fff);
}

void gt_model::build_reset_registers()
{
    if (p_.gen >= 6) {
        // Each domain bit written resets its engines and reads 1 until the
        // reset is done; a domain with an engine whose resets reset_never complete
        // keeps its bit.
        regs_.add_block(
            gtreg::gdrst, gtreg::gdrst,
            [this](u32) {
                // Finished bits are dropped when the register is read.
                for (u32 b = 0; b < 32; b++)
                    if ((gdrst_ >> b & 1) && now() >= gdrst_done_[b])
                        gdrst_ &= ~(1u << b);
                return gdrst_;
            },
            [this](u32, u32 v, u32 bytes) {
                // A bit still held in gdrst_ is not fresh, so writing it again neither resets its
                // engines twice nor moves its completion time. Zero bits cancel nothing.
                u32 fresh = v & bytes & ~gdrst_;
                if (!fresh)
                    return;
                for (u32 b = 0; b < 32; b++) {
                    if (!(fresh >> b & 1))
                        continue;
                    u32 engines = domain_engines(1u << b);
                    // With the default 20,000 ns, a write at 1,000 reads back as 1 until 21,000. A
                    // domain without engines here is not blocked and completes after the same
                    // delay.
                    gdrst_done_[b] = blocked(engines) ? reset_never : now() + cfg_.timing.reset_ns;
                    reset_engines(engines);
                    note(rcs0, "GDRST domain bit " + std::to_string(b) + (blocked(engines) ? " stuck" : " reset"));
                }
                // The GuC has no engine id, so domain_engines cannot select it and its bit is
                // tested separately.
                if (guc_ && (fresh & (p_.gen >= 11 ? ucreg::gdrst_guc_gen11 : ucreg::gdrst_guc_gen9)))
                    guc_->reset();
                gdrst_ |= fresh;
            },
            [](u32) { return std::string("GEN6_GDRST"); });
    }
    if (p_.gen == 5) {
        // Bit 0 starts the reset of the domain in bits 2:1 and clears when
        // it is done.
        regs_.add_block(
            gtreg::ilk_gdsr, gtreg::ilk_gdsr,
            [this](u32) {
                if ((gdsr_ & 1) && now() >= gdsr_done_)
                    gdsr_ &= ~1u;
                return gdsr_;
            },
            [this](u32, u32 v, u32 bytes) {
                // Merging by byte lanes keeps a domain written earlier when the start bit arrives
                // in a narrower write.
                gdsr_ = (gdsr_ & ~bytes) | (v & bytes);
                if (!(gdsr_ & 1))
                    return;
                u32 domain = gdsr_ >> 1 & 3;
                // A value of 0x3 starts domain 1, the render engine, and 0x7 starts domain 3, the
                // first video engine. Domains 0 and 2 select nothing, yet the start bit still
                // clears after the delay.
                u32 engines = domain == domain_render ? 1u << rcs0 : domain == domain_media ? 1u << vcs0 : 0;
                engines &= mask_;
                gdsr_done_ = blocked(engines) ? reset_never : now() + cfg_.timing.reset_ns;
                reset_engines(engines);
            },
            [](u32) { return std::string("ILK_GDSR"); });
    }
}

// G4X: bit 0 starts the reset of the domain in bits 3:2 and clears when
// done. G33 and Pineview: bit 0 resets everything and clears when done.
// The others: bit 0 holds the GPU in reset; bit 1 shows it is.
u8 gt_model::pci_gdrst()
{
    using K = platform_kind;
    bool g4x = p_.kind == K::g45 || p_.kind == K::gm45;
    bool g33 = p_.kind == K::g33 || p_.kind == K::pineview;
    if (pci_gdrst_stuck_ || now() < pci_gdrst_at_)
        return pci_gdrst_;
    // Elsewhere bit 1 follows bit 0 after the delay: a written 1 comes to read 3, and a written 0
    // comes to read 0.
    if (g4x || g33)
        pci_gdrst_ &= static_cast<u8>(~1u);
    else
        pci_gdrst_ = static_cast<u8>((pci_gdrst_ & ~2u) | (pci_gdrst_ & 1u ? 2u : 0u));
    return pci_gdrst_;
}

void gt_model::set_pci_gdrst(u8 v)
{
    using K = platform_kind;
    bool g4x = p_.kind == K::g45 || p_.kind == K::gm45;
    // Reading first settles a transition whose time has passed, because bit 1 below is taken from
    // the shown value and not from the write. Writing 0 while 3 is shown stores 2, which becomes 0
    // after the delay.
    u8 shown = pci_gdrst();
    note(rcs0, "PCI GDRST write " + std::to_string(v));
    pci_gdrst_ = static_cast<u8>((v & ~2u) | (shown & 2u));
    if (!(v & 1)) {
        pci_gdrst_at_ = now() + cfg_.timing.reset_ns;
        return;
    }
    u32 engines = mask_;
    if (g4x) {
        u32 domain = v >> 2 & 3;
        engines = (domain == domain_render ? 1u << rcs0 : domain == domain_media ? 1u << vcs0 : 0) & mask_;
    }
    pci_gdrst_stuck_ = blocked(engines);
    pci_gdrst_at_ = now() + cfg_.timing.reset_ns;
    reset_engines(engines);
    // The hook runs when the whole GPU is reset; a G4X write names one domain and leaves it out.
    if (!g4x && gmch_reset_)
        gmch_reset_();
}

// ---------------------------------------------------------------------------
// Faults and TLBs.

void gt_model::build_fault_registers()
{
    // Versions 8 on share one set of registers between all engines, while 6 and 7 have one per
    // engine class. Older versions get none, and there record_fault just counts and traces.
    if (p_.gen >= 12) {
        for (u32 r : {gtreg::fault_gen12, gtreg::fault_data0_gen12, gtreg::fault_data1_gen12})
            regs_.add({.offset = r, .name = "GEN12_RING_FAULT"});
    } else if (p_.gen >= 8) {
        for (u32 r : {gtreg::fault_gen8, gtreg::fault_data0_gen8, gtreg::fault_data1_gen8})
            regs_.add({.offset = r, .name = "GEN8_RING_FAULT"});
    } else if (p_.gen >= 6) {
        for (u32 r :
             {gtreg::fault_gen6_render, gtreg::fault_gen6_video, gtreg::fault_gen6_copy, gtreg::fault_gen6_enhance})
            regs_.add({.offset = r, .name = "RING_FAULT_REG"});
    }
}

void gt_model::record_fault(const cs_engine& e, const gpu_space& s, u64 addr, bool write)
{
    // Counting and tracing come before the valid-bit test, so later faults are still seen when the
    // registers keep the first.
    faults_++;
    bool global = !s.per_process();
    char line[96];
    std::snprintf(line, sizeof line, "fault: %s of %s address 0x%llx, nothing mapped", write ? "write" : "read",
                  global ? "GGTT" : "PPGTT", static_cast<unsigned long long>(addr));
    note(e.id(), line);
    u32 cls = static_cast<u32>(e.cls());
    if (p_.gen >= 8) {
        u32 reg = p_.gen >= 12 ? gtreg::fault_gen12 : gtreg::fault_gen8;
        if (regs_.get(reg) & gtreg::fault_valid)
            return;  // the first fault stays until cleared
        u32 d0 = p_.gen >= 12 ? gtreg::fault_data0_gen12 : gtreg::fault_data0_gen8;
        u32 d1 = p_.gen >= 12 ? gtreg::fault_data1_gen12 : gtreg::fault_data1_gen8;
        // The page address is split over two registers: 0x123456789000 leaves 0x23456789 in the
        // first and 0x1 in the second, where bit 4 marks the global GTT.
        regs_.set(d0, static_cast<u32>(addr >> 12));
        regs_.set(d1, static_cast<u32>(addr >> 44 & 0xf) | (global ? 0x10u : 0u));
        // Class 1, instance 2 adds 0x1000 and 0x10 to the valid bit.
        regs_.set(reg, gtreg::fault_valid | cls << 12 | static_cast<u32>(e.instance()) << 3);
        return;
    }
    if (p_.gen >= 6) {
        // The order must follow the numeric values of engine_class, which index it.
        static constexpr u32 by_class[] = {gtreg::fault_gen6_render, gtreg::fault_gen6_video, gtreg::fault_gen6_enhance,
                                           gtreg::fault_gen6_copy};
        u32 reg = by_class[cls];
        if (regs_.get(reg) & gtreg::fault_valid)
            return;
        regs_.set(reg, static_cast<u32>(addr & ~0xfffull) | (global ? 1u << 11 : 0u) | gtreg::fault_valid);
    }
}

void gt_model::build_tlb_registers()
{
    // Written bits clear once the engine's TLB is invalidated.
    auto tlb = [this](u32 offset, bool masked) {
        // A masked register takes new values in its low half and the write enables in the high
        // half, hence the narrower writable bits.
        regs_.add({.offset = offset, .writable = masked ? 0xffffu : ~0u, .masked = masked, .self_clear = ~0u,
                   .self_clear_ns = cfg_.timing.flush_ns, .name = "TLB_INV"});
    };
    if (p_.gen >= 12) {
        tlb(gtreg::tlb_gen12_render, false);
        tlb(gtreg::tlb_gen12_video, true);
        tlb(gtreg::tlb_gen12_enhance, true);
        tlb(gtreg::tlb_gen12_copy, false);
    } else if (p_.gen >= 8) {
        for (u32 r : {gtreg::tlb_gen8_render, gtreg::tlb_gen8_video, gtreg::tlb_gen8_video + 4, gtreg::tlb_gen8_copy,
                      gtreg::tlb_gen8_enhance})
            tlb(r, false);
    }
}

}  // namespace sim::gpu

#include "irq.h"

#include "display_layout.h"

#include <cctype>
#include <stdexcept>

namespace sim::gpu {

struct irq_tree::node {
    std::string name;
    bool master = false;
    int parent = -1;
    u32 parent_bit = 0;
    // Bank.
    u32 imr = ~0u, ier = 0, iir = 0, queued = 0;
    u32 level = 0;        // the ISR
    u32 model_level = 0;  // levels a device block holds
    std::function<u32()> source_level;  // levels of status registers behind the bank
    // Input driven from outside.
    bool input = false;
    bool input_level = false;
    // Master.
    int enable_bank = -1;  // the bank whose IER bit 31 enables it; -1: its own register's
    bool enabled = false;
    // Both.
    u32 child_bits = 0;
    bool output = false;
};

namespace {

constexpr u32 master_enable = 1u << 31;
constexpr u32 gmch_pipe_event[] = {0x40, 0x10};  // main bank bits of pipes A and B
// VALLEYVIEW/CHERRYVIEW: the display bank at the display base, its pipe
// event bits (pipe C: CHERRYVIEW) and each pipe's PIPESTAT.
constexpr u32 vlv_display_base = 0x180000;
constexpr u32 vlv_pipe_event[] = {0x40, 0x10, 0x200};
constexpr u32 vlv_pipestat[] = {0x1f0024, 0x1f1024, 0x1f4024};
constexpr u32 vlv_display_master_bit = 1u << 24;  // not a GT bit of the master
constexpr u32 vlv_port_hotplug_stat = vlv_display_base + 0x61114;
constexpr u32 vlv_aux_done_b = 1u << 4;              // ports B, C, D: bits 4, 5, 6
constexpr u32 vlv_aux_done_bits = 7u << 4;
constexpr u32 vlv_display_port_event = 1u << 17;     // the display bank's port bit
constexpr u32 vlv_master_vlv = 0x4400c, vlv_master_chv = 0x44200;
constexpr u32 pipestat_vblank_bits = 0x6;    // vblank and start of vblank
constexpr u32 pipestat_flip_done = 0x400;
constexpr u32 pipestat_gmbus_bit = 0x800;
constexpr u32 pipestat_underrun_bit = 0x80000000;
// Interrupt status bits of PORT_HOTPLUG_STAT (G4X with its AUX bits).
constexpr u32 hotplug_int_g4x = 0x7e087c;
constexpr u32 hotplug_int_gen4 = 0x7e08c0;
constexpr u32 serr_int = 0xc4040;
constexpr u32 edp_psr_iir = 0x64838;
constexpr u32 trans_psr_iir = 0x60818;  // transcoder A's

// A bank's register name in the trace: "de pipe a" gives "DE_PIPE_A_IIR";
// the one bank of gen 3/4 has the plain names.
std::string bank_register(const std::string& bank, const char* reg)
{
    if (bank == "main")
        return reg;
    std::string n;
    for (char c : bank)
        n += c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n + "_" + reg;
}

// Bank offsets of the gen 5 and later layout: ISR, IMR, IIR, IER in a row.
struct bank_at {
    const char* name;
    u32 base;
};

}  // namespace

irq_tree::irq_tree(regfile& regs, const platform& p, std::function<void(bool)> line)
    : regs_(regs), p_(p), line_fn_(std::move(line))
{
    switch (p.irq) {
    case irq_layout::none:
        add_quiet_gt_banks();
        break;
    case irq_layout::gmch:
        build_gmch();
        break;
    case irq_layout::ilk:
        build_ilk();
        break;
    case irq_layout::gen8: {
        add_master("master", 0x44200, -1, -1, 0);
        build_gen8(0, false);
        break;
    }
    case irq_layout::vlv:
        build_vlv();
        break;
    case irq_layout::gen11: {
        add_master("graphics master", 0x190010, -1, -1, 0);
        add_bank("gu misc", 0x444f0, 0x444f4, 0x444f8, 0x444fc, 0, 1u << 29);
        add_master("display master", 0x44200, -1, 0, 1u << 16);
        build_gen8(index_of("display master"), true);
        break;
    }
    }
    update();
}

irq_tree::~irq_tree() = default;

u32 irq_tree::bank_enable(const std::string& bank) const
{
    int i = index_of(bank);
    return i < 0 ? 0 : nodes_[static_cast<size_t>(i)].ier;
}

irq_tree::node& irq_tree::add_bank(const std::string& name, u32 isr, u32 imr, u32 iir, u32 ier, int parent,
                                   u32 parent_bit)
{
    nodes_.push_back({});
    size_t i = nodes_.size() - 1;
    node& n = nodes_.back();
    n.name = name;
    n.parent = parent;
    n.parent_bit = parent_bit;
    auto self = [this, i]() -> node& { return nodes_[i]; };
    auto named = [name](const char* reg) { return [n = bank_register(name, reg)](u32) { return n; }; };
    regs_.add_block(isr, isr, [self](u32) { return self().level; }, [](u32, u32, u32) {}, named("ISR"));
    auto stored = [this, self, named](u32 offset, u32 node::*field, const char* reg) {
        regs_.add_block(
            offset, offset, [self, field](u32) { return self().*field; },
            [this, self, field](u32, u32 v, u32 bytes) {
                u32& f = self().*field;
                f = (f & ~bytes) | (v & bytes);
                update();
            },
            named(reg));
    };
    stored(imr, &node::imr, "IMR");
    stored(ier, &node::ier, "IER");
    regs_.add_block(
        iir, iir, [self](u32) { return self().iir; },
        [this, self](u32, u32 v, u32 bytes) {
            node& b = self();
            u32 clear = v & bytes & b.iir;
            b.iir &= ~clear;
            // A queued second event shows as soon as the first is cleared.
            u32 next = b.queued & clear;
            b.iir |= next;
            b.queued &= ~next;
            update();
        },
        named("IIR"));
    return n;
}

irq_tree::node& irq_tree::add_master(const std::string& name, u32 reg, int enable_bank, int parent, u32 parent_bit)
{
    nodes_.push_back({});
    size_t i = nodes_.size() - 1;
    node& n = nodes_.back();
    n.name = name;
    n.master = true;
    n.parent = parent;
    n.parent_bit = parent_bit;
    n.enable_bank = enable_bank;
    if (reg) {
        auto self = [this, i]() -> node& { return nodes_[i]; };
        regs_.add_block(
            reg, reg, [self](u32) { return (self().enabled ? master_enable : 0) | self().child_bits; },
            [this, self](u32, u32 v, u32 bytes) {
                if (bytes & master_enable)
                    self().enabled = v & master_enable;
                update();
            },
            [n = bank_register(name, "IRQ")](u32) { return n; });
    }
    return n;
}

int irq_tree::add_input(const std::string& name, const std::string& parent, u32 parent_bit)
{
    int p = index_of(parent);
    nodes_.push_back({});
    node& n = nodes_.back();
    n.name = name;
    n.input = true;
    n.parent = p;
    n.parent_bit = parent_bit;
    return static_cast<int>(nodes_.size() - 1);
}

void irq_tree::set_input(int input, bool level)
{
    node& n = nodes_.at(static_cast<size_t>(input));
    if (n.input_level == level)
        return;
    n.input_level = level;
    update();
}

int irq_tree::index_of(const std::string& name) const
{
    for (size_t i = 0; i < nodes_.size(); i++)
        if (nodes_[i].name == name)
            return static_cast<int>(i);
    throw std::invalid_argument("no interrupt bank named " + name);
}

// ---------------------------------------------------------------------------
// Layouts.

// Gen 3/4: one bank; the pipe event bits follow PIPESTAT (status bits whose
// enable bit, 16 higher, is set, and the FIFO underrun) and the display port
// bit follows the port hot-plug status.
void irq_tree::build_gmch()
{
    add_bank("main", 0x20ac, 0x20a8, 0x20a4, 0x20a0, -1, 0);
    for (u32 pipe = 0; pipe < p_.pipes && pipe < 2; pipe++)
        add_pipestat(reg::pipestat_a + pipe * reg::pipe_stride);
    // The hot-plug block declares the port registers where the display is
    // modelled; the bank only follows the status.
    if (!find_display_layout(p_)) {
        regs_.add({.offset = reg::port_hotplug_en, .name = "PORT_HOTPLUG_EN"});
        regs_.add({.offset = reg::port_hotplug_stat, .writable = 0, .w1c = ~0u, .name = "PORT_HOTPLUG_STAT"});
    }
    regs_.on_write(reg::port_hotplug_stat, [this](u32, u32, u32) { update(); });
    bool g4x = p_.kind == platform_kind::g45 || p_.kind == platform_kind::gm45;
    u32 hotplug_int = g4x ? hotplug_int_g4x : hotplug_int_gen4;
    nodes_[0].source_level = [this, hotplug_int] {
        u32 l = 0;
        for (u32 pipe = 0; pipe < p_.pipes && pipe < 2; pipe++) {
            u32 s = regs_.get(reg::pipestat_a + pipe * reg::pipe_stride);
            if ((s & (s >> 16) & 0xffff) || (s & (1u << 31)))
                l |= gmch_pipe_event[pipe];
        }
        // Only the interrupt status bits, not the live status, signal.
        if (regs_.get(reg::port_hotplug_stat) & hotplug_int)
            l |= 0x20000;
        return l;
    };
}

// The PSR interrupt identities (write 1 to clear): the eDP transcoder's
// until display version 11, one per transcoder from 12. Nothing raises them
// yet; their masks keep what is written.
void irq_tree::add_psr_identities()
{
    if (p_.display_ver < 12) {
        regs_.add({.offset = edp_psr_iir, .writable = 0, .w1c = ~0u, .name = "EDP_PSR_IIR"});
        return;
    }
    for (u32 t = 0; t < p_.pipes; t++)
        regs_.add({.offset = trans_psr_iir + 0x1000 * t, .writable = 0, .w1c = ~0u, .name = "TRANS_PSR_IIR"});
}

// VALLEYVIEW/CHERRYVIEW: the display bank under the master enable (bit 31
// of 0x4400c, of 0x44200 on CHERRYVIEW); its pipe event bits follow
// PIPESTAT as on gen 3/4. CHERRYVIEW's four GT sets sit under the master as
// on gen 8; VALLEYVIEW's GT banks are not modelled.
void irq_tree::build_vlv()
{
    bool chv = p_.kind == platform_kind::cherryview;
    add_master("master", chv ? vlv_master_chv : vlv_master_vlv, -1, -1, 0);
    add_bank("display", vlv_display_base + 0x20ac, vlv_display_base + 0x20a8, vlv_display_base + 0x20a4,
             vlv_display_base + 0x20a0, 0, vlv_display_master_bit);
    u32 pipes = p_.pipes < 3 ? p_.pipes : 3;
    for (u32 pipe = 0; pipe < pipes; pipe++)
        add_pipestat(vlv_pipestat[pipe]);
    // The display port bit follows the hot-plug and AUX done bits of the
    // port hot-plug status (declared by the display block).
    regs_.on_write(vlv_port_hotplug_stat, [this](u32, u32, u32) { update(); });
    nodes_[1].source_level = [this, pipes] {
        u32 l = 0;
        for (u32 pipe = 0; pipe < pipes; pipe++) {
            u32 s = regs_.get(vlv_pipestat[pipe]);
            if ((s & (s >> 16) & 0xffff) || (s & pipestat_underrun_bit))
                l |= vlv_pipe_event[pipe];
        }
        if (regs_.get(vlv_port_hotplug_stat) & (hotplug_int_g4x | vlv_aux_done_bits))
            l |= vlv_display_port_event;
        return l;
    };
    if (chv)
        add_gen8_gt_banks(0);
}

// A pipe event shows in the pipe's PIPESTAT status bits.
bool irq_tree::raise_vlv(event e, u32 index)
{
    u32 pipes = p_.pipes < 3 ? p_.pipes : 3;
    u32 bits = 0;
    switch (e) {
    case event::vblank:
        bits = pipestat_vblank_bits;
        break;
    case event::underrun:
        bits = pipestat_underrun_bit;
        break;
    case event::flip_done:
        bits = pipestat_flip_done;
        break;
    case event::gmbus:
        bits = pipestat_gmbus_bit;
        index = 0;
        break;
    case event::aux_done:
        if (index < 1 || index > 3)
            return false;
        regs_.set_bits(vlv_port_hotplug_stat, vlv_aux_done_b << (index - 1), true);
        update();
        return true;
    case event::hotplug:
        return false;
    }
    if (index >= pipes)
        return false;
    regs_.set_bits(vlv_pipestat[index], bits, true);
    update();
    return true;
}

void irq_tree::add_pipestat(u32 off)
{
    regs_.add({.offset = off, .writable = 0x7fff0000, .w1c = 0x8000ffff, .name = "PIPESTAT"});
    regs_.on_write(off, [this](u32, u32, u32) { update(); });
}

// VALLEYVIEW and CHERRYVIEW, whose interrupt tree is not modelled: their GT
// banks (the gen 7 GT and PM sets, or the four gen 8 sets) hold what the
// driver writes and never latch anything.
void irq_tree::add_quiet_gt_banks()
{
    auto bank = [this](u32 isr) {
        regs_.add({.offset = isr, .writable = 0, .name = "GT_ISR"});
        regs_.add({.offset = isr + 4, .reset = ~0u, .name = "GT_IMR"});
        regs_.add({.offset = isr + 8, .writable = 0, .w1c = ~0u, .name = "GT_IIR"});
        regs_.add({.offset = isr + 12, .name = "GT_IER"});
    };
    if (p_.gen >= 8) {
        for (u32 n = 0; n < 4; n++)
            bank(0x44300 + 0x10 * n);
        return;
    }
    bank(0x44010);
    bank(0x44020);
}

// Gen 5-7: DE, GT and PM banks under DE IER bit 31; the south bank is the
// PCH event bit of DE.
void irq_tree::build_ilk()
{
    add_master("master", 0, 1, -1, 0);  // enabled by bit 31 of the DE IER
    add_bank("de", 0x44000, 0x44004, 0x44008, 0x4400c, 0, 1u << 0);
    add_bank("gt", 0x44010, 0x44014, 0x44018, 0x4401c, 0, 1u << 1);
    add_bank("pm", 0x44020, 0x44024, 0x44028, 0x4402c, 0, 1u << 2);
    add_bank("sde", 0xc4000, 0xc4004, 0xc4008, 0xc400c, 1, p_.pch_event_ivb ? 1u << 28 : 1u << 21);
    // Cougar and Lynx Point's south error register.
    if (p_.gen >= 6)
        regs_.add({.offset = serr_int, .writable = 0, .w1c = ~0u, .name = "SERR_INT"});
    if (p_.gen == 7) {
        regs_.add({.offset = reg::gen7_err_int, .writable = 0, .w1c = ~0u, .name = "GEN7_ERR_INT"});
        add_psr_identities();
    }
}

// Gen 8 and later display banks under the given master; gen 8 also has its
// GT banks and the master is the root.
void irq_tree::build_gen8(int parent, bool gen11)
{
    for (u32 pipe = 0; pipe < p_.pipes; pipe++) {
        u32 base = 0x44400 + 0x10 * pipe;
        add_bank("de pipe " + std::string(1, static_cast<char>('a' + pipe)), base, base + 4, base + 8, base + 12, parent,
                 1u << (16 + pipe));
    }
    add_bank("de port", 0x44440, 0x44444, 0x44448, 0x4444c, parent, 1u << 20);
    if (gen11)
        add_bank("de hotplug", 0x44470, 0x44474, 0x44478, 0x4447c, parent, 1u << 21);
    add_bank("de misc", 0x44460, 0x44464, 0x44468, 0x4446c, parent, 1u << 22);
    add_bank("sde", 0xc4000, 0xc4004, 0xc4008, 0xc400c, parent, 1u << 23);
    add_bank("pcu", 0x444e0, 0x444e4, 0x444e8, 0x444ec, parent, 1u << 30);
    add_psr_identities();
    if (!gen11)
        add_gen8_gt_banks(parent);
}

// The four GT interrupt sets of gen 8 to 10 (CHERRYVIEW too), bits 0, 2, 4
// and 6 of their parent.
void irq_tree::add_gen8_gt_banks(int parent)
{
    for (u32 n = 0; n < 4; n++) {
        u32 base = 0x44300 + 0x10 * n;
        add_bank("gt " + std::to_string(n), base, base + 4, base + 8, base + 12, parent, 1u << (2 * n));
    }
}

// ---------------------------------------------------------------------------
// Evaluation.

void irq_tree::latch(node& n, u32 bits)
{
    u32 newly = bits & ~n.imr;
    n.queued |= newly & n.iir;
    n.iir |= newly;
}

void irq_tree::update()
{
    for (auto& n : nodes_)
        n.child_bits = 0;
    // Parents come before their children: walk from the leaves up.
    for (size_t i = nodes_.size(); i-- > 0;) {
        node& n = nodes_[i];
        if (n.input) {
            n.output = n.input_level;
        } else if (n.master) {
            if (n.enable_bank >= 0)
                n.enabled = nodes_[static_cast<size_t>(n.enable_bank)].ier & master_enable;
            n.output = n.enabled && n.child_bits;
        } else {
            u32 level = n.model_level | n.child_bits | (n.source_level ? n.source_level() : 0);
            latch(n, level & ~n.level);
            n.level = level;
            n.output = (n.iir & n.ier) != 0;
        }
        if (n.output && n.parent >= 0)
            nodes_[static_cast<size_t>(n.parent)].child_bits |= n.parent_bit;
    }
    bool line = !nodes_.empty() && nodes_.front().output;
    if (line != line_) {
        line_ = line;
        line_fn_(line);
    }
}

void irq_tree::pulse(const std::string& bank, u32 bits)
{
    latch(nodes_[static_cast<size_t>(index_of(bank))], bits);
    update();
}

void irq_tree::set_level(const std::string& bank, u32 bits, bool on, bool edge)
{
    node& n = nodes_[static_cast<size_t>(index_of(bank))];
    n.model_level = on ? n.model_level | bits : n.model_level & ~bits;
    if (on && !edge)
        n.level |= bits;
    update();
}

// ---------------------------------------------------------------------------
// Named events: where each layout shows them. An index from `first` to
// `last` moves the bank bits by `step` and the status bits by `status_step`
// per index; a bank of "de pipe" means the index's own pipe bank.

namespace {

using ev = irq_tree::event;
constexpr u8 any_gen = 0xff;
enum class parts : u8 { any, big, lp };

struct event_source {
    irq_layout layout;
    ev e;
    u8 first, last;
    u8 min_gen, max_gen;
    parts part;
    const char* bank;     // null: only a status register (it feeds the bank itself)
    u32 bits;
    u8 step;
    u32 status_reg;       // 0: none
    u32 status_stride;    // a register per index (PIPESTAT)
    u32 status_bits;
    u8 status_step;
};

constexpr u32 pipestat_vblank = 0x6;     // vblank and start-of-vblank status
constexpr u32 pipestat_underrun = 0x80000000;
constexpr u32 pipestat_gmbus = 0x800;
constexpr u32 hotplug_long = 0x3;        // a status field: long pulse, detected

constexpr event_source event_sources[] = {
    // layout          event         index  gens            parts        bank           bits        step  status                 stride          status bits       step
    {irq_layout::gmch, ev::vblank,   0, 1, 0, any_gen, parts::any, nullptr,       0,          0, reg::pipestat_a,        reg::pipe_stride, pipestat_vblank,  0},
    {irq_layout::gmch, ev::gmbus,    0, 0, 0, any_gen, parts::any, nullptr,       0,          0, reg::pipestat_a,        0,                pipestat_gmbus,   0},
    {irq_layout::gmch, ev::underrun, 0, 1, 0, any_gen, parts::any, nullptr,       0,          0, reg::pipestat_a,        reg::pipe_stride, pipestat_underrun, 0},
    {irq_layout::gmch, ev::hotplug,  1, 3, 0, any_gen, parts::any, nullptr,       0,          0, reg::port_hotplug_stat, 0,                0x60000,          2},
    {irq_layout::gmch, ev::aux_done, 1, 3, 0, any_gen, parts::any, nullptr,       0,          0, reg::port_hotplug_stat, 0,                0x10,             1},

    {irq_layout::ilk,  ev::vblank,   0, 1, 5, 6,       parts::any, "de",          0x80,       8, 0, 0, 0, 0},
    {irq_layout::ilk,  ev::vblank,   0, 2, 7, 7,       parts::any, "de",          0x1,        5, 0, 0, 0, 0},
    {irq_layout::ilk,  ev::underrun, 0, 1, 5, 6,       parts::any, "de",          0x1,        8, 0, 0, 0, 0},
    {irq_layout::ilk,  ev::underrun, 0, 2, 7, 7,       parts::any, "de",          0x40000000, 0, reg::gen7_err_int,      0,                0x1,              3},
    {irq_layout::ilk,  ev::gmbus,    0, 0, 5, 5,       parts::any, "sde",         0x1000000,  0, 0, 0, 0, 0},
    {irq_layout::ilk,  ev::gmbus,    0, 0, 6, 7,       parts::any, "sde",         0x20000,    0, 0, 0, 0, 0},
    {irq_layout::ilk,  ev::aux_done, 0, 0, 5, 6,       parts::any, "de",          0x100000,   0, 0, 0, 0, 0},
    {irq_layout::ilk,  ev::aux_done, 0, 0, 7, 7,       parts::any, "de",          0x4000000,  0, 0, 0, 0, 0},
    {irq_layout::ilk,  ev::aux_done, 1, 3, 5, 5,       parts::any, "sde",         0x2000,     1, 0, 0, 0, 0},
    {irq_layout::ilk,  ev::aux_done, 1, 3, 6, 7,       parts::any, "sde",         0x2000000,  1, 0, 0, 0, 0},
    {irq_layout::ilk,  ev::hotplug,  1, 3, 5, 5,       parts::any, "sde",         0x100,      1, reg::pch_port_hotplug,  0,                hotplug_long,     8},
    {irq_layout::ilk,  ev::hotplug,  1, 3, 6, 7,       parts::any, "sde",         0x200000,   1, reg::pch_port_hotplug,  0,                hotplug_long,     8},

    {irq_layout::gen8, ev::vblank,   0, 3, 0, any_gen, parts::any, "de pipe",     0x1,        0, 0, 0, 0, 0},
    {irq_layout::gen8, ev::underrun, 0, 3, 0, any_gen, parts::any, "de pipe",     0x80000000, 0, 0, 0, 0, 0},
    {irq_layout::gen8, ev::gmbus,    0, 0, 0, any_gen, parts::lp,  "de port",     0x2,        0, 0, 0, 0, 0},
    {irq_layout::gen8, ev::gmbus,    0, 0, 0, any_gen, parts::big, "sde",         0x20000,    0, 0, 0, 0, 0},
    {irq_layout::gen8, ev::aux_done, 0, 0, 0, any_gen, parts::any, "de port",     0x1,        0, 0, 0, 0, 0},
    {irq_layout::gen8, ev::aux_done, 1, 3, 9, any_gen, parts::any, "de port",     0x2000000,  1, 0, 0, 0, 0},
    {irq_layout::gen8, ev::hotplug,  0, 0, 0, any_gen, parts::lp,  "de port",     0x8,        0, reg::pch_port_hotplug,  0,                hotplug_long << 24, 0},
    {irq_layout::gen8, ev::hotplug,  1, 2, 0, any_gen, parts::lp,  "de port",     0x10,       1, reg::pch_port_hotplug,  0,                hotplug_long,     8},
    {irq_layout::gen8, ev::hotplug,  0, 0, 0, any_gen, parts::big, "sde",         0x1000000,  0, reg::pch_port_hotplug,  0,                hotplug_long << 24, 0},
    {irq_layout::gen8, ev::hotplug,  1, 3, 0, any_gen, parts::big, "sde",         0x200000,   1, reg::pch_port_hotplug,  0,                hotplug_long,     8},

    {irq_layout::gen11, ev::vblank,   0, 3, 0, any_gen, parts::any, "de pipe",    0x1,        0, 0, 0, 0, 0},
    {irq_layout::gen11, ev::underrun, 0, 3, 0, any_gen, parts::any, "de pipe",    0x80000000, 0, 0, 0, 0, 0},
    {irq_layout::gen11, ev::gmbus,    0, 0, 0, any_gen, parts::any, "sde",        0x800000,   0, 0, 0, 0, 0},
    {irq_layout::gen11, ev::aux_done, 0, 0, 11, 11,     parts::any, "de port",    0x1,        0, 0, 0, 0, 0},
    {irq_layout::gen11, ev::aux_done, 1, 5, 11, 11,     parts::any, "de port",    0x2000000,  1, 0, 0, 0, 0},
    {irq_layout::gen11, ev::aux_done, 0, 2, 12, any_gen, parts::any, "de port",   0x1,        1, 0, 0, 0, 0},
    {irq_layout::gen11, ev::aux_done, 3, 8, 12, any_gen, parts::any, "de port",   0x100,      1, 0, 0, 0, 0},
    // Combo ports on the south hot-plug lines, Type-C ports on the CPU's.
    {irq_layout::gen11, ev::hotplug,  0, 1, 11, 11,     parts::any, "sde",        0x10000,    1, reg::pch_port_hotplug,  0,                hotplug_long,     4},
    {irq_layout::gen11, ev::hotplug,  2, 7, 11, 11,     parts::any, "de hotplug", 0x10000,    1, reg::de_hpd_tc_status,  0,                hotplug_long,     4},
    {irq_layout::gen11, ev::hotplug,  0, 2, 12, any_gen, parts::any, "sde",       0x10000,    1, reg::pch_port_hotplug,  0,                hotplug_long,     4},
    {irq_layout::gen11, ev::hotplug,  3, 8, 12, any_gen, parts::any, "de hotplug", 0x10000,   1, reg::de_hpd_tc_status,  0,                hotplug_long,     4},
};

}  // namespace

bool irq_tree::raise(event e, u32 index)
{
    if (p_.irq == irq_layout::vlv)
        return raise_vlv(e, index);
    for (const event_source& s : event_sources) {
        if (s.layout != p_.irq || s.e != e || index < s.first || index > s.last || p_.gen < s.min_gen ||
            p_.gen > s.max_gen || (s.part == parts::lp && !p_.lp) || (s.part == parts::big && p_.lp))
            continue;
        if ((e == event::vblank || e == event::underrun) && index >= p_.pipes)
            return false;
        u32 n = index - s.first;
        if (s.status_reg)
            regs_.set_bits(s.status_reg + s.status_stride * n, s.status_bits << (s.status_step * n), true);
        if (!s.bank) {
            update();
            return true;
        }
        std::string bank = s.bank;
        if (bank == "de pipe")
            bank += std::string(" ") + static_cast<char>('a' + index);
        pulse(bank, s.bits << (s.step * n));
        return true;
    }
    return false;
}

}  // namespace sim::gpu

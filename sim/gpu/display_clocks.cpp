/*
 * Turns the programmed contents of clock registers into display clock rates in kHz, with simulated
 * delays where a PLL has to power up, lock or settle. The constructor picks the reference and runs
 * the family's builder, which declares the registers and, where a PLL has an enable and lock
 * handshake, adds a record with a function that computes its rate from them. A write to a watched
 * register goes through update(), which requests power and lock and schedules one event for the
 * moment the lock changes; notify() then makes the listeners ask again. The queries by pipe,
 * transcoder or port recompute rates from the registers at each call, and pll_out() withholds a
 * record's rate until it is enabled and locked. The boot functions at the end do the reverse: they
 * pick dividers for a wanted rate, program the registers and force the lock without a delay.
 */
#include "display_clocks.h"

#include "display_regs.h"
#include "gpu.h"

#include "host/machine.h"

#include <bit>
#include <cstdio>

namespace sim::gpu {

using namespace dreg;

namespace {

constexpr u64 i8xx_ref_khz = 48000;
// Oscillator limits: fp_dot_khz() gives 0 for dividers that put the VCO outside them, and a rate
// of 0 means no clock throughout this code.
constexpr u64 i8xx_vco_min = 908000, i8xx_vco_max = 1512000;
constexpr u32 i8xx_p1_div2 = 1u << 21;   // P1 is 2 (the field below holds P1 - 2 otherwise)
constexpr u32 i8xx_p2_div4 = 1u << 23;
constexpr u32 lvds_port = 0x61180;        // its enable, pipe select and channel B power
constexpr u32 lvds_channel_b = 0x30;
constexpr u32 dpll_945_mult_shift = 4;    // I945G, I945GM, G33: the pixel multiplier - 1
constexpr u64 gmch_ref_khz = 96000;
constexpr u64 gmch_ssc_khz = 100000;
constexpr u64 pch_ref_khz = 120000;
constexpr u64 i9xx_vco_min = 1400000, i9xx_vco_max = 3500000;
constexpr u64 hsw_lc_khz = 2700000, hsw_ssc_khz = 135000, hsw_nssc_24 = 24000;
constexpr u64 hsw_vco_min = 2400000, hsw_vco_max = 4800000;
constexpr u64 skl_ref_khz = 24000;
constexpr u64 icl_dco_min = 7998000, icl_dco_max = 10000000;
constexpr u64 tc_dco_min = 7992000, tc_dco_max = 10000000;
constexpr u64 bxt_ref_khz = 100000;
// How long LCPLL_CTL takes to show the switch to FCLK as done; the switch back shows at once.
constexpr u64 fclk_switch_ns = 1000;
// A display version 4 DPLL: how long it settles, and its post dividers.
constexpr u64 gmch_settle_ns = 100'000;
// The DPLL bits that G45 and GM45 latch only from a write with VGA mode on; gmch_pll::dividers
// holds the latched copy.
constexpr u32 gmch_post_dividers = dpll_p1_mask << dpll_p1_shift | dpll_p2_fast;

// DP link-rate codes of the SKYLAKE DPLL_CTRL1 group, as port clocks (kHz).
constexpr u64 skl_link_khz[] = {540000, 270000, 162000, 324000, 216000, 432000, 0, 0};
// Thunderbolt PLL port clocks by bits 31:28 of the port clock select.
constexpr u64 tbt_khz[] = {162000, 270000, 540000, 810000};
// LC PLL outputs by HASWELL port clock select ids 3, 4, 5.
constexpr u64 lcpll_khz[] = {162000, 270000, 540000};
// ICELAKE+ reference by DSSM bits 31:29.
constexpr u32 dssm_ref_khz[] = {24000, 19200, 38400};

// One value of a HASWELL port clock select. port_khz() compares the whole register with it, so a
// value with stray bits matches no row and the port gets no clock.
struct hsw_clk_sel {
    u32 value;
    const char* pll;  // null: an LC PLL output
    // Used only for rows without a PLL name, and given out only while the LC PLL runs.
    u64 lc_khz;
};
constexpr hsw_clk_sel hsw_clk_sels[] = {
    {0x80000000, "WRPLL 1", 0}, {0xa0000000, "WRPLL 2", 0}, {0x60000000, "SPLL", 0},
    {0x40000000, nullptr, lcpll_khz[0]}, {0x20000000, nullptr, lcpll_khz[1]}, {0x00000000, nullptr, lcpll_khz[2]},
};

// ICELAKE+ combo PLL registers: enable, CFGCR0, CFGCR1 by id.
struct combo_regs {
    // The position of an entry in its table is the PLL's id, which is both the number in its "DPLL
    // n" name and the value of the port routing field.
    u32 enable, cfgcr0, cfgcr1;
};
constexpr combo_regs icl_combo[] = {{0x46010, 0x164000, 0x164004}, {0x46014, 0x164080, 0x164084}};
constexpr combo_regs ehl_dpll4 = {0x46030, 0x164200, 0x164204};
constexpr combo_regs tgl_combo[] = {{0x46010, 0x164284, 0x164288}, {0x46014, 0x16428c, 0x164290}};
constexpr combo_regs rkl_combo[] = {{0x46010, 0x164284, 0x164288}, {0x46014, 0x16428c, 0x164290}, {0x46018, 0x164294, 0x164298}};
constexpr combo_regs adls_combo[] = {{0x46010, 0x164284, 0x164288}, {0x46014, 0x16428c, 0x164290},
                                     {0x46018, 0x164294, 0x164298}, {0x46030, 0x1642c0, 0x1642c4}};
constexpr combo_regs icl_tbt = {0x46020, 0x164100, 0x164104};
constexpr combo_regs tgl_tbt = {0x46020, 0x16429c, 0x1642a0};

// Combo PHY clock-off bits of the routing register, by PHY.
constexpr u32 combo_clock_off[] = {10, 11, 24, 4, 5};

// Type-C PHY PLL words (MG on ICELAKE, Dekel from TIGERLAKE).
struct tc_words {
    // Offsets inside one PHY's register range. The MG words are addressed directly, the Dekel
    // words lie in the window dkl_pll_window.
    u32 hsclkctl, div0, div1, bias;
};
constexpr tc_words mg_words = {0x8d4, 0xa00, 0xa04, 0xa14};
constexpr tc_words dkl_words = {0x0d4, 0x200, 0x204, 0x214};
// The window the PLL's rate is computed from, whichever window the select register currently shows
// to the driver.
constexpr u32 dkl_pll_window = 2;
constexpr u32 dkl_windows = 8;

// BROXTON/GEMINILAKE port PLLs: control by port, PHY base and channel.
constexpr u32 bxt_port_pll = 0x46074;
// Where a port's PLL words are: channel 1 repeats the words of channel 0 further up in the same
// PHY, at the strides used in build_bxt_de_pll().
struct bxt_phy_ch {
    u32 base, ch;
};
// Ports B and C share one PHY as its channels 0 and 1; with display version 10 port C has a PHY of
// its own instead.
constexpr bxt_phy_ch bxt_ports[] = {{0x162000, 0}, {0x6c000, 0}, {0x6c000, 1}};
constexpr bxt_phy_ch glk_port_c = {0x163000, 0};


// The combo PLLs of a part, by id.
std::vector<combo_regs> combo_plls_of(const platform& p, const display_layout& l)
{
    // The order of the returned list matters: build_icl() numbers the PLLs by it, and
    // boot_combo_clock() programs its first entry as DPLL 0.
    if (l.family == dfamily::icl) {
        std::vector<combo_regs> list = {icl_combo[0], icl_combo[1]};
        if (l.combo_plls > 2)
            list.push_back(ehl_dpll4);
        return list;
    }
    if (p.kind == platform_kind::rocketlake)
        return {rkl_combo[0], rkl_combo[1], rkl_combo[2]};
    if (p.kind == platform_kind::alderlake_s)
        return {adls_combo[0], adls_combo[1], adls_combo[2], adls_combo[3]};
    return {tgl_combo[0], tgl_combo[1]};
}

// Where a combo PHY's PLL select field and clock-off bit are.
struct combo_route {
    u32 reg, shift, off_bit;
};
// PHY 1 normally has its select field at bit 2 and its clock-off bit at 11. ROCKETLAKE's PHY 3 has
// them at 27 and 13; ALDERLAKE_S keeps PHY 4 in the second register, field at 2 * (4 % 3) = 2 and
// clock-off bit 5. The PHY number must stay below 5, and below 4 on ROCKETLAKE, as it indexes the
// tables unchecked.
combo_route combo_route_of(const platform& p, u32 phy)
{
    combo_route r{icl_dpclka_cfgcr0, 2 * phy, combo_clock_off[phy]};
    if (p.kind == platform_kind::rocketlake) {
        static constexpr u32 rkl_shift[] = {0, 2, 4, 27};
        r.shift = rkl_shift[phy];
        r.off_bit = 10 + phy;
    } else if (p.kind == platform_kind::alderlake_s && phy >= 3) {
        r.reg = adls_dpclka_cfgcr1;
        r.shift = 2 * (phy % 3);
    }
    return r;
}

// Post dividers P x Q x K x 5 that bring a DCO inside [lo, hi] down to
// `khz`: the first in the orders given.
struct post_dividers {
    u32 p, q, k;
    u64 dco;
};
// K is the outer loop, then P, then Q from 1 to 255, so the caller's order is a preference and the
// smallest fitting Q wins. For 270000 kHz with P from {2, 3, 5, 7}, K from {1, 2, 3} and a DCO of
// 7998000 to 10000000, K 1 and P 2 give 2700000 * Q, and Q 3 is the first to fit, at 8100000.
// Returns nothing when no combination fits.
std::optional<post_dividers> dividers_for(u64 khz, std::initializer_list<u32> ps, std::initializer_list<u32> ks,
                                          const std::function<bool(u64 dco)>& in_range)
{
    for (u32 k : ks)
        for (u32 p : ps)
            for (u32 q = 1; q < 256; q++) {
                u64 dco = khz * 5 * p * q * k;
                if (in_range(dco))
                    return post_dividers{p, q, k, dco};
            }
    return std::nullopt;
}

// The dot clock of an FP word's N, M1 and M2 over the post divider p; 0 with
// the oscillator out of its range.
u64 fp_dot_khz(u32 fp, u64 ref_khz, u64 vco_min, u64 vco_max, u32 p)
{
    // The fields hold N, M1 and M2 less 2. FP 0x020f06 on a 96000 kHz reference has N 2, M1 15 and
    // M2 6: M is 5 * 17 + 8 = 93, the VCO 96000 * 93 / 4 = 2232000, and a post divider of 10
    // leaves 223200 kHz.
    u32 m1 = reg_bits(fp, 13, 8), m2 = reg_bits(fp, 5, 0), n = reg_bits(fp, 21, 16);
    u64 m = 5 * (m1 + 2) + (m2 + 2);
    u64 vco = ref_khz * m / (n + 2);
    if (vco < vco_min || vco > vco_max)
        return 0;
    return vco / p;
}

}  // namespace

// Shared by the GMCH pipes and the PCH DPLLs, which differ only in the reference passed in. It
// looks at the register values alone; settling, routing and the pixel multiplier are the caller's
// business. Returns 0 for a disabled VCO, a bad P1 field, an unknown mode or a VCO out of range.
u64 i9xx_dpll_khz(u32 dpll, u32 fp, u64 ref_khz)
{
    if (!(dpll & dpll_vco_enable))
        return 0;
    // P1 is one-hot: bit n stands for P1 = n + 1, so a field of 0x04 means 3. No bit or several
    // bits set is no valid divider and gives no clock.
    u32 p1_bits = (dpll >> dpll_p1_shift) & dpll_p1_mask;
    if (std::popcount(p1_bits) != 1)
        return 0;
    u32 p1 = static_cast<u32>(std::countr_zero(p1_bits)) + 1;
    u32 p2;
    switch ((dpll >> dpll_mode_shift) & 3) {
    case 1:
        p2 = dpll & dpll_p2_fast ? 5 : 10;
        break;
    case 2:
        p2 = dpll & dpll_p2_fast ? 7 : 14;
        break;
    default:
        return 0;
    }
    return fp_dot_khz(fp, ref_khz, i9xx_vco_min, i9xx_vco_max, p1 * p2);
}

// ---------------------------------------------------------------------------
// PLL records.

struct display_clocks::pll {
    // The key for find(); the lookups build the same strings, such as "DPLL 0" or "PORT PLL A", so
    // a name changed here must be changed there too.
    std::string name;
    u32 enable_reg = 0;
    u32 enable_bit = pll_enable;
    bool enable_inverted = false;          // the LC PLL: the bit disables
    u32 power_reg = 0;                     // 0: no power handshake
    u32 power_bit = pll_power_enable, power_state_bit = pll_power_state;
    std::vector<std::pair<u32, u32>> lock_bits;  // (register, bit) showing the lock
    u32 crawl_bit = 0, crawl_done_bit = 0; // the DE PLL's frequency crawl
    std::function<u64()> freq;             // 0: no valid configuration
    // Requested by update() with the lock delay and read against the current virtual time, so the
    // status bits need no event of their own.
    timed_state power, lock, crawl;
    // The pending lock event, 0 for none. update() cancels it before it schedules another, so a
    // PLL has at most one outstanding.
    u64 event = 0;
};

display_clocks::display_clocks(regfile& regs, const platform& p, const display_layout& l, const gpu_config& c,
                               machine& m)
    : regs_(regs), p_(p), l_(l), m_(m), lock_ns_(c.display.pll_lock_ns)
{
    if (l_.family >= dfamily::icl) {
        // The reference strap: the configured one, or 24 MHz on ICELAKE and
        // 38.4 MHz later.
        ref_khz_ = c.display.ref_khz ? c.display.ref_khz : (l_.family == dfamily::icl ? 24000 : 38400);
        // The code is the position in dssm_ref_khz: a 38400 kHz reference gives 2, and the
        // register reads 2 << 29 = 0x40000000.
        u32 code = 0;
        for (u32 i = 0; i < 3; i++)
            if (dssm_ref_khz[i] == ref_khz_)
                code = i;
        regs_.add({.offset = dssm, .reset = code << 29, .writable = 0, .name = "DSSM"});
    } else if (l_.lp) {
        ref_khz_ = 19200;
    }
    // The reference must be set before this point, because build_bxt_de_pll() works out register
    // reset values from it.
    switch (l_.family) {
    case dfamily::gmch:
        // VALLEYVIEW/CHERRYVIEW: the display block's model has the PLLs.
        if (!vlv_layout(l_))
            build_gmch();
        break;
    case dfamily::pch:
        build_pch();
        break;
    case dfamily::hsw:
        build_hsw();
        break;
    case dfamily::skl:
        if (l_.lp)
            build_bxt_de_pll();
        else
            build_skl();
        break;
    case dfamily::icl:
    case dfamily::tgl:
        build_bxt_de_pll();
        build_icl();
        break;
    }
    build_rawclk();
    // Must come after the builders: it hooks the status bits of the records already in plls_, so a
    // PLL added later would not show its lock.
    show_status_bits();
}

// The raw clock the firmware leaves for the panel power sequencer and the
// AUX and GMBUS dividers: the FSB code in CLKCFG on GMCH chipsets, the
// frequency in MHz in PCH_RAWCLK_FREQ up to Sunrise Point (125 MHz, 24 MHz
// on Sunrise Point). Later PCHs leave it to the driver to program.
void display_clocks::build_rawclk()
{
    if (vlv_layout(l_))
        return;
    if (l_.family == dfamily::gmch) {
        u32 fsb = l_.mobile ? clkcfg_fsb_1067_mobile : clkcfg_fsb_1333_desktop;
        regs_.add({.offset = clkcfg, .reset = fsb, .writable = 0, .name = "CLKCFG"});
        return;
    }
    if (l_.pch == pch_kind::none)
        return;
    u32 mhz = 0;
    if (l_.pch < pch_kind::spt)
        mhz = 125;
    else if (l_.pch == pch_kind::spt)
        mhz = 24;
    regs_.add({.offset = pch_rawclk_freq, .reset = mhz, .name = "PCH_RAWCLK_FREQ"});
}

// Lock, power and crawl status bits are brought up to date when a
// register that shows them is read.
void display_clocks::show_status_bits()
{
    for (auto& up : plls_) {
        pll* p = up.get();
        // The handlers keep a plain pointer to the record. That holds because the records are
        // allocated one by one and stay in place when plls_ grows.
        for (auto [reg, bit] : p->lock_bits)
            regs_.on_read(reg, [this, p, reg = reg, bit = bit](u32) { regs_.set_bits(reg, bit, p->lock.get(m_.now_ns())); });
        if (p->power_reg)
            regs_.on_read(p->power_reg, [this, p](u32) {
                regs_.set_bits(p->power_reg, p->power_state_bit, p->power.get(m_.now_ns()));
            });
        if (p->crawl_bit)
            regs_.on_read(p->enable_reg, [this, p](u32) {
                regs_.set_bits(p->enable_reg, p->crawl_done_bit, p->crawl.get(m_.now_ns()));
            });
    }
}

display_clocks::~display_clocks() = default;

// Callers fill in the power handshake, lock bits and inverted enable on the returned reference. A
// register that needs read-only bits or a reset value must be declared before the call, since an
// undeclared one is added here with plain defaults.
display_clocks::pll& display_clocks::add_pll(const std::string& name, u32 enable_reg, std::function<u64()> freq)
{
    plls_.push_back(std::make_unique<pll>());
    pll& p = *plls_.back();
    p.name = name;
    p.enable_reg = enable_reg;
    p.freq = std::move(freq);
    if (!regs_.declared(enable_reg))
        regs_.add({.offset = enable_reg, .name = nullptr});
    watch(enable_reg, &p);
    return p;
}

// A write to a register that configures or enables the PLL re-evaluates it.
void display_clocks::watch(u32 offset, pll* p)
{
    if (!regs_.declared(offset))
        regs_.add({.offset = offset});
    regs_.on_write(offset, [this, p](u32, u32, u32) { update(*p); });
}

// Gives null when the family has no PLL of that name. pll_out() takes null as no clock, so the
// lookups can be passed straight to it.
display_clocks::pll* display_clocks::find(const std::string& name)
{
    for (auto& p : plls_)
        if (p->name == name)
            return p.get();
    return nullptr;
}

// The listeners are not told which clock changed, so they have to query again whatever they depend
// on.
void display_clocks::notify()
{
    for (auto& fn : changed_)
        fn();
}

// The request side of a PLL changed: its power and lock follow after the
// delay, and the clock users hear when the lock arrives or goes.
void display_clocks::update(pll& p)
{
    u64 now = m_.now_ns();
    u32 ctl = regs_.get(p.enable_reg);
    bool enabled = p.enable_inverted ? !(ctl & p.enable_bit) : (ctl & p.enable_bit) != 0;
    bool powered = true;
    // The lock depends on the power request, not on the power state having arrived. A write that
    // sets the power and enable bits together therefore starts both delays at the same moment.
    if (p.power_reg) {
        bool want = regs_.get(p.power_reg) & p.power_bit;
        p.power.request(want, now, lock_ns_);
        powered = want;
    }
    // An enabled PLL whose configuration gives no rate does not lock. Once a watched configuration
    // register is written with valid dividers, update() runs again and the lock delay starts then.
    bool lock = enabled && powered && p.freq() != 0;
    u64 at = p.lock.request(lock, now, lock_ns_);
    if (p.crawl_bit)
        p.crawl.request(lock && (ctl & p.crawl_bit), now, lock_ns_);
    // An earlier request may still be waiting for its time; its event has to go, or the listeners
    // would be called for a lock change that has been superseded.
    if (p.event)
        m_.cancel_event(p.event);
    p.event = 0;
    if (at > now)
        p.event = m_.schedule_at(at, [this, &p] {
            p.event = 0;
            notify();
        });
    // Listeners hear at once as well as at the lock, because a write can stop the output
    // immediately (a cleared enable bit) or change the rate of a PLL that stays locked.
    notify();
}

// The enable bit is read afresh next to the lock state, so the output ends as soon as the bit is
// cleared. The rate is computed from the registers at each call and not stored.
u64 display_clocks::pll_out(const pll* p)
{
    if (!p)
        return 0;
    u64 now = m_.now_ns();
    u32 ctl = regs_.get(p->enable_reg);
    bool enabled = p->enable_inverted ? !(ctl & p->enable_bit) : (ctl & p->enable_bit) != 0;
    auto* self = const_cast<pll*>(p);
    if (!enabled || !self->lock.get(now))
        return 0;
    return p->freq();
}

// ---------------------------------------------------------------------------
// Display versions 2 to 4: a DPLL per pipe, no lock bit. Those of G45 and
// GM45 settle after a change and take their post dividers through VGA
// mode; the older ones run from what their register holds.

void display_clocks::build_gmch()
{
    // The LVDS port's channel mode decides the display version 2 P2.
    if (l_.display_ver == 2)
        regs_.on_write(lvds_port, [this](u32, u32, u32) { notify(); });
    // Sized once before any handler can run: gmch_settle() leaves references to the elements in
    // scheduled events, which a later resize would invalidate.
    gmch_.resize(l_.pipes);
    for (u32 pipe = 0; pipe < l_.pipes; pipe++) {
        u32 dpll = gmch_dpll_a + 4 * pipe;
        regs_.add({.offset = dpll, .reset = dpll_vga_disable, .name = "DPLL"});
        regs_.add({.offset = gmch_dpll_md_a + 4 * pipe, .name = "DPLL_MD"});
        regs_.add({.offset = gmch_fp0_a + 8 * pipe, .name = "FP0"});
        regs_.add({.offset = gmch_fp0_a + 8 * pipe + 4, .name = "FP1"});
        regs_.on_write(dpll, [this, pipe](u32, u32 old, u32) { gmch_dpll_written(pipe, old); });
        regs_.on_write(gmch_dpll_md_a + 4 * pipe, [this](u32, u32, u32) { notify(); });
        // A new FP value under a running VCO makes a G45 or GM45 PLL settle again; on the older
        // parts the new rate counts from the write.
        for (u32 off : {gmch_fp0_a + 8 * pipe, gmch_fp0_a + 8 * pipe + 4})
            regs_.on_write(off, [this, pipe](u32, u32, u32) {
                if (l_.g4x && (regs_.get(gmch_dpll_a + 4 * pipe) & dpll_vco_enable))
                    gmch_settle(pipe);
                notify();
            });
    }
}

// On G45 and GM45 new post dividers count only when written with the VGA-disable bit clear. A
// driver that writes P1 and P2 with VGA mode on and then sets VGA disable keeps the dividers
// latched by the first write; one that writes them only with VGA disable set keeps running on the
// old ones.
void display_clocks::gmch_dpll_written(u32 pipe, u32 old)
{
    if (!l_.g4x) {
        notify();
        return;
    }
    gmch_pll& g = gmch_[pipe];
    u32 v = regs_.get(gmch_dpll_a + 4 * pipe);
    bool changed = false;
    if (!(v & dpll_vga_disable) && (v & gmch_post_dividers) != g.dividers) {
        g.dividers = v & gmch_post_dividers;
        changed = true;
    }
    // Settling starts on the VCO's off-to-on edge or when the latched dividers changed under a
    // running VCO. Writing the same value again does not restart it, so a repeated enable write
    // costs no further wait.
    if ((v & dpll_vco_enable) && (!(old & dpll_vco_enable) || changed))
        gmch_settle(pipe);
    notify();
}

// The oscillator settles from now; the clock's users hear when it has.
void display_clocks::gmch_settle(u32 pipe)
{
    gmch_pll& g = gmch_[pipe];
    g.settled_at = m_.now_ns() + gmch_settle_ns;
    // A restart moves the settling time, so the event for the earlier time is dropped and the
    // users are told once, at the new one.
    if (g.event)
        m_.cancel_event(g.event);
    g.event = m_.schedule_at(g.settled_at, [this, &g] {
        g.event = 0;
        notify();
    });
}

bool display_clocks::gmch_dpll_settling(u32 pipe)
{
    // The VALLEYVIEW/CHERRYVIEW layout is excluded because build_gmch() does not run for it, which
    // leaves gmch_ without elements to index.
    if (l_.family != dfamily::gmch || pipe >= l_.pipes || vlv_layout(l_))
        return false;
    return (regs_.get(gmch_dpll_a + 4 * pipe) & dpll_vco_enable) && m_.now_ns() < gmch_[pipe].settled_at;
}

// The pixel clock of a pipe, 0 while its PLL settles. It takes the divider word from FP0 or FP1,
// computes the dot clock and divides out the pixel multiplier.
u64 display_clocks::gmch_dpll_khz(u32 pipe)
{
    if (l_.family != dfamily::gmch || pipe >= l_.pipes || gmch_dpll_settling(pipe))
        return 0;
    u32 dpll = regs_.get(gmch_dpll_a + 4 * pipe);
    // The latched post dividers replace those in the register, which may hold values the PLL has
    // not taken.
    if (l_.g4x)
        dpll = (dpll & ~gmch_post_dividers) | gmch_[pipe].dividers;
    u32 fp = regs_.get(gmch_fp0_a + 8 * pipe + (dpll & dpll_fp1_select ? 4 : 0));
    if (l_.display_ver == 2) {
        // The LVDS port on this pipe makes P1 one-hot and P2 its channel mode.
        u32 lvds = regs_.get(lvds_port);
        // The LVDS rules apply only to a mobile part whose enabled LVDS port selects this very
        // pipe; the other pipe keeps the ordinary divider fields.
        bool on_lvds = l_.mobile && (lvds & port_enable) && ((lvds >> port_pipe_shift) & 1) == pipe;
        return i8xx_dpll_khz(dpll, fp, on_lvds, (lvds & lvds_channel_b) == lvds_channel_b);
    }
    u64 ref = reg_bits(dpll, 14, 13) == dpll_ref_ssc ? gmch_ssc_khz : gmch_ref_khz;
    u64 khz = i9xx_dpll_khz(dpll, fp, ref);
    // The multiplier field holds the factor less 1 and sits in DPLL_MD from display version 4, in
    // the DPLL itself on I945G, I945GM and G33. A 200000 kHz PLL with a field of 3 gives a 50000
    // kHz pixel clock. Other parts keep 1.
    u32 mult = 1;
    if (l_.display_ver >= 4)
        mult = ((regs_.get(gmch_dpll_md_a + 4 * pipe) >> dpll_md_mult_shift) & dpll_md_mult_mask) + 1;
    else if (p_.kind == platform_kind::i945g || p_.kind == platform_kind::i945gm || p_.kind == platform_kind::g33)
        mult = ((dpll >> dpll_945_mult_shift) & 0xf) + 1;
    return khz / mult;
}

// The display version 2 rates. The same DPLL bits mean different things by output: for LVDS P1 is
// one-hot over six bits (1 to 6) and P2 is 7 with both channels on, else 14; otherwise P1 is a
// number and P2 is 2 or 4.
u64 i8xx_dpll_khz(u32 dpll, u32 fp, bool lvds, bool dual)
{
    if (!(dpll & dpll_vco_enable))
        return 0;
    u32 p1, p2;
    if (lvds) {
        u32 p1_bits = (dpll >> dpll_p1_shift) & 0x3f;
        if (std::popcount(p1_bits) != 1)
            return 0;
        p1 = static_cast<u32>(std::countr_zero(p1_bits)) + 1;
        p2 = dual ? 7 : 14;
    } else {
        // A P1 field of 3 means 5, and with P2 at 2 the VCO is divided by 10. The divide-by-2 bit
        // overrides the field.
        p1 = dpll & i8xx_p1_div2 ? 2 : reg_bits(dpll, 20, 16) + 2;
        p2 = dpll & i8xx_p2_div4 ? 4 : 2;
    }
    return fp_dot_khz(fp, i8xx_ref_khz, i8xx_vco_min, i8xx_vco_max, p1 * p2);
}

// ---------------------------------------------------------------------------
// IRONLAKE to IVYBRIDGE: two PCH DPLLs, the CPT transcoder select, the CPU
// eDP PLL in port A's register.

void display_clocks::build_pch()
{
    for (u32 id = 0; id < 2; id++) {
        regs_.add({.offset = pch_dpll_a + 4 * id, .name = "PCH_DPLL"});
        regs_.add({.offset = pch_fp0_a + 8 * id, .name = "PCH_FP0"});
        regs_.add({.offset = pch_fp0_a + 8 * id + 4, .name = "PCH_FP1"});
    }
    // The firmware leaves the PCH's non-spread reference output running
    // for its own display.
    regs_.add({.offset = pch_dref_control, .reset = pch_dref_nonspread_on, .name = "PCH_DREF_CONTROL"});
    if (l_.pch == pch_kind::cpt)
        regs_.add({.offset = pch_dpll_sel, .name = "PCH_DPLL_SEL"});
    // These PLLs have no record and no lock delay: their rates are computed from the registers
    // whenever asked, so a write only has to tell the listeners.
    for (u32 off : {pch_dpll_a, pch_dpll_a + 4, pch_fp0_a, pch_fp0_a + 4, pch_fp0_a + 8, pch_fp0_a + 12,
                    pch_dref_control, pch_dpll_sel, cpu_edp_port})
        regs_.on_write(off, [this](u32, u32, u32) { notify(); });
}

// With a CPT PCH each transcoder has four bits in PCH_DPLL_SEL, the top one enabling and the
// lowest choosing the DPLL: 0x900 puts transcoder 2 on DPLL 1 (bits 11 and 8). Without that
// register transcoder t is tied to DPLL t, and a third one has no clock.
u64 display_clocks::pch_transcoder_khz(u32 t)
{
    if (l_.family != dfamily::pch || t >= l_.pipes)
        return 0;
    u32 id = t;
    if (l_.pch == pch_kind::cpt) {
        u32 sel = regs_.get(pch_dpll_sel);
        if (!(sel & (1u << (4 * t + 3))))
            return 0;
        id = (sel >> (4 * t)) & 1;
    } else if (t > 1) {
        return 0;
    }
    // The PLLs run on the PCH's reference outputs.
    if (!(regs_.get(pch_dref_control) & pch_dref_outputs))
        return 0;
    u32 dpll = regs_.get(pch_dpll_a + 4 * id);
    u32 fp = regs_.get(pch_fp0_a + 8 * id + (dpll & dpll_fp1_select ? 4 : 0));
    return i9xx_dpll_khz(dpll, fp, pch_ref_khz);
}

// Independent of the PCH DPLLs and their reference; the rate counts as soon as the enable bit is
// set.
u64 display_clocks::cpu_edp_khz()
{
    if (l_.family != dfamily::pch)
        return 0;
    u32 v = regs_.get(cpu_edp_port);
    if (!(v & edp_pll_enable))
        return 0;
    return v & edp_pll_162 ? 162000 : 270000;
}

// ---------------------------------------------------------------------------
// HASWELL and BROADWELL.

void display_clocks::build_hsw()
{
    regfile& r = regs_;
    // The LC PLL runs from power-on, locked, at its 450 MHz CD clock setting.
    r.add({.offset = lcpll_ctl, .reset = lcpll_lock, .writable = ~(lcpll_lock | lcpll_fclk_done), .name = "LCPLL_CTL"});
    pll& lc = add_pll("LCPLL", lcpll_ctl, [] { return hsw_lc_khz; });
    lc.enable_bit = lcpll_disable;
    // The register's bit switches this PLL off, so update() and pll_out() must read it the other
    // way round.
    lc.enable_inverted = true;
    lc.lock_bits = {{lcpll_ctl, lcpll_lock}};
    // Brings the lock state in line with the lock bit in the reset value; a read of the register
    // replaces that bit with this state.
    lc.lock.force(true);
    // Shared by the write handler, which requests the switch, and the read handler, which shows it
    // as done; it lives as long as either of them.
    auto fclk = std::make_shared<timed_state>();
    r.on_write(lcpll_ctl, [this, fclk](u32, u32, u32) {
        bool want = regs_.get(lcpll_ctl) & lcpll_cd_fclk;
        fclk->request(want, m_.now_ns(), want ? fclk_switch_ns : 0);
    });
    r.on_read(lcpll_ctl, [this, fclk](u32) { regs_.set_bits(lcpll_ctl, lcpll_fclk_done, fclk->get(m_.now_ns())); });
    if (p_.gen == 8)
        r.add({.offset = bdw_cdclk_freq, .reset = 449, .name = "CDCLK_FREQ"});

    // Makes the rate function for one WRPLL register, so both PLLs share the arithmetic. It gives
    // 0 for an unselected reference or a zero divider, which keeps the PLL from locking.
    auto wrpll = [this](u32 reg) {
        return [this, reg]() -> u64 {
            u32 v = regs_.get(reg);
            u64 ref;
            switch (reg_bits(v, 29, 28)) {
            case 1:
                ref = hsw_ssc_khz;
                break;
            case 2:
                ref = regs_.get(hsw_strap_nssc) & 0x2 ? hsw_nssc_24 : hsw_ssc_khz;
                break;
            case 3:
                ref = hsw_lc_khz;
                break;
            default:
                return 0;
            }
            u64 r2 = reg_bits(v, 7, 0), p = reg_bits(v, 13, 8), n2 = reg_bits(v, 23, 16);
            if (!r2 || !p || !n2)
                return 0;
            // The oscillator limits are applied only with the LC PLL as reference.
            u64 vco = ref * n2 / r2;
            if (ref == hsw_lc_khz && (vco < hsw_vco_min || vco > hsw_vco_max))
                return 0;
            // This equals VCO / (5 * p). With the 2700000 kHz reference, n2 22, r2 15 and p 8, the
            // VCO is 3960000 and the result is 5940000 / 120 * 2 = 99000 kHz.
            return (ref * n2 / 10) / (p * r2) * 2;
        };
    };
    r.add({.offset = wrpll_ctl1, .name = "WRPLL_CTL1"});
    r.add({.offset = wrpll_ctl2, .name = "WRPLL_CTL2"});
    r.add({.offset = spll_ctl, .name = "SPLL_CTL"});
    add_pll("WRPLL 1", wrpll_ctl1, wrpll(wrpll_ctl1));
    add_pll("WRPLL 2", wrpll_ctl2, wrpll(wrpll_ctl2));
    // The last code has no rate, so an SPLL set to it does not lock.
    add_pll("SPLL", spll_ctl, [this]() -> u64 {
        static constexpr u64 khz[] = {162000, 270000, 540000, 0};
        return khz[reg_bits(regs_.get(spll_ctl), 27, 26)];
    });
    for (u32 port = 0; port < 5; port++) {
        r.add({.offset = port_clk_sel + 4 * port, .reset = port_clk_none, .name = "PORT_CLK_SEL"});
        r.on_write(port_clk_sel + 4 * port, [this](u32, u32, u32) { notify(); });
    }
    for (u32 t = 0; t < 3; t++) {
        r.add({.offset = trans_clk_sel + 4 * t, .name = "TRANS_CLK_SEL"});
        r.on_write(trans_clk_sel + 4 * t, [this](u32, u32, u32) { notify(); });
    }
}

// ---------------------------------------------------------------------------
// SKYLAKE family: DPLL 0 (also the CD clock's) and DPLLs 1-3.

u64 display_clocks::skl_freq(u32 id)
{
    // Each PLL has six bits in DPLL_CTRL1: bit 0 makes the group count, bits 3:1 are the link rate
    // and bit 5 selects HDMI mode, where the rate comes from the PLL's own CFGCR pair. The reset
    // value 0x5 gives DPLL 0 code 2, a port clock of 162000 kHz.
    u32 ctrl1 = (regs_.get(dpll_ctrl1) >> (6 * id)) & 0x3f;
    if (!(ctrl1 & 1))
        return 0;  // no override: the PLL has no programmed rate
    if (!(ctrl1 & 0x20))
        return skl_link_khz[reg_bits(ctrl1, 3, 1)];
    if (id == 0)
        return 0;  // DPLL 0 has no HDMI mode
    u32 cfgcr1 = regs_.get(skl_dpll_cfgcr1 + 8 * (id - 1));
    u32 cfgcr2 = regs_.get(skl_dpll_cfgcr1 + 8 * (id - 1) + 4);
    if (!(cfgcr1 & (1u << 31)))
        return 0;
    // A zero in these tables marks a code without a divider or frequency, which the test below
    // turns into no clock. The K table has no such entry, so K is not tested.
    static constexpr u32 p_of[] = {1, 2, 3, 0, 7, 0, 0, 0};
    static constexpr u32 k_of[] = {5, 2, 3, 1};
    static constexpr u64 central_of[] = {9600000, 9000000, 0, 8400000};
    u32 p = p_of[reg_bits(cfgcr2, 4, 2)];
    u32 k = k_of[reg_bits(cfgcr2, 6, 5)];
    u32 q = cfgcr2 & 0x80 ? reg_bits(cfgcr2, 15, 8) : 1;
    u64 central = central_of[reg_bits(cfgcr2, 1, 0)];
    if (!p || !q || !central)
        return 0;
    // Bits 8:0 are the whole multiples of the reference and bits 23:9 the fraction in 1/32768. An
    // integer of 371 and a fraction of 0x2000 give 8904000 + 6000 = 8910000 kHz; with P 2, Q 3 and
    // K 2 that is divided by 60 to 148500 kHz.
    u64 dco = skl_ref_khz * reg_bits(cfgcr1, 8, 0) + ((skl_ref_khz * reg_bits(cfgcr1, 23, 9)) >> 15);
    // The oscillator holds within 6% below and 1% above its central frequency.
    if (dco * 100 < central * 94 || dco * 100 > central * 101)
        return 0;
    return dco / (p * q * k * 5);
}

void display_clocks::build_skl()
{
    regfile& r = regs_;
    // Firmware left DPLL 0 running for the CD clock: VCO 8.1 GHz, 337.5 MHz.
    r.add({.offset = dpll_ctrl1, .reset = 0x1 | 2u << 1, .name = "DPLL_CTRL1"});
    // Bits 15 to 23 are set at reset, among them the clock-off bits that port_khz() tests at port
    // + 15, so ports start without a clock.
    r.add({.offset = dpll_ctrl2, .reset = 0x00ff8000, .name = "DPLL_CTRL2"});
    r.add({.offset = dpll_status, .writable = 0, .name = "DPLL_STATUS"});
    r.add({.offset = skl_dpll0, .reset = pll_enable | pll_lock, .writable = ~pll_lock, .name = "LCPLL1_CTL"});
    // The select field of 2 is what cdclk_khz() reads as 337500 kHz with an 8.1 GHz VCO. The low
    // part is the same rate in half MHz, less 1 MHz: (337500 - 1000) / 500 = 673.
    r.add({.offset = cdclk_ctl, .reset = 2u << 26 | 673, .name = "CDCLK_CTL"});
    static constexpr u32 enables[] = {skl_dpll0, skl_dpll1, wrpll_ctl1, wrpll_ctl2};
    static constexpr const char* names[] = {"LCPLL1_CTL", "LCPLL2_CTL", "WRPLL_CTL1", "WRPLL_CTL2"};
    for (u32 id = 0; id < 4; id++) {
        if (id)
            r.add({.offset = enables[id], .writable = ~pll_lock, .name = names[id]});
        pll& p = add_pll("DPLL " + std::to_string(id), enables[id], [this, id] { return skl_freq(id); });
        // The PLLs share one status register with a byte each, so DPLL 2 shows its lock at bit 16.
        // DPLL 0 shows it in its own control register as well.
        p.lock_bits = {{dpll_status, 1u << (8 * id)}};
        if (id == 0) {
            p.lock_bits.push_back({skl_dpll0, pll_lock});
            p.lock.force(true);
        } else {
            r.add({.offset = skl_dpll_cfgcr1 + 8 * (id - 1), .name = "DPLL_CFGCR1"});
            r.add({.offset = skl_dpll_cfgcr1 + 8 * (id - 1) + 4, .name = "DPLL_CFGCR2"});
            watch(skl_dpll_cfgcr1 + 8 * (id - 1), &p);
            watch(skl_dpll_cfgcr1 + 8 * (id - 1) + 4, &p);
        }
        // The register holds the groups of all four PLLs, so a write to it re-evaluates each of
        // them.
        watch(dpll_ctrl1, &p);
    }
    r.on_write(dpll_ctrl2, [this](u32, u32, u32) { notify(); });
    for (u32 t = 0; t < 3; t++) {
        r.add({.offset = trans_clk_sel + 4 * t, .name = "TRANS_CLK_SEL"});
        r.on_write(trans_clk_sel + 4 * t, [this](u32, u32, u32) { notify(); });
    }
}

// The DE PLL of the CD clock (BROXTON on): enable, lock, and on display
// version 11 and later the ratio in the same register and the crawl.
void display_clocks::build_bxt_de_pll()
{
    regfile& r = regs_;
    bool icl = l_.family >= dfamily::icl;
    // Firmware left the CD clock at an entry of the platform's table:
    // BROXTON 576 MHz, GEMINILAKE 316.8 MHz, later parts 307.2 MHz (312 MHz
    // on a 24 MHz reference), ROCKETLAKE from a doubled VCO through the CD2X
    // divider.
    u32 ratio = ref_khz_ == 24000 ? 26 : ref_khz_ == 19200 ? 32 : 16;
    // On a 19200 kHz reference 60 gives a VCO of 1152000 and 33 one of 633600, which halved are
    // the 576 MHz and 316.8 MHz named above.
    if (l_.lp)
        ratio = p_.kind == platform_kind::geminilake ? 33 : 60;
    u32 cd2x = 0;  // divide by 1
    if (p_.kind == platform_kind::rocketlake) {
        ratio *= 2;
        cd2x = 2;  // divide by 2
    }
    // The VCO divisor by CD2X code: twice the CD2X divider, as the CD clock is half the VCO at
    // divide by 1. ROCKETLAKE on a 38400 kHz reference has 32 * 38400 = 1228800, and code 2
    // divides that by 4 to 307200 kHz.
    static constexpr u64 cd2x_halves[] = {2, 3, 4, 8};
    u32 locked = pll_enable | pll_lock | (icl ? ratio : 0);
    r.add({.offset = cdclk_pll_enable, .reset = locked, .writable = ~(pll_lock | cdclk_pll_crawl_done),
           .name = "CDCLK_PLL_ENABLE"});
    if (!icl)
        r.add({.offset = bxt_de_pll_ctl, .reset = ratio, .name = "BXT_DE_PLL_CTL"});
    u64 cdclk = static_cast<u64>(ratio) * ref_khz_ / cd2x_halves[cd2x];
    // The rate in half MHz, less 1 MHz: 576000 kHz is stored as 575000 / 500 = 1150.
    u32 decimal = static_cast<u32>((cdclk - 1000) / 500);
    r.add({.offset = cdclk_ctl, .reset = cd2x << 22 | decimal, .name = "CDCLK_CTL"});
    pll& p = add_pll("DE PLL", cdclk_pll_enable, [this, icl]() -> u64 {
        u32 ratio = (icl ? regs_.get(cdclk_pll_enable) : regs_.get(bxt_de_pll_ctl)) & 0xff;
        return static_cast<u64>(ratio) * ref_khz_;
    });
    p.lock_bits = {{cdclk_pll_enable, pll_lock}};
    p.crawl_bit = cdclk_pll_crawl;
    p.crawl_done_bit = cdclk_pll_crawl_done;
    p.lock.force(true);
    if (!icl)
        watch(bxt_de_pll_ctl, &p);
    if (l_.lp) {
        // The port PLLs, one per DDI port in its PHY.
        for (u32 port = 0; port < 3; port++) {
            u32 ctl = bxt_port_pll + 4 * port;
            r.add({.offset = ctl, .writable = ~(pll_lock | (1u << 25)), .name = "BXT_PORT_PLL_ENABLE"});
            bxt_phy_ch pc = p_.display_ver == 10 && port == 2 ? glk_port_c : bxt_ports[port];
            pll& pp = add_pll("PORT PLL " + std::string(1, static_cast<char>('A' + port)), ctl, [this, pc, port]() -> u64 {
                // A non-empty reason from the blocker keeps the PLL without a rate and so without
                // a lock. That condition can change without a register write here, which is why
                // port_phys_changed() exists.
                if (port_pll_blocker_ && !port_pll_blocker_(port).empty())
                    return 0;
                u32 ebb0 = regs_.get(pc.base + 0x34 + 0x30c * pc.ch);
                u32 pll0 = regs_.get(pc.base + 0x100 + 0x280 * pc.ch);
                u32 pll1 = regs_.get(pc.base + 0x104 + 0x280 * pc.ch);
                u32 pll2 = regs_.get(pc.base + 0x108 + 0x280 * pc.ch);
                u32 pll3 = regs_.get(pc.base + 0x10c + 0x280 * pc.ch);
                u64 p1 = reg_bits(ebb0, 15, 13), p2 = reg_bits(ebb0, 12, 8), n = reg_bits(pll1, 11, 8);
                // M2 is fixed point with 22 fraction bits; the fraction counts only with its
                // enable bit set in the fourth PLL word.
                u64 m2 = static_cast<u64>(reg_bits(pll0, 7, 0)) << 22 | (pll3 & 0x10000 ? (pll2 & 0x3fffff) : 0);
                if (!p1 || !p2 || !n || !m2)
                    return 0;
                // The shift comes last so that the fraction is kept through the multiplication. M2
                // 27 and N 1 give a VCO of 200000 * 27 = 5400000 kHz, and P1 4 with P2 1 divides
                // it by 20 to 270000 kHz.
                u64 vco = (bxt_ref_khz * 2 * m2 / n) >> 22;
                return vco / (5 * p1 * p2);
            });
            pp.lock_bits = {{ctl, pll_lock}};
            // Only display version 10 has the power request and state bits; on the other parts the
            // lock depends on the enable bit and the configuration alone.
            if (p_.display_ver == 10) {
                pp.power_reg = ctl;
                pp.power_bit = 1u << 26;
                pp.power_state_bit = 1u << 25;
            }
            for (u32 off : {0x34 + 0x30c * pc.ch, 0x100 + 0x280 * pc.ch, 0x104 + 0x280 * pc.ch, 0x108 + 0x280 * pc.ch,
                            0x10c + 0x280 * pc.ch})
                watch(pc.base + off, &pp);
        }
        for (u32 t = 0; t < 3; t++) {
            r.add({.offset = trans_clk_sel + 4 * t, .name = "TRANS_CLK_SEL"});
            r.on_write(trans_clk_sel + 4 * t, [this](u32, u32, u32) { notify(); });
        }
    }
}

// Repeats update() for the port PLLs when the state behind the port PLL blocker changed. On
// families without them find() gives null and nothing happens.
void display_clocks::port_phys_changed()
{
    for (u32 port = 0; port < 3; port++)
        if (pll* p = find("PORT PLL " + std::string(1, static_cast<char>('A' + port))))
            update(*p);
}

// ---------------------------------------------------------------------------
// ICELAKE to ALDERLAKE_P.

u64 display_clocks::icl_combo_freq(u32 cfgcr0, u32 cfgcr1)
{
    // The PLL works from half of a 38.4 MHz reference, so the integer and fraction parts count
    // 19200 kHz steps.
    u64 ref = ref_khz_ == 38400 ? 19200 : ref_khz_;
    u32 p, q, k;
    // P and K are coded by single bits, and any other pattern has no divider and gives no clock.
    switch (cfgcr1 & 0x3c) {
    case 0x4: p = 2; break;
    case 0x8: p = 3; break;
    case 0x10: p = 5; break;
    case 0x20: p = 7; break;
    default: return 0;
    }
    switch (cfgcr1 & 0x1c0) {
    case 0x40: k = 1; break;
    case 0x80: k = 2; break;
    case 0x100: k = 3; break;
    default: return 0;
    }
    // Q counts only with its mode bit set and is 1 otherwise; the bit set over a zero field is an
    // invalid setting and also guards the division below.
    q = cfgcr1 & 0x200 ? reg_bits(cfgcr1, 17, 10) : 1;
    if (!q)
        return 0;
    u64 fraction = reg_bits(cfgcr0, 24, 10);
    // TIGERLAKE on halve the fraction with a 38.4 MHz reference.
    if (ref_khz_ == 38400 && l_.family == dfamily::tgl)
        fraction *= 2;
    u64 dco = ref * reg_bits(cfgcr0, 9, 0) + ref * fraction / 0x8000;
    if (dco < icl_dco_min || dco > icl_dco_max)
        return 0;
    return dco / (p * q * k * 5);
}

void display_clocks::build_icl()
{
    regfile& r = regs_;
    std::vector<combo_regs> list = combo_plls_of(p_, l_);
    for (u32 id = 0; id < list.size(); id++) {
        combo_regs cr = list[id];
        r.add({.offset = cr.enable, .writable = ~(pll_lock | pll_power_state), .name = "DPLL_ENABLE"});
        r.add({.offset = cr.cfgcr0, .name = "DPLL_CFGCR0"});
        r.add({.offset = cr.cfgcr1, .name = "DPLL_CFGCR1"});
        pll& p = add_pll("DPLL " + std::to_string(id), cr.enable,
                         [this, cr] { return icl_combo_freq(regs_.get(cr.cfgcr0), regs_.get(cr.cfgcr1)); });
        p.power_reg = cr.enable;
        p.lock_bits = {{cr.enable, pll_lock}};
        watch(cr.cfgcr0, &p);
        watch(cr.cfgcr1, &p);
    }
    if (l_.tc_ports) {
        combo_regs tb = l_.family == dfamily::icl ? icl_tbt : tgl_tbt;
        r.add({.offset = tb.enable, .writable = ~(pll_lock | pll_power_state), .name = "TBT_PLL_ENABLE"});
        r.add({.offset = tb.cfgcr0, .name = "TBT_PLL_CFGCR0"});
        r.add({.offset = tb.cfgcr1, .name = "TBT_PLL_CFGCR1"});
        // Its output is fixed; a zero DCO integer part is no configuration.
        pll& p = add_pll("TBT PLL", tb.enable, [this, tb]() -> u64 { return regs_.get(tb.cfgcr0) & 0x3ff ? 1 : 0; });
        p.power_reg = tb.enable;
        p.lock_bits = {{tb.enable, pll_lock}};
        watch(tb.cfgcr0, &p);
        build_tc_phys();
    }
    // The reset value sets bits 10 to 14 and 21 to 24, which hold the combo PHYs' clock-off bits
    // in this register and those of the first six Type-C ports, so they start gated.
    r.add({.offset = icl_dpclka_cfgcr0, .reset = 0x01e07c00, .name = "DPCLKA_CFGCR0"});
    r.on_write(icl_dpclka_cfgcr0, [this](u32, u32, u32) { notify(); });
    if (p_.kind == platform_kind::alderlake_s) {
        // Bits 4 and 5 are the clock-off bits of PHYs 3 and 4, so those start gated too.
        r.add({.offset = adls_dpclka_cfgcr1, .reset = 0x30, .name = "DPCLKA_CFGCR1"});
        r.on_write(adls_dpclka_cfgcr1, [this](u32, u32, u32) { notify(); });
    }
    for (u32 port = 0; port < max_ports; port++) {
        if (!(l_.ddi_ports & (1u << port)))
            continue;
        r.add({.offset = port_clk_sel + 4 * port, .name = "DDI_CLK_SEL"});
        r.on_write(port_clk_sel + 4 * port, [this](u32, u32, u32) { notify(); });
    }
    for (u32 t = 0; t < l_.pipes; t++) {
        r.add({.offset = trans_clk_sel + 4 * t, .name = "TRANS_CLK_SEL"});
        r.on_write(trans_clk_sel + 4 * t, [this](u32, u32, u32) { notify(); });
    }
}

// The Type-C PHYs' PLLs. ICELAKE's MG PHY registers are plain storage;
// TIGERLAKE's Dekel PHY shows one of its windows at a time, chosen by a
// byte of the window select register. Its microcontroller runs from reset
// and reports healthy (a test may write the word to make it sick).
void display_clocks::build_tc_phys()
{
    regfile& r = regs_;
    bool dkl = l_.family == dfamily::tgl;
    if (dkl) {
        // One flat array of words per PHY with its windows one after the other: a word at byte
        // offset o of window w is at (w * tc_phy_stride + o) / 4.
        dkl_.assign(l_.tc_ports, std::vector<u32>(dkl_windows * tc_phy_stride / 4, 0));
        for (auto& phy : dkl_)
            phy[(dkl_uc_window * tc_phy_stride + dkl_uc_status) / 4] = dkl_uc_healthy;
        r.add({.offset = dkl_window_sel_lo, .name = "HIP_INDEX_REG0"});
        r.add({.offset = dkl_window_sel_hi, .name = "HIP_INDEX_REG1"});
        for (u32 t = 0; t < l_.tc_ports; t++) {
            u32 first = tc_phy_base + tc_phy_stride * t;
            auto window = [this, t] {
                // Each PHY has one byte in the select registers, four PHYs to a register: PHY
                // index 5 uses the second register's bits 15:8. The remainder by the window count
                // keeps any written byte inside the array.
                u32 sel = regs_.get(t < 4 ? dkl_window_sel_lo : dkl_window_sel_hi);
                return ((sel >> (8 * (t % 4))) & 0xff) % dkl_windows;
            };
            r.add_block(
                first, first + tc_phy_stride - 1,
                [this, t, first, window](u32 off) { return dkl_[t][window() * tc_phy_stride / 4 + (off - first) / 4]; },
                [this, t, first, window](u32 off, u32 v, u32 bytes) {
                    // The third argument is a mask of the bits being written, so a narrow write
                    // leaves the rest of the word alone.
                    u32& w = dkl_[t][window() * tc_phy_stride / 4 + (off - first) / 4];
                    w = (w & ~bytes) | (v & bytes);
                    // Looked up at the time of the write because the PLL records are added only
                    // after these blocks. The PLL is re-evaluated whichever window was written.
                    if (pll* p = find("TC PLL " + std::to_string(t + 1)))
                        update(*p);
                },
                [t, first](u32 off) {
                    char n[48];
                    std::snprintf(n, sizeof(n), "DKL_PHY%u window +0x%03x", t + 1, off - first);
                    return std::string(n);
                });
        }
    }
    for (u32 t = 0; t < l_.tc_ports; t++) {
        u32 enable = p_.display_ver >= 13 ? tc_pll_enable_adlp + 8 * t : tc_pll_enable_icl + 4 * t;
        r.add({.offset = enable, .writable = ~(pll_lock | pll_power_state), .name = dkl ? "TC_PLL_ENABLE" : "MG_PLL_ENABLE"});
        pll& p = add_pll((dkl ? "TC PLL " : "MG PLL ") + std::to_string(t + 1), enable, [this, t] { return tc_pll_freq(t); });
        p.power_reg = enable;
        p.lock_bits = {{enable, pll_lock}};
        // The MG words are ordinary registers and need watching here; writes to the Dekel words
        // reach update() through the block handler above.
        if (!dkl)
            for (u32 off : {mg_words.hsclkctl, mg_words.div0, mg_words.div1, mg_words.bias})
                watch(tc_phy_base + tc_phy_stride * t + off, &p);
    }
}

// Hides the two storage schemes from tc_pll_freq(). The Dekel words come straight from the array
// at the fixed PLL window, so the driver may leave any window selected.
u32 display_clocks::tc_phy_read(u32 t, u32 offset)
{
    if (l_.family == dfamily::tgl)
        return dkl_[t][dkl_pll_window * tc_phy_stride / 4 + offset / 4];
    return regs_.get(tc_phy_base + tc_phy_stride * t + offset);
}

// The rate of a Type-C PLL. MG and Dekel PHYs use the same arithmetic but keep M1 and the fraction
// in different words. Zero multipliers or a DCO out of range give no clock.
u64 display_clocks::tc_pll_freq(u32 t)
{
    bool dkl = l_.family == dfamily::tgl;
    const tc_words& w = dkl ? dkl_words : mg_words;
    u32 div0 = tc_phy_read(t, w.div0), div1 = tc_phy_read(t, w.div1), bias = tc_phy_read(t, w.bias);
    u32 hsclk = tc_phy_read(t, w.hsclkctl);
    u64 m1 = dkl ? reg_bits(div0, 11, 8) : reg_bits(div1, 3, 0);
    u64 m2 = reg_bits(div0, 7, 0);
    u32 frac_word = dkl ? bias : div0;
    u64 fraction = frac_word & (1u << 30) ? reg_bits(frac_word, 29, 8) : 0;
    static constexpr u64 div1_of[] = {2, 3, 5, 7};
    u64 d1 = div1_of[reg_bits(hsclk, 13, 12)];
    // A divider field of 0 counts as divide by 1.
    u64 d2 = reg_bits(hsclk, 11, 8) ? reg_bits(hsclk, 11, 8) : 1;
    if (!m1 || !m2)
        return 0;
    u64 ref = ref_khz_;
    // The fraction is in units of 1 / 2^22. On a 24000 kHz reference M1 2, M2 168 and a fraction
    // of 0x300000 (0.75) give 8064000 + 36000 = 8100000 kHz; dividers of 2 and 3 with the fixed 5
    // bring it to 270000 kHz.
    u64 dco = m1 * m2 * ref + ((m1 * fraction * ref) >> 22);
    if (dco < tc_dco_min || dco > tc_dco_max)
        return 0;
    return dco / (5 * d1 * d2);
}

// ---------------------------------------------------------------------------
// Ports.

u64 display_clocks::combo_port_khz(u32 port, bool gated_too)
{
    // The rate of a port on a combo PHY, 0 when the port has none. With gated_too the PHY's
    // clock-off bit is ignored, which gives the rate of the selected PLL behind a closed gate.
    int phy = combo_phy(l_, port);
    if (phy < 0)
        return 0;
    combo_route route = combo_route_of(p_, static_cast<u32>(phy));
    u32 v = regs_.get(route.reg);
    if ((v & (1u << route.off_bit)) && !gated_too)
        return 0;
    // The two-bit field can name more PLLs than the part has; such a selection gives no clock.
    u32 id = (v >> route.shift) & 3;
    if (id >= l_.combo_plls)
        return 0;
    return pll_out(find("DPLL " + std::to_string(id)));
}

u64 display_clocks::tc_port_khz(u32 port, int t)
{
    // The clock-off bits are in two runs: 12 to 14 for the first three Type-C ports and from 21 on
    // for the rest.
    u32 off_bit = t < 3 ? static_cast<u32>(t) + 12 : static_cast<u32>(t) + 18;
    if (regs_.get(icl_dpclka_cfgcr0) & (1u << off_bit))
        return 0;
    u32 sel = regs_.get(port_clk_sel + 4 * port) >> 28;
    if (sel == 0x8)
        return pll_out(find((l_.family == dfamily::tgl ? "TC PLL " : "MG PLL ") + std::to_string(t + 1)));
    // The Thunderbolt PLL's record gives 1 only to say that it runs; the port's rate comes from
    // the select code, 0xd meaning 270000 kHz.
    if (sel >= 0xc)
        return pll_out(find("TBT PLL")) ? tbt_khz[sel - 0xc] : 0;
    return 0;
}

u64 display_clocks::port_khz(u32 port)
{
    switch (l_.family) {
    // These families clock pipes or transcoders instead of ports; gmch_dpll_khz(),
    // pch_transcoder_khz() and cpu_edp_khz() answer for them.
    case dfamily::gmch:
    case dfamily::pch:
        return 0;
    case dfamily::hsw: {
        u32 sel = regs_.get(port_clk_sel + 4 * port);
        for (const hsw_clk_sel& s : hsw_clk_sels) {
            if (s.value != sel)
                continue;
            if (s.pll)
                return pll_out(find(s.pll));
            return pll_out(find("LCPLL")) ? s.lc_khz : 0;
        }
        return 0;
    }
    case dfamily::skl: {
        if (l_.lp)
            return port < 3 ? pll_out(find("PORT PLL " + std::string(1, static_cast<char>('A' + port)))) : 0;
        u32 ctrl2 = regs_.get(dpll_ctrl2);
        // A port needs its clock-off bit clear and the lowest of its three select bits set; the
        // other two name the DPLL. For port 1 the value 0x18 means DPLL 1, with the clock-off bit
        // at 16.
        if (ctrl2 & (1u << (port + 15)) || !(ctrl2 & (1u << (3 * port))))
            return 0;
        return pll_out(find("DPLL " + std::to_string((ctrl2 >> (3 * port + 1)) & 3)));
    }
    case dfamily::icl:
    case dfamily::tgl: {
        int t = tc_index(l_, port);
        return t >= 0 ? tc_port_khz(port, t) : combo_port_khz(port);
    }
    }
    return 0;
}

// Differs from port_khz() only for combo ports, where it looks past the clock gate; the other
// ports give the same answer in both.
u64 display_clocks::port_pll_khz(u32 port)
{
    if (l_.family >= dfamily::icl && tc_index(l_, port) < 0)
        return combo_port_khz(port, true);
    return port_khz(port);
}

// The display versions before HASWELL have no CD clock PLL modelled here and count as running.
bool display_clocks::cdclk_running()
{
    switch (l_.family) {
    case dfamily::hsw:
        // Switched to FCLK the CD clock survives the LC PLL going off.
        return (regs_.get(lcpll_ctl) & lcpll_cd_fclk) || pll_out(find("LCPLL"));
    case dfamily::skl:
        return pll_out(find(l_.lp ? "DE PLL" : "DPLL 0")) != 0;
    case dfamily::icl:
    case dfamily::tgl:
        return pll_out(find("DE PLL")) != 0;
    case dfamily::gmch:
    case dfamily::pch:
        break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The firmware's power-on state.

void display_clocks::boot_lock(pll* p)
{
    // Power and lock are forced on without the usual delay, so the clock is there at power-on. A
    // configuration without a rate stays unlocked.
    if (p->power_reg)
        p->power.force(true);
    p->lock.force(p->freq() != 0);
}

// Handles combo ports and the SKYLAKE family without BROXTON and GEMINILAKE; any other port gives
// false.
bool display_clocks::boot_port_clock(u32 port, u64 khz, bool tmds)
{
    bool ok = false;
    if (l_.family == dfamily::skl && !l_.lp)
        ok = boot_skl_clock(port, khz, tmds);
    else if (l_.family >= dfamily::icl && combo_phy(l_, port) >= 0)
        ok = boot_combo_clock(port, khz);
    notify();
    // The rate is read back through the same path a driver's setting takes, so dividers, lock and
    // routing must all agree with the request. When they do not, the result is false and the
    // registers stay as programmed.
    return ok && port_khz(port) == khz;
}

// eDP on port A runs from DPLL 0 at a link rate of its 8.1 GHz VCO; other
// ports from DPLL 1, in HDMI mode with a DCO around a central frequency.
bool display_clocks::boot_skl_clock(u32 port, u64 khz, bool tmds)
{
    u32 id = port == 0 && !tmds ? 0 : 1;
    u32 group = 0;
    if (tmds) {
        static constexpr u64 centrals[] = {9600000, 9000000, 8400000};
        static constexpr u32 central_codes[] = {0, 1, 3};
        u32 central = 0;
        // The callback also records which central frequency took the DCO, as the register needs
        // its code. For 148500 kHz K 2, P 2 and Q 3 give 8910000, which misses the range of
        // 9600000 but lies in that of 9000000.
        auto d = dividers_for(khz, {2, 3, 1, 7}, {2, 1, 3, 5}, [&central](u64 dco) {
            for (u32 c = 0; c < 3; c++)
                if (dco * 100 >= centrals[c] * 94 && dco * 100 <= centrals[c] * 101) {
                    central = c;
                    return true;
                }
            return false;
        });
        if (!d)
            return false;
        static constexpr u32 p_codes[] = {0, 0, 1, 2, 0, 0, 0, 4};  // by P
        static constexpr u32 k_codes[] = {0, 3, 1, 2, 0, 0};        // by K
        // The inverse of skl_freq(). A DCO of 8910000 is 371.25 references: integer 371, fraction
        // 0x2000, so CFGCR1 becomes 0x80400173 and CFGCR2, with Q 3, 0x3a5.
        u64 fraction = (d->dco % skl_ref_khz) * 0x8000 / skl_ref_khz;
        regs_.set(skl_dpll_cfgcr1, 1u << 31 | static_cast<u32>(fraction) << 9 | static_cast<u32>(d->dco / skl_ref_khz));
        regs_.set(skl_dpll_cfgcr1 + 4, (d->q > 1 ? 0x80 | d->q << 8 : 0) | k_codes[d->k] << 5 | p_codes[d->p] << 2 |
                                           central_codes[central]);
        group = 1 | 0x20;
    } else {
        // 8 lies past the three-bit codes and marks a rate without one.
        u32 code = 8;
        for (u32 c = 0; c < 6; c++)
            if (skl_link_khz[c] == khz && (id == 1 || c < 3))  // DPLL 0 keeps the CD clock's VCO
                code = c;
        if (code == 8)
            return false;
        group = 1 | code << 1;
    }
    // Only this PLL's six bits are replaced; the group of DPLL 0 carries the CD clock's VCO choice
    // and must survive programming DPLL 1.
    u32 ctrl1 = regs_.get(dpll_ctrl1) & ~(0x3fu << (6 * id));
    regs_.set(dpll_ctrl1, ctrl1 | group << (6 * id));
    // DPLL 0 needs no enable here, since its reset value already has it running.
    if (id == 1)
        regs_.set(skl_dpll1, pll_enable);
    u32 ctrl2 = regs_.get(dpll_ctrl2) & ~(7u << (3 * port) | 1u << (port + 15));
    regs_.set(dpll_ctrl2, ctrl2 | (1 | id << 1) << (3 * port));
    boot_lock(find("DPLL " + std::to_string(id)));
    return true;
}

// Combo DPLL 0 from the reference (halved when it is 38.4 MHz; TIGERLAKE
// on then count the fraction in halves too).
bool display_clocks::boot_combo_clock(u32 port, u64 khz)
{
    // Uses the same DCO limits as icl_combo_freq(), so that the chosen dividers are accepted when
    // the rate is read back.
    auto d = dividers_for(khz, {2, 3, 5, 7}, {1, 2, 3}, [](u64 dco) { return dco >= icl_dco_min && dco <= icl_dco_max; });
    if (!d)
        return false;
    u64 ref = ref_khz_ == 38400 ? 19200 : ref_khz_;
    // For 270000 kHz the DCO is 8100000. On 19200 kHz steps that is 421.875: integer 421, fraction
    // 0x7000, stored as 0x3800 on TIGERLAKE because icl_combo_freq() doubles it again.
    u64 fraction = (d->dco % ref) * 0x8000 / ref;
    if (ref_khz_ == 38400 && l_.family == dfamily::tgl)
        fraction /= 2;
    static constexpr u32 p_bits[] = {0, 0, 0x4, 0x8, 0, 0x10, 0, 0x20};  // by P
    static constexpr u32 k_bits[] = {0, 0x40, 0x80, 0x100};               // by K
    combo_regs cr = combo_plls_of(p_, l_)[0];
    regs_.set(cr.cfgcr0, static_cast<u32>(fraction) << 10 | static_cast<u32>(d->dco / ref));
    regs_.set(cr.cfgcr1, (d->q > 1 ? 0x200 | d->q << 10 : 0) | k_bits[d->k] | p_bits[d->p]);
    regs_.set(cr.enable, pll_enable | pll_power_enable);
    combo_route route = combo_route_of(p_, static_cast<u32>(combo_phy(l_, port)));
    // Clearing both select bits routes the PHY to DPLL 0, and clearing the clock-off bit opens its
    // gate; other PHYs' fields stay as they were.
    u32 v = regs_.get(route.reg) & ~(3u << route.shift | 1u << route.off_bit);
    regs_.set(route.reg, v);
    boot_lock(find("DPLL 0"));
    return true;
}

// The CD clock the registers select now, in kHz. When the PLL behind it is off or unlocked, the
// families from SKYLAKE on give a fallback rate instead of 0; display versions before HASWELL give
// 0.
u64 display_clocks::cdclk_khz()
{
    switch (l_.family) {
    case dfamily::hsw: {
        u32 lc = regs_.get(lcpll_ctl);
        if (lc & lcpll_cd_fclk)
            return 800000;
        static constexpr u64 khz[] = {450000, 540000, 337500, 675000};
        return khz[reg_bits(lc, 27, 26)];
    }
    case dfamily::skl:
        if (!l_.lp) {
            // DPLL 0's link rate code also decides the VCO: codes from 4 up mean 8.64 GHz, lower
            // ones 8.1 GHz. The same select field then picks from a different table.
            u64 vco = pll_out(find("DPLL 0")) ? (reg_bits(regs_.get(dpll_ctrl1), 3, 1) >= 4 ? 8640000 : 8100000) : 0;
            if (!vco)
                return skl_ref_khz;
            static constexpr u64 k8100[] = {450000, 540000, 337500, 675000};
            static constexpr u64 k8640[] = {432000, 540000, 308571, 617143};
            u32 sel = reg_bits(regs_.get(cdclk_ctl), 27, 26);
            return vco == 8640000 ? k8640[sel] : k8100[sel];
        }
        [[fallthrough]];
    case dfamily::icl:
    case dfamily::tgl: {
        pll* de = find("DE PLL");
        u64 vco = pll_out(de);
        // Without the DE PLL the clock falls back to half the reference in the tgl family (19200
        // kHz on 38.4 MHz), to 50000 kHz in the icl family, and to the reference itself on BROXTON
        // and GEMINILAKE.
        if (!vco)
            return l_.family == dfamily::tgl ? ref_khz_ / 2 : l_.family == dfamily::icl ? 50000 : ref_khz_;
        static constexpr u64 div2[] = {2, 3, 4, 8};
        // Twice the CD2X divider, as in build_bxt_de_pll(): a VCO of 624000 with code 0 gives
        // 312000 kHz. Half the divisor is added so that the division rounds to the nearest kHz.
        u64 d = div2[reg_bits(regs_.get(cdclk_ctl), 23, 22)];
        return (vco + d / 2) / d;
    }
    default:
        return 0;
    }
}

}  // namespace sim::gpu

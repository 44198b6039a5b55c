#include "gpu.h"

#include "aux.h"
#include "combo_phy.h"
#include "display.h"
#include "display_clocks.h"
#include "display_dsb.h"
#include "display_hotplug.h"
#include "display_legacy.h"
#include "display_ports.h"
#include "display_fbc.h"
#include "display_overlay.h"
#include "display_psr.h"
#include "display_vlv.h"
#include "dsi.h"
#include "audio_codec.h"
#include "cck.h"
#include "display_power.h"
#include "gmbus.h"
#include "gt_power_punit.h"
#include "gt_regs.h"
#include "monitors.h"
#include "outputs.h"
#include "phy_bxt.h"
#include "phy_vlv.h"
#include "punit.h"
#include "sideband.h"

#include "devices/sdvo_chip.h"
#include "host/machine.h"
#include "host/memory.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim::gpu {

namespace {

constexpr u32 gt_fifo_entries = 64;
constexpr u32 gt_fifo_bound = 0x40000;      // writes below this offset go through the FIFO
constexpr u32 gtfifodbg_overflow = 0x4;
constexpr u32 fw_bit = 0x0001;
constexpr u32 fw_fallback = 0x8000;
constexpr u32 hsw_well_request = 0x80000000;
constexpr u32 gen9_well_requests = 0xaaaaaaaa;  // odd bits; the state is the even bit below
constexpr u32 intel_rom_size = 64 * 1024;
constexpr u32 gmbus_clock_config = 0xcc;  // GMBUS clock selection word (version 4)
// GMCH gamma palettes: pipes A and B at 0xa000 and 0xa800, CHERRYVIEW's
// pipe C at 0xc000 (at the display base on VALLEYVIEW/CHERRYVIEW).
constexpr u32 gmch_palette_first = 0xa000, gmch_palette_last = 0xafff;
constexpr u32 chv_palette_c_first = 0xc000, chv_palette_c_last = 0xc3ff;
constexpr u32 legacy_backlight_control = 0xf4;  // LBPC byte (versions 2 to 4)
constexpr u32 dunit_first = 0x141000;  // memory units of the low-power parts, one per channel
constexpr u32 dunit_stride = 0x200;
constexpr u32 dunit_count = 4;

// pcode status codes.
constexpr u32 pcode_ok = 0;
constexpr u32 pcode_illegal_cmd = 1;
constexpr u32 pcode_illegal_data = 3;

// pcode commands (low byte of the mailbox word).
namespace cmd {
constexpr u32 mem_latency = 0x06;
constexpr u32 cdclk_control = 0x07;
constexpr u32 mem_subsystem_info = 0x0d;
constexpr u32 qgv_restrict = 0x0e;
constexpr u32 read_dcomp = 0x10;
constexpr u32 write_dcomp = 0x11;
constexpr u32 exit_tccold = 0x12;
constexpr u32 de_write_freq = 0x17;
constexpr u32 bdw_cdclk = 0x18;
constexpr u32 ips_control = 0x19;
constexpr u32 sagv_control = 0x21;
constexpr u32 sagv_block_time = 0x23;
constexpr u32 tccold = 0x26;
constexpr u32 rc6_vids_write = 0x04;
constexpr u32 rc6_vids_read = 0x05;
constexpr u32 oc_params = 0x0c;
constexpr u32 duty_cycle_control = 0x1a;
}  // namespace cmd
// RC6 voltage ids: 0x30 (485 mV) in the low byte.
constexpr u32 rc6_vids = 0x30;
constexpr u32 cdclk_prepare = 0x3;
constexpr u32 cdclk_ready = 0x1;

struct pcode_reply {
    u32 status;
    u32 d0, d1;
};

// The power firmware's answers, by command and generation.
pcode_reply firmware_answer(const platform& p, const pcode_config& c, u32 mbox, u32 d0, u32 d1, u8 rpe)
{
    u32 command = mbox & 0xff;
    u32 sub = (mbox >> 8) & 0xff;
    u32 index = (mbox >> 16) & 0xff;
    pcode_reply r{pcode_ok, d0, d1};
    switch (command) {
    case cmd::mem_latency:
        if (p.gen < 9 || d0 > 1)
            break;
        r.d0 = 0;
        for (u32 i = 0; i < 4; i++)
            r.d0 |= static_cast<u32>(c.mem_latency_us[4 * d0 + i]) << (8 * i);
        r.d1 = 0;
        return r;
    case cmd::cdclk_control:
        if (p.gen < 9 || p.lp)
            break;
        if (d0 == cdclk_prepare)
            r.d0 = cdclk_ready;
        return r;
    case cmd::mem_subsystem_info:
        if (p.gen < 11)
            break;
        switch (sub) {
        case 0:
            r.d0 = (c.dram_type & 0xf) | (c.dram_channels & 0xf) << 4 |
                   static_cast<u32>(c.qgv.size() & 0xf) << 8 | static_cast<u32>(c.psf_clocks.size() & 0x3) << 12;
            return r;
        case 1:
            if (index >= c.qgv.size())
                return {pcode_illegal_data, d0, d1};
            r.d0 = c.qgv[index].dclk | static_cast<u32>(c.qgv[index].t_rp) << 16 | static_cast<u32>(c.qgv[index].t_rcd) << 24;
            r.d1 = c.qgv[index].t_rdpre | static_cast<u32>(c.qgv[index].t_ras) << 8;
            return r;
        case 2:
            r.d0 = 0;
            for (size_t i = 0; i < c.psf_clocks.size() && i < 4; i++)
                r.d0 |= static_cast<u32>(c.psf_clocks[i]) << (8 * i);
            return r;
        default:
            return {pcode_illegal_data, d0, d1};
        }
    case cmd::qgv_restrict:
        if (p.gen < 11)
            break;
        r.d0 = 0;  // the restriction took effect
        return r;
    case cmd::read_dcomp:
    case cmd::write_dcomp:
    case cmd::ips_control:
        if (p.gen < 7 || p.gen > 8)
            break;
        return r;
    case cmd::de_write_freq:
        if ((p.gen < 7 || p.gen > 8) && !p.lp)
            break;
        return r;
    case cmd::bdw_cdclk:
        if (p.gen != 8)
            break;
        return r;
    case cmd::sagv_control:
        if (p.gen < 9)
            break;
        // A disable request (0) is answered with the disabled bit.
        r.d0 = d0 == 0 ? 1u : 0u;
        return r;
    case cmd::exit_tccold:
        if (p.gen != 11)
            break;
        return r;
    case cmd::sagv_block_time:
        if (p.gen < 12)
            break;
        r.d0 = c.sagv_block_us;
        return r;
    case cmd::tccold:
        if (p.gen < 12)
            break;
        r.d0 = 0;  // block or unblock done
        return r;
    case cmd::rc6_vids_read:
    case cmd::rc6_vids_write:
        if (p.gen < 6 || p.gen > 7)
            break;
        if (command == cmd::rc6_vids_read)
            r.d0 = rc6_vids;
        return r;
    case cmd::oc_params:
        // No overclocking (bit 31 clear).
        if (p.gen < 6 || p.gen > 7)
            break;
        r.d0 = 0;
        return r;
    case cmd::duty_cycle_control:
        if (p.kind != platform_kind::haswell && p.kind != platform_kind::broadwell && !(p.gen == 9 && !p.lp) &&
            p.gen < 11)
            break;
        r.d0 = static_cast<u32>(rpe) << 8;
        return r;
    default:
        break;
    }
    return {pcode_illegal_cmd, d0, d1};
}

std::vector<u32> well_set(u32 first) { return {first, first + 4, first + 8, first + 12}; }

constexpr std::pair<output_kind, const char*> output_words[] = {
    {output_kind::edp, "edp"},     {output_kind::dp, "dp"},       {output_kind::dp_dual_mode, "dp++"},
    {output_kind::hdmi, "hdmi"},   {output_kind::typec, "typec"}, {output_kind::vga, "vga"},
    {output_kind::dsi, "dsi"},     {output_kind::lvds, "lvds"},   {output_kind::tv, "tv"},
    {output_kind::sdvo, "sdvo"},   {output_kind::dvo, "dvo"},
};
constexpr std::pair<tv_cable, const char*> cable_words[] = {
    {tv_cable::composite, "composite"}, {tv_cable::svideo, "svideo"},
    {tv_cable::component, "component"}, {tv_cable::none, "none"},
};
constexpr std::pair<dvo_chip_kind, const char*> dvo_chip_words[] = {
    {dvo_chip_kind::sil164, "sil164"}, {dvo_chip_kind::tfp410, "tfp410"}, {dvo_chip_kind::ch7xxx, "ch7xxx"},
    {dvo_chip_kind::ch7017, "ch7017"}, {dvo_chip_kind::ivch, "ivch"},     {dvo_chip_kind::ns2501, "ns2501"},
};
constexpr std::pair<sdvo_output, const char*> sdvo_output_words[] = {
    {sdvo_output::tmds, "tmds"}, {sdvo_output::hdmi, "hdmi"}, {sdvo_output::rgb, "rgb"},
    {sdvo_output::tv, "tv"},     {sdvo_output::lvds, "lvds"},
};
constexpr std::pair<adaptor_kind, const char*> adaptor_words[] = {
    {adaptor_kind::type1, "type1"},
    {adaptor_kind::type2, "type2"},
    {adaptor_kind::type2_dvi, "type2-dvi"},
    {adaptor_kind::lspcon, "lspcon"},
};

template <typename K, size_t N>
const char* word_of(const std::pair<K, const char*> (&words)[N], K k)
{
    for (auto& [kind, word] : words)
        if (kind == k)
            return word;
    return "";
}

template <typename K, size_t N>
std::optional<K> kind_of(const std::pair<K, const char*> (&words)[N], std::string_view w)
{
    for (auto& [kind, word] : words)
        if (w == word)
            return kind;
    return std::nullopt;
}

}  // namespace

const char* output_kind_name(output_kind k) { return word_of(output_words, k); }
std::optional<output_kind> output_kind_named(std::string_view w) { return kind_of(output_words, w); }
const char* adaptor_kind_name(adaptor_kind k) { return k == adaptor_kind::none ? "" : word_of(adaptor_words, k); }
std::optional<adaptor_kind> adaptor_kind_named(std::string_view w) { return kind_of(adaptor_words, w); }
const char* tv_cable_name(tv_cable c) { return word_of(cable_words, c); }
std::optional<tv_cable> tv_cable_named(std::string_view w) { return kind_of(cable_words, w); }
const char* dvo_chip_name(dvo_chip_kind k) { return word_of(dvo_chip_words, k); }
std::optional<dvo_chip_kind> dvo_chip_named(std::string_view w) { return kind_of(dvo_chip_words, w); }
const char* sdvo_output_name(sdvo_output k) { return word_of(sdvo_output_words, k); }
std::optional<sdvo_output> sdvo_output_named(std::string_view w) { return kind_of(sdvo_output_words, w); }

// The chips' own addresses: the ch7xxx answers at 0x76 (0x75 is its
// second strap), the ch7017 at 0x75, the ivch at 0x02, the others at 0x38.
u8 dvo_chip_address(dvo_chip_kind k)
{
    switch (k) {
    case dvo_chip_kind::ch7xxx:
        return 0x76;
    case dvo_chip_kind::ch7017:
        return 0x75;
    case dvo_chip_kind::ivch:
        return 0x02;
    case dvo_chip_kind::sil164:
    case dvo_chip_kind::tfp410:
    case dvo_chip_kind::ns2501:
        break;
    }
    return 0x38;
}

u16 sdvo_output_flag(sdvo_output k)
{
    switch (k) {
    case sdvo_output::tmds:
    case sdvo_output::hdmi:
        return sdvo::tmds0;
    case sdvo_output::rgb:
        return sdvo::rgb0;
    case sdvo_output::tv:
        return sdvo::svid0;
    case sdvo_output::lvds:
        return sdvo::lvds0;
    }
    return 0;
}

bool has_port_letter(output_kind k) { return k != output_kind::vga && k != output_kind::lvds && k != output_kind::tv; }
bool on_display_port(output_kind k) { return has_port_letter(k) && k != output_kind::dsi; }

std::string output_name(const output_config& o)
{
    switch (o.kind) {
    case output_kind::vga:
        return "VGA";
    case output_kind::lvds:
        return "LVDS";
    case output_kind::tv:
        return "TV";
    default:
        return o.port;
    }
}

intel_gpu::intel_gpu(const gpu_config& c) : pci_function(0, 2, 0), cfg_(c), p_(find_platform(c.device))
{
    if (!p_)
        throw std::invalid_argument("no GPU model for this device id");
    if (std::string why = boot_display_refusal(c); !why.empty())
        throw std::invalid_argument("boot_display: " + why);
    configure_intel_display(*this, c.device);
    set_class(pci_class_vga, c.revision);
    set_subsystem(c.subsystem_vendor, c.subsystem_id);
    place_bars();
    if (c.vbt_in_rom && !c.vbt.empty())
        set_rom(make_option_rom(vendor_intel, c.device, pci_class_vga, intel_rom_size, c.vbt), intel_rom_address);
    set_config(opregion_swsci, 2, 0, swsci_event | swsci_sci);
    set_config(opregion_asls, 4, 0);
    // Graphics version 4 keeps the GMBUS clock selection word in
    // configuration space.
    if (p_->gen == 4)
        set_config(gmbus_clock_config, 2, 0, 0xffff);
    // Up to version 4 the legacy backlight control byte (the duty's
    // multiplier in combination mode) sits in configuration space too.
    if (p_->gen <= 4)
        set_config(legacy_backlight_control, 1, 0, 0xff);
}

intel_gpu::~intel_gpu() = default;

int intel_gpu::register_bar() const { return p_->gen == 2 ? 1 : 0; }
int intel_gpu::aperture_bar() const { return p_->gen == 2 ? 0 : 2; }

namespace {

constexpr u32 gen2_aperture_size = 128u << 20;
constexpr u32 gen2_gtt_offset = 0x10000;    // in the register window
constexpr u32 gen3_gtt_bar = 3;             // the page table's own window
constexpr u32 gen3_gtt_size = 256u << 10;

}  // namespace

// The page table's entries: from generation 4 in the upper part of the
// register window; generation 3 has a window of its own, generation 2 keeps
// a page's worth of entries per aperture page inside the register window.
u32 intel_gpu::gtt_entries() const
{
    if (p_->gen == 2)
        return gen2_aperture_size / page_bytes;
    if (p_->gen == 3)
        return gen3_gtt_size / 4;
    return (p_->bar0_size - p_->gtt_offset) / (p_->pte == pte_format::gen8 ? 8 : 4);
}

// The byte offset into the page table an access of a window reaches, if any.
std::optional<u32> intel_gpu::gtt_window(int bar, u64 offset) const
{
    u64 table_bytes = static_cast<u64>(gtt_entries()) * gtt_->entry_bytes();
    if (p_->gen == 3)
        return bar == static_cast<int>(gen3_gtt_bar) && offset < table_bytes ? std::optional<u32>(offset) : std::nullopt;
    if (bar != register_bar())
        return std::nullopt;
    u64 first = p_->gen == 2 ? gen2_gtt_offset : p_->gtt_offset;
    if (offset < first || offset - first >= table_bytes)
        return std::nullopt;
    return static_cast<u32>(offset - first);
}

// The windows at the addresses the firmware uses for every generation.
void intel_gpu::place_bars()
{
    constexpr u32 gen3_iobar_size = 8;
    switch (p_->gen) {
    case 2:
        set_bar(0, bar_desc{bar_kind::mem32, gen2_aperture_size, true, intel_gmadr});
        set_bar(1, bar_desc{bar_kind::mem32, p_->bar0_size, false, intel_gttmmadr});
        for (int i = 2; i < 6; i++)
            clear_bar(i);
        break;
    case 3:
        set_bar(0, bar_desc{bar_kind::mem32, p_->bar0_size, false, intel_gttmmadr});
        set_bar(1, bar_desc{bar_kind::io, gen3_iobar_size, false, intel_iobar});
        set_bar(2, bar_desc{bar_kind::mem32, intel_gmadr_size, true, intel_gmadr});
        set_bar(gen3_gtt_bar, bar_desc{bar_kind::mem32, gen3_gtt_size, false, intel_gttmmadr + p_->bar0_size});
        clear_bar(4);
        clear_bar(5);
        break;
    default:
        if (p_->bar0_size != intel_gttmmadr_size)
            set_bar(0, bar_desc{bar_kind::mem64, p_->bar0_size, false, intel_gttmmadr});
        break;
    }
}

// The firmware keeps its memory right below the stolen range (or the top of
// RAM): the OpRegion with a VBT behind it, then the scratch page.
void intel_gpu::place_firmware_memory(machine& m)
{
    u64 top = m.mem().ram_bytes();
    if (!reserved_ram().empty())
        stolen_ = reserved_ram().front();
    for (auto [base, size] : reserved_ram())
        top = std::min(top, base);
    u64 opregion_bytes = 0;
    if (cfg_.opregion) {
        opregion_bytes = opregion_size;
        if (cfg_.opregion->rvda)
            opregion_bytes += (cfg_.vbt.size() + page_bytes - 1) / page_bytes * page_bytes;
    }
    if (top < opregion_bytes + page_bytes)
        throw std::invalid_argument("no RAM below the stolen memory for the GPU's firmware memory");
    opregion_phys_ = opregion_bytes ? top - opregion_bytes : 0;
    scratch_phys_ = top - opregion_bytes - page_bytes;
    reserve_ram(scratch_phys_, page_bytes + opregion_bytes);
    if (!opregion_bytes)
        return;
    auto image = build_opregion(*cfg_.opregion, cfg_.vbt_in_rom ? std::vector<u8>{} : cfg_.vbt, opregion_phys_);
    std::memcpy(m.mem().ram(opregion_phys_), image.data(), image.size());
    set_config(opregion_asls, 4, static_cast<u32>(opregion_phys_));
}

void intel_gpu::detached()
{
    if (gmbus_)
        gmbus_->machine_gone();
    pci_function::detached();
}

void intel_gpu::attached(machine& m)
{
    pci_function::attached(m);
    place_firmware_memory(m);
    regs_ = std::make_unique<regfile>([&m] { return m.now_ns(); });
    regs_->set_thread_fn([&m] {
        thread* t = m.current_thread();
        return t ? t->tid : 0u;
    });
    regs_->set_gt_dead(cfg_.gt_dead);
    layout_ = find_display_layout(*p_);
    if (layout_ && cfg_.pch)
        layout_->pch = *cfg_.pch;
    build_registers();
    irq_ = std::make_unique<irq_tree>(*regs_, *p_, [this](bool up) { irq_line(up); });
    gtt_ = std::make_unique<ggtt>(p_->pte, gtt_entries(), m.mem().ram_bytes(), scratch_phys_,
                                  [this](u32 first, u32 count) { gtt_changed(first, count); });
    aperture_ = std::make_unique<aperture_view>(*p_, *regs_, *gtt_,
                                                [this](u32 first, u32 count) { gtt_changed(first, count); });
    aperture_->set_ram(m.mem().ram(0), m.mem().ram_bytes());
    gt_ = std::make_unique<gt_model>(m, *regs_, *irq_, *gtt_, *p_, cfg_.gt,
                                     engine_mask(*p_, fuses_->vdbox_mask(), fuses_->vebox_mask()), scratch_phys_);
    m.add_report([this] { return gt_ ? gt_->report() : std::string(); });
    if (p_->gen >= 5 && p_->fw != fw_layout::vlv)
        gt_power_ = std::make_unique<gt_power>(m, *regs_, *gt_, *p_, cfg_.gt_power);
    if (p_->fw == fw_layout::vlv) {
        punit_ = std::make_unique<vlv_punit>(*regs_, *sideband_, *p_, cfg_, m, faults_);
        cck_ = std::make_unique<vlv_cck>(*regs_, *sideband_, *p_, cfg_, m);
        vlv_freq_ = std::make_unique<vlv_gt_freq>(m, *regs_, *sideband_, *gt_, *p_);
        vlv_phy_ = std::make_unique<vlv_dpio_phy>(*regs_, *sideband_, *punit_, *p_, faults_, [&m] { return m.now_ns(); });
        vlv_ = std::make_unique<display_vlv>(*regs_, *p_, cfg_, *sideband_, *vlv_phy_, m);
        dsi_ = std::make_unique<mipi_dsi>(*regs_, *p_, cfg_, m, faults_, sideband_.get(), punit_.get(), nullptr, nullptr);
    }
    build_display(m);
    build_links(m);
    // The VGA input status and misc output bytes: the gen 2 and 3 load
    // detection reads the analog lines' sense there.
    if (layout_ && layout_->family == dfamily::gmch && layout_->display_ver <= 3) {
        constexpr u16 vga_misc_write = 0x3c2, vga_misc_read = 0x3cc;
        m.add_ports({vga_misc_write, 1, [this](u16, unsigned) -> u32 { return legacy_ ? legacy_->vga_status() : 0; },
                     [this](u16, unsigned, u32 v) {
                         if (legacy_)
                             legacy_->vga_misc_write(static_cast<u8>(v));
                     }});
        m.add_ports({vga_misc_read, 1, [this](u16, unsigned) -> u32 { return legacy_ ? legacy_->vga_misc() : 0xff; }, {}});
    }
    // The machine starts with its fixed values, whatever the blocks set
    // while they were built.
    for (auto [offset, value] : cfg_.registers)
        regs_->fix(offset, value);
}

// The display engine's blocks, after the interrupt banks they signal
// through. Display registers nobody declared keep what is written; the
// machine's fixed values win over the blocks' own.
void intel_gpu::build_display(machine& m)
{
    if (!layout_)
        return;
    if (vlv_layout(*layout_)) {
        build_vlv_display(m);
        return;
    }
    static constexpr std::pair<u32, u32> display_units[] = {
        {0x40000, 0x4ffff}, {0x60000, 0x7ffff}, {0xc0000, 0xcffff}, {0xe0000, 0xfffff}, {0x160000, 0x16ffff},
    };
    for (auto [first, last] : display_units)
        if (last < p_->mmio_end)
            regs_->add_storage(first, last);
    // The GMCH pipes' gamma palettes (256 words per pipe) keep what is
    // written.
    if (layout_->family == dfamily::gmch)
        regs_->add_storage(gmch_palette_first, gmch_palette_last);
    clocks_ = std::make_unique<display_clocks>(*regs_, *p_, *layout_, cfg_, m);
    if (layout_->lp)
        bxt_phys_ = std::make_unique<bxt_ddi_phys>(*regs_, *p_, cfg_, *clocks_, m, faults_);
    power_ = std::make_unique<display_power>(*regs_, *p_, *layout_, cfg_, m, faults_);
    hotplug_ = std::make_unique<display_hotplug>(*regs_, *irq_, *p_, *layout_, cfg_, m);
    if (layout_->combo_phys)
        phys_ = std::make_unique<combo_phys>(*regs_, *p_, *layout_);
    ports_ = std::make_unique<display_ports>(*regs_, *p_, *layout_, cfg_, *clocks_, *power_, phys_.get(), m,
                                             [this](const std::string& o) { return hotplug_->connected(o); });
    display_ = std::make_unique<display_engine>(*regs_, *irq_, *gtt_, *p_, *layout_, *clocks_, *power_, faults_, m);
    audio_ = std::make_unique<audio_codec>(*regs_, *layout_);
    dsb_ = std::make_unique<display_dsb>(*regs_, *gtt_, *layout_, *power_, m);
    // The MIPI DSI hosts: the MIPI ports of BROXTON and GEMINILAKE, the DSI
    // transcoders from ICELAKE on.
    if (layout_->lp)
        dsi_ = std::make_unique<mipi_dsi>(*regs_, *p_, cfg_, m, faults_, nullptr, nullptr, bxt_phys_.get(), display_.get());
    else if (layout_->family >= dfamily::icl && layout_->trans_offset[5])
        dsi_ = std::make_unique<icl_dsi>(*regs_, *p_, cfg_, m, faults_, *clocks_, display_.get());
    if (dsi_)
        display_->set_dsi(dsi_.get());
    power_->remember_power_on_values();
    schedule_hotplug_events(m);
}

// The machine file's scenario: monitors plugged, unplugged and pulsed at
// their moments.
void intel_gpu::schedule_hotplug_events(machine& m)
{
    for (const hotplug_event& e : cfg_.events) {
        m.schedule_at(e.at_ns, [this, e] {
            if (e.output.find('.') != std::string::npos) {
                // Behind an MST hub: the hub tells the source itself.
                if (outputs_ && e.what != hotplug_event::action::pulse)
                    outputs_->set_downstream(e.output, e.what == hotplug_event::action::plug, machine_->now_ns());
                return;
            }
            switch (e.what) {
            case hotplug_event::action::plug:
                hotplug_->plug(e.output, true);
                break;
            case hotplug_event::action::unplug:
                hotplug_->plug(e.output, false);
                break;
            case hotplug_event::action::pulse:
                hotplug_->pulse(e.output, e.pulse_ns);
                break;
            }
        });
    }
}

// VALLEYVIEW/CHERRYVIEW: the pipes, planes and transcoders at the display
// base run on the common display engine, clocked by the display block's
// pipe PLLs; the block's own model keeps the PLLs, ports and sequencers.
// The rest of the block's units keep what is written.
void intel_gpu::build_vlv_display(machine& m)
{
    const u32 base = layout_->display_base;
    regs_->add_storage(base + 0x60000, base + 0x7ffff);
    regs_->add_storage(base + gmch_palette_first, base + gmch_palette_last);
    regs_->add_storage(base + chv_palette_c_first, base + chv_palette_c_last);
    clocks_ = std::make_unique<display_clocks>(*regs_, *p_, *layout_, cfg_, m);
    power_ = std::make_unique<display_power>(*regs_, *p_, *layout_, cfg_, m, faults_);
    display_ = std::make_unique<display_engine>(*regs_, *irq_, *gtt_, *p_, *layout_, *clocks_, *power_, faults_, m);
    // A pipe whose DPLL is off runs from the DSI PLL when that clocks the
    // MIPI port wired to it.
    auto* mipi = static_cast<mipi_dsi*>(dsi_.get());
    display_->set_pipe_clock([this, mipi](u32 pipe) {
        u64 khz = vlv_->pipe_clock_khz(pipe);
        return khz ? khz : mipi->gmch_pipe_khz(pipe);
    });
    vlv_->set_engine(display_.get());
    mipi->set_engine(display_.get());
    // A pipe PLL that starts or stops is seen at once.
    vlv_->on_pll_change([this] { display_->clocks_changed(); });
    // The hot-plug pins, in the port registers the display block declared.
    hotplug_ = std::make_unique<display_hotplug>(*regs_, *irq_, *p_, *layout_, cfg_, m);
    schedule_hotplug_events(m);
}

// The AUX channels and DDC buses with what the outputs have plugged in. The
// devices follow the hot-plug pins: plugging an output attaches them,
// unplugging detaches them.
void intel_gpu::build_links(machine& m)
{
    aux_ = std::make_unique<aux_channels>(*regs_, *irq_, *p_, m, traffic_);
    if (p_->wells == well_layout::gen11) {
        // AUX well n (request bit 2n + 1, state bit 2n) feeds channel n.
        aux_->set_power([this](u32 ch) { return (regs_->get(reg::pwr_well_aux_first) >> (2 * ch) & 1) != 0; });
    }
    gmbus_ = std::make_unique<gmbus_engine>(*regs_, *irq_, *p_, layout_ ? layout_->pch : usual_pch(*p_), m);
    output_devices::hooks h;
    h.panel_powered = [this] { return ports_ ? ports_->panel_powered() : vlv_ && vlv_->edp_panel_powered(); };
    if (ports_)
        h.panel_powered_since = [this] { return ports_->panel_powered_since(); };
    h.irq_hpd = [this](u32 port, u64 at) { irq_hpd(port, at); };
    outputs_ = std::make_unique<output_devices>(cfg_, *p_, *aux_, *gmbus_, traffic_, h);
    if (hotplug_)
        hotplug_->on_change([this](const std::string& o, bool connected) { outputs_->set_connected(o, connected); });
    if (!layout_ || vlv_layout(*layout_))
        return;
    legacy_display::wiring w{*regs_, *p_, *layout_, cfg_, *clocks_, *display_, *ports_, *hotplug_, *outputs_, m,
                             [this](u32 reg) { return sideband_->sbi(0, reg); }};
    legacy_ = std::make_unique<legacy_display>(w);
    // A DisplayPort sink sees what its port's transport sends (before DDI:
    // its port register), and hears when that may have changed.
    for (const output_config& o : cfg_.outputs) {
        if (!has_port_letter(o.kind) || (layout_->family == dfamily::gmch && !layout_->g4x))
            continue;
        u32 port = static_cast<u32>(o.port[0] - 'A');
        dp_sink* s = outputs_->sink(port);
        if (!s)
            continue;
        if (has_ddi(*layout_))
            s->set_source([this, port] { return ports_->dp_signal(port); });
        else {
            s->set_source([this, port] { return legacy_->dp_signal(port); });
            legacy_->watch_dp(port, [this, s] { s->source_changed(machine_->now_ns()); });
        }
    }
    ports_->on_signal_change([this](u32 port) {
        if (dp_sink* s = outputs_->sink(port))
            s->source_changed(machine_->now_ns());
    });
    // The MST hub on a port sees the transport's ACT.
    ports_->on_act([this](u32 port) {
        if (mst_branch* hub = outputs_->branch(port))
            hub->act();
    });
    // Panel self-refresh between the transcoders and the machine's eDP
    // panel.
    edp_panel* panel = nullptr;
    for (const output_config& o : cfg_.outputs)
        if (o.kind == output_kind::edp && has_port_letter(o.kind))
            panel = outputs_->panel(static_cast<u32>(o.port[0] - 'A'));
    psr_ = std::make_unique<display_psr>(
        *regs_, *irq_, *layout_, m,
        [this](u32 t) {
            for (u32 p = 0; p < layout_->pipes; p++)
                if (display_->pipe_transcoder(p) == static_cast<int>(t))
                    return static_cast<int>(p);
            return -1;
        },
        [panel] { return panel && panel->psr_enabled(); });
    if (panel)
        panel->set_psr_source([this](u64 now) { return psr_->self_refresh(now); });
    fbc_ = std::make_unique<display_fbc>(*regs_, *layout_);
    overlay_ = std::make_unique<display_overlay>(*regs_, *layout_);
    if (gt_) {
        gt_->set_overlay_flip([this](u32 header, u32 page) { overlay_->flip(header, page); });
        gt_->set_gmch_reset([this] { overlay_->reset(); });
    }
    monitors_ = std::make_unique<monitor_set>(*regs_, *p_, *layout_, cfg_, *display_, *clocks_, *ports_, *hotplug_,
                                              *outputs_, m);
    if (dsi_)
        monitors_->set_dsi([this](const output_config& o) { return dsi_->view(o); },
                           [this](const output_config& o) { return dsi_->capture(o); });
    monitors_->set_legacy(legacy_.get());
    light_boot_display();
}

std::vector<std::string> intel_gpu::monitor_names() const
{
    if (monitors_)
        return monitors_->names();
    std::vector<std::string> names;
    if (vlv_)
        for (const output_config& o : cfg_.outputs)
            names.push_back(output_name(o));
    return names;
}

monitor_view intel_gpu::monitor(const std::string& output)
{
    if (monitors_)
        return monitors_->view(output);
    for (const output_config& o : cfg_.outputs) {
        if (output_name(o) != output)
            continue;
        if (o.kind == output_kind::dsi && dsi_)
            return dsi_->view(o);
        if (vlv_)
            return vlv_->view(o);
    }
    monitor_view v;
    v.output = output;
    v.dark = "no such monitor";
    return v;
}

image intel_gpu::monitor_capture(const std::string& output)
{
    if (monitors_)
        return monitors_->capture(output);
    const output_config* found = nullptr;
    for (const output_config& o : cfg_.outputs)
        if (output_name(o) == output)
            found = &o;
    if (found && found->kind == output_kind::dsi && dsi_)
        return dsi_->capture(*found);
    monitor_view v = monitor(output);
    if (v.picture && display_)
        return display_->capture(static_cast<u32>(v.pipe));
    image img;
    if (found)
        edid_native_size(found->edid.empty() && found->sink ? found->sink->edid : found->edid, img.width, img.height);
    img.pixels.assign(static_cast<size_t>(img.width) * img.height, 0);
    return img;
}

// A sink's request for service (IRQ_HPD): a short pulse on the port's
// hot-plug pin, which the detection logic sees when it ends.
void intel_gpu::irq_hpd(u32 port, u64 at_ns)
{
    std::string name(1, static_cast<char>('A' + port));
    machine_->schedule_at(at_ns, [this, port, name] {
        if (port < irq_hpd_.size())
            irq_hpd_[port]++;
        traffic_.note(machine_->now_ns(), name, "IRQ_HPD");
    });
    machine_->schedule_at(at_ns + dp_sink::irq_hpd_ns, [this, name] {
        if (hotplug_)
            hotplug_->pulse(name, dp_sink::irq_hpd_ns);
    });
}

// ---------------------------------------------------------------------------
// Registers.

void intel_gpu::build_registers()
{
    regfile& r = *regs_;
    // Offsets between the last register unit and the page table decode
    // nothing; the platform's debug register notes accesses there.
    if (p_->mmio_end < p_->gtt_offset)
        r.add_unclaimed(p_->mmio_end, p_->gtt_offset - 1);
    if (p_->fpga_dbg) {
        r.add({.offset = reg::fpga_dbg, .writable = 0, .w1c = reg::fpga_dbg_unclaimed, .name = "FPGA_DBG"});
        r.set_unclaimed_hook([&r](u32, bool) { r.set_bits(reg::fpga_dbg, reg::fpga_dbg_unclaimed, true); });
    }
    if (p_->gen >= 4)
        r.add_counter({reg::timestamp_lo, reg::timestamp_hi, p_->timestamp_hz});
    if (p_->pte == pte_format::legacy) {
        // Page table enabled by the firmware, sized by the GTT stolen size
        // (codes of bits 1-3: 6 is 1 MB, 8 is 2 MB).
        u32 entries = (p_->bar0_size - p_->gtt_offset) / 4;
        u32 code = entries * 4 >= (2u << 20) ? 8 : 6;
        r.add({.offset = reg::pgtbl_ctl, .reset = code | 1, .name = "PGTBL_CTL"});
    }
    if (p_->fw == fw_layout::vlv) {
        // Unclaimed accesses show in the low bits; writing bit 31 clears them.
        r.add({.offset = reg::vlv_claim, .writable = 0, .name = "VLV_CLAIM"});
        r.on_write(reg::vlv_claim, [&r](u32, u32, u32 written) {
            if (written & reg::vlv_claim_clear)
                r.set_bits(reg::vlv_claim, reg::vlv_claim_flags, false);
        });
    }
    if (p_->gen == 9 && p_->lp) {
        // BROXTON and GEMINILAKE: a memory unit with no memory behind it
        // reads all ones.
        for (u32 n = 0; n < dunit_count; n++)
            r.add({.offset = dunit_first + dunit_stride * n, .reset = ~0u, .writable = 0, .name = "D_CR_DRP0_DUNIT"});
    }
    // Plain read-write registers there keep what is written.
    if (p_->gen >= 8)
        r.add_storage(reg::gam_first, reg::gam_last);
    // The render command streamer's ring registers keep what is written; no
    // command streamer runs them.
    r.add_storage(reg::rcs_ring_first, reg::rcs_ring_last);
    // The fence registers keep what the driver writes.
    if (p_->gen >= 6) {
        r.add_storage(reg::fence_gen6_first, reg::fence_gen6_first + 32 * 8 - 1);
    } else if (p_->gen >= 4) {
        r.add_storage(reg::fence_965_first, reg::fence_965_first + 16 * 8 - 1);
    } else {
        r.add_storage(reg::fence_830_first, reg::fence_830_first + 8 * 4 - 1);
        if (p_->gen == 3)
            r.add_storage(reg::fence_945_8_first, reg::fence_945_8_first + 8 * 4 - 1);
    }
    // Versions 11 and 12: the firmware reserves the top megabyte of stolen
    // memory (base in bits 31:20, size code 0 in bits 8:7, enable bit 0);
    // the upper dword reads 0.
    if ((p_->gen == 11 || p_->gen == 12) && stolen_.second >= (1u << 20)) {
        u32 base = static_cast<u32>(stolen_.first + stolen_.second - (1u << 20));
        r.add({.offset = reg::gen6_stolen_reserved, .reset = (base & 0xfff00000u) | 1, .writable = 0,
               .name = "GEN6_STOLEN_RESERVED"});
        r.add({.offset = reg::gen6_stolen_reserved + 4, .writable = 0, .name = "GEN6_STOLEN_RESERVED_UDW"});
    }
    // Tile control keeps its swizzle enable (the aperture's detiling reads it).
    if ((p_->gen == 6 || p_->gen == 7) && p_->kind != platform_kind::valleyview)
        r.add_storage(reg::tile_ctl, reg::tile_ctl);
    // The machine's fixed values, before the blocks that name them.
    for (auto [offset, value] : cfg_.registers)
        r.fix(offset, value);
    fuses_ = std::make_unique<gt_fuses>(r, *p_, cfg_.fuses);
    build_forcewake();
    build_power_wells();
    build_gt_fifo();
    build_vlv_gt_power();
    build_steering();
    build_pcode();
    sideband_ = std::make_unique<sideband_units>(r, *p_, [this] { return machine_->now_ns(); }, cfg_.sideband_ns);
}

void intel_gpu::build_forcewake()
{
    regfile& r = *regs_;
    if (p_->fw == fw_layout::ivb)
        r.add({.offset = reg::ecobus, .reset = cfg_.ivb_mt_forcewake ? reg::ecobus_mt_forcewake : 0, .writable = 0,
               .name = "ECOBUS"});
    for (const fw_domain& d : forcewake_domains(*p_)) {
        r.add({.offset = d.request, .writable = 0xffff, .masked = true, .name = "FORCEWAKE"});
        r.add({.offset = d.ack, .writable = 0, .name = "FORCEWAKE_ACK"});
        // The fallback bit is acknowledged on its own, so that a kick gets
        // through while bit 0 is stuck.
        int ack = r.add_mirror({.sources = {d.request}, .mask = fw_bit, .dests = {d.ack}, .delay_ns = cfg_.forcewake_ack_ns, .gt = true});
        r.add_mirror({.sources = {d.request}, .mask = fw_fallback, .dests = {d.ack}, .delay_ns = cfg_.forcewake_ack_ns, .gt = true});
        size_t i = fw_.size();
        fw_.push_back({d.name, d.request, ack});
        r.on_write(d.request, [this, i](u32, u32 old, u32) {
            fw_state& f = fw_[i];
            if (f.stuck && !(old & fw_fallback) && (regs_->get(f.request) & fw_fallback)) {
                f.stuck = false;
                regs_->hold_mirror(f.ack_mirror, false);
            }
        });
    }
}

void intel_gpu::stick_forcewake(const std::string& domain, bool stuck)
{
    for (auto& f : fw_) {
        if (f.name != domain)
            continue;
        f.stuck = stuck;
        regs_->hold_mirror(f.ack_mirror, stuck);
        return;
    }
    throw std::invalid_argument("no forcewake domain " + domain);
}

// Each well's state follows the OR of its request bits in the four request
// registers (BIOS, driver, KVMr, debug) and shows in all of them. The
// firmware's own requests are in the BIOS register at power-on.
void intel_gpu::build_power_wells()
{
    regfile& r = *regs_;
    well_requests bios;
    if (layout_) {
        int aux = -1;
        power_units lit = boot_units(&aux);
        bios = firmware_well_requests(*p_, *layout_, lit, aux);
    }
    std::vector<u32> firsts;
    u32 requests = gen9_well_requests;
    switch (p_->wells) {
    case well_layout::none:
        return;
    case well_layout::hsw:
        firsts = {reg::pwr_well_ctl_first};
        requests = hsw_well_request;
        break;
    case well_layout::gen9:
        firsts = {reg::pwr_well_ctl_first};
        break;
    case well_layout::gen11:
        firsts = {reg::pwr_well_ctl_first, reg::pwr_well_aux_first, reg::pwr_well_ddi_first};
        break;
    }
    for (u32 first : firsts) {
        auto set = well_set(first);
        u32 firmware = first == reg::pwr_well_aux_first ? bios.aux : first == reg::pwr_well_ddi_first ? bios.ddi : bios.main;
        for (u32 off : set)
            r.add({.offset = off, .reset = off == first ? firmware & requests : 0, .writable = requests,
                   .name = "PWR_WELL_CTL"});
        int mirror =
            r.add_mirror({.sources = set, .mask = requests, .dests = set, .shift = -1, .delay_ns = cfg_.power_well_ns});
        if (first == reg::pwr_well_aux_first)
            aux_well_mirror_ = mirror;
    }
}

// The units a display the firmware left lit uses: pipe A, the eDP
// transcoder for an eDP panel on port A where the platform has one (else
// transcoder A), the port, and a DisplayPort output's AUX channel.
power_units intel_gpu::boot_units(int* aux_channel) const
{
    power_units u;
    *aux_channel = -1;
    const output_config* o = nullptr;
    for (const output_config& c : cfg_.outputs)
        if (has_port_letter(c.kind) && c.port == cfg_.boot_display)
            o = &c;
    if (!o || !layout_)
        return u;
    u32 port = static_cast<u32>(o->port[0] - 'A');
    bool edp = port == 0 && o->kind == output_kind::edp && layout_->trans_offset[transcoder_edp];
    u.pipes = 1;
    u.transcoders = static_cast<u8>(edp ? transcoder_edp_bit : 1);
    u.ddis = static_cast<u16>(1u << port);
    if (o->kind != output_kind::hdmi)
        *aux_channel = static_cast<int>(port);
    return u;
}

// Gen 6/7: register writes below 0x40000 queue in a 64-entry FIFO that
// drains one entry per gt_fifo_drain_ns; the free count is in GTFIFOCTL.
void intel_gpu::build_gt_fifo()
{
    if (!p_->gt_fifo)
        return;
    regfile& r = *regs_;
    r.add({.offset = reg::gtfifodbg, .writable = 0, .w1c = ~0u, .name = "GTFIFODBG"});
    r.add({.offset = reg::gtfifoctl, .writable = 0, .name = "GTFIFOCTL"});
    auto drain = [this] {
        u64 now = machine_->now_ns();
        u64 ns = cfg_.gt_fifo_drain_ns;
        u64 gone = ns ? (now - fifo_drained_at_) / ns : fifo_queued_;
        if (gone >= fifo_queued_) {
            fifo_queued_ = 0;
            fifo_drained_at_ = now;
        } else {
            fifo_queued_ -= static_cast<u32>(gone);
            fifo_drained_at_ += gone * ns;
        }
    };
    r.on_read(reg::gtfifoctl, [this, drain](u32) {
        drain();
        u32 v = regs_->get(reg::gtfifoctl) & ~reg::gtfifo_free_mask;
        regs_->set(reg::gtfifoctl, v | (gt_fifo_entries - fifo_queued_));
    });
    r.set_write_observer([this, drain](u32 offset) {
        if (offset >= gt_fifo_bound)
            return;
        drain();
        if (fifo_queued_ == 0)
            fifo_drained_at_ = machine_->now_ns();
        if (fifo_queued_ < gt_fifo_entries)
            fifo_queued_++;
        else
            regs_->set_bits(reg::gtfifodbg, gtfifodbg_overflow, true);
    });
}

// Multicast registers: a write reaches every slice and subslice, a read
// answers from the one the selector's steering field names.
void intel_gpu::build_steering()
{
    auto ranges = steered_ranges(*p_);
    if (ranges.empty())
        return;
    regfile& r = *regs_;
    bool wide = p_->gen >= 11;
    steer_mask_ = wide ? 0x7f000000 : 0x0f000000;
    subslice_bits_ = wide ? 3 : 2;
    r.add({.offset = reg::mcr_selector, .writable = steer_mask_, .name = "MCR_SELECTOR"});
    for (auto [first, last] : ranges) {
        r.add_block(
            first, last,
            [this](u32 off) {
                u32 instance = (regs_->get(reg::mcr_selector) & steer_mask_) >> 24;
                auto it = instance_.find({off, instance});
                if (it != instance_.end())
                    return it->second;
                auto all = steered_.find(off);
                return all == steered_.end() ? 0u : all->second;
            },
            [this](u32 off, u32 v, u32 bytes) {
                u32 old = steered_.count(off) ? steered_[off] : 0;
                steered_[off] = (old & ~bytes) | (v & bytes);
                for (auto it = instance_.begin(); it != instance_.end();)
                    it = it->first.first == off ? instance_.erase(it) : std::next(it);
            },
            [](u32) { return std::string("(multicast)"); });
    }
}

void intel_gpu::set_steered(u32 offset, u32 slice, u32 subslice, u32 value)
{
    instance_[{offset, slice << subslice_bits_ | subslice}] = value;
}

// The pcode mailbox: a command written with the go bit runs for
// pcode.reply_ns; then the go bit clears, the low byte holds the status and
// the data registers the answer.
void intel_gpu::build_pcode()
{
    if (p_->gen < 6)
        return;
    auto settle = [this] {
        if ((pcode_cmd_ & reg::pcode_ready) && machine_->now_ns() >= pcode_done_at_) {
            pcode_cmd_ = (pcode_cmd_ & ~(reg::pcode_ready | 0xffu)) | pcode_reply_[0];
            pcode_data_[0] = pcode_reply_[1];
            pcode_data_[1] = pcode_reply_[2];
        }
    };
    regs_->add_block(
        reg::pcode_mailbox, reg::pcode_data1,
        [this, settle](u32 off) {
            settle();
            return off == reg::pcode_mailbox ? pcode_cmd_ : pcode_data_[(off - reg::pcode_data0) / 4];
        },
        [this, settle](u32 off, u32 v, u32 bytes) {
            settle();
            if (off != reg::pcode_mailbox) {
                u32& d = pcode_data_[(off - reg::pcode_data0) / 4];
                d = (d & ~bytes) | (v & bytes);
                return;
            }
            if (pcode_cmd_ & reg::pcode_ready)
                return;  // busy: the firmware ignores a new command
            pcode_cmd_ = (pcode_cmd_ & ~bytes) | (v & bytes);
            if (!(pcode_cmd_ & reg::pcode_ready))
                return;
            u32 mbox = pcode_cmd_ & ~reg::pcode_ready;
            auto a = firmware_answer(*p_, cfg_.pcode, mbox, pcode_data_[0], pcode_data_[1],
                                     gt_power_ ? gt_power_->efficient() : 0);
            if (pcode_script_)
                if (auto s = pcode_script_(mbox, pcode_data_[0], pcode_data_[1]))
                    a = {s->status, s->data0, s->data1};
            if (hotplug_)
                hotplug_->pcode_command(pcode_cmd_ & ~reg::pcode_ready, pcode_data_[0]);
            pcode_reply_[0] = a.status;
            pcode_reply_[1] = a.d0;
            pcode_reply_[2] = a.d1;
            pcode_done_at_ = machine_->now_ns() + cfg_.pcode.reply_ns;
        },
        [](u32 off) {
            return std::string(off == reg::pcode_mailbox ? "GEN6_PCODE_MAILBOX"
                               : off == reg::pcode_data0 ? "GEN6_PCODE_DATA"
                                                         : "GEN6_PCODE_DATA1");
        });
}

// ---------------------------------------------------------------------------
// Bus side.

// Graphics versions 3 and 4 keep the GT's reset byte in configuration
// space.
static bool is_gdrst_byte(const platform& p, u32 reg, unsigned size)
{
    return (p.gen == 3 || p.gen == 4) && reg <= gtreg::pci_gdrst && gtreg::pci_gdrst < reg + size;
}

u32 intel_gpu::config_read(u32 reg, unsigned size)
{
    u32 v = pci_function::config_read(reg, size);
    if (!gt_ || !is_gdrst_byte(*p_, reg, size))
        return v;
    u32 shift = 8 * (gtreg::pci_gdrst - reg);
    return (v & ~(0xffu << shift)) | static_cast<u32>(gt_->pci_gdrst()) << shift;
}

void intel_gpu::config_write(u32 reg, unsigned size, u32 value)
{
    if (gt_ && is_gdrst_byte(*p_, reg, size)) {
        gt_->set_pci_gdrst(static_cast<u8>(value >> 8 * (gtreg::pci_gdrst - reg)));
        return;
    }
    u32 before = pci_function::config_read(opregion_swsci, 2);
    pci_function::config_write(reg, size, value);
    u32 after = pci_function::config_read(opregion_swsci, 2);
    if (!cfg_.opregion || !machine_ || (before & swsci_event) || !(after & swsci_event))
        return;
    // The firmware's handler runs a little later, then drops the event bit.
    machine_->schedule_in(cfg_.swsci_ns, [this] {
        if (u8* region = machine_->mem().ram(opregion_phys_))
            swsci_answer(region, *cfg_.opregion);
        u32 v = pci_function::config_read(opregion_swsci, 2);
        set_config(opregion_swsci, 2, v & ~swsci_event, swsci_event | swsci_sci);
    });
}

u64 intel_gpu::mmio_read(int bar, u64 offset, unsigned size)
{
    if (bar == register_bar() && off_bus_)
        return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
    if (auto at = gtt_ ? gtt_window(bar, offset) : std::nullopt)
        return gtt_->read(*at, size);
    if (bar == register_bar() && regs_ && offset < p_->gtt_offset) {
        if (power_ && power_->gated(static_cast<u32>(offset), false, 0))
            return 0;
        if (punit_ && punit_->gated(static_cast<u32>(offset), false, 0))
            return 0;
        return regs_->read(static_cast<u32>(offset), size);
    }
    if (bar == aperture_bar() && aperture_ && offset < bar_size(bar))
        return aperture_->read(offset, size);
    return pci_function::mmio_read(bar, offset, size);
}

void intel_gpu::mmio_write(int bar, u64 offset, unsigned size, u64 value)
{
    if (bar == aperture_bar() && aperture_ && offset < bar_size(bar)) {
        aperture_->write(offset, size, value);
        return;
    }
    if (!regs_ || off_bus_)
        return;
    if (auto at = gtt_window(bar, offset)) {
        gtt_->write(*at, size, value);
        return;
    }
    if (bar != register_bar() || offset >= p_->gtt_offset)
        return;
    u32 off = static_cast<u32>(offset), v = static_cast<u32>(value);
    bool unpowered = (power_ && power_->gated(off, true, v)) || (punit_ && punit_->gated(off, true, v));
    if (!unpowered)
        regs_->write(off, size, value);
}

std::optional<u64> intel_gpu::bar_alias(int bar, u64 offset)
{
    if (bar != aperture_bar() || !gtt_ || offset >= bar_size(bar))
        return std::nullopt;
    return aperture_ ? aperture_->linear_page(static_cast<u32>(offset / page_bytes))
                     : gtt_->page_of(static_cast<u32>(offset / page_bytes));
}

void intel_gpu::gtt_changed(u32 first, u32 count)
{
    auto base = bar_address(aperture_bar());
    u64 pages = bar_size(aperture_bar()) / page_bytes;
    if (!base || !machine_ || first >= pages)
        return;
    count = static_cast<u32>(std::min<u64>(count, pages - first));
    machine_->mem().alias_changed(*base + static_cast<u64>(first) * page_bytes, static_cast<u64>(count) * page_bytes);
}

void intel_gpu::irq_line(bool up)
{
    if (!machine_)
        return;
    u32 line = pci_function::config_read(pci_reg::interrupt_line, 1);
    if (up)
        machine_->raise_irq(line);
    else
        machine_->lower_irq(line);
}

intel_gpu* find_gpu(machine& m) { return dynamic_cast<intel_gpu*>(m.pci().find(0, pci_devfn(2, 0))); }

}  // namespace sim::gpu

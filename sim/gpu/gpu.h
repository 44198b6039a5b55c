// The Intel GPU at 0:2.0 from the hardware's side: its configuration space
// (with the stolen-memory registers the firmware set, ASLS and SWSCI), the
// register file in the lower part of BAR 0 and the global GTT in the upper
// part (older generations: gtt.h), the aperture (BAR 2) through the GTT, the interrupt tree on the
// function's PCI interrupt line, the pcode mailbox, the GT's command
// streamers (gt.h), and the firmware's OpRegion and VBT.
#pragma once

#include "aperture.h"
#include "display_layout.h"
#include "display_power.h"
#include "gt.h"
#include "gt_fuses.h"
#include "gt_power.h"
#include "gtt.h"
#include "hw_faults.h"
#include "irq.h"
#include "opregion.h"
#include "platform.h"
#include "regfile.h"
#include "vbt.h"

#include "devices/dp_aux.h"
#include "devices/dsi_panel.h"
#include "devices/dp_sink.h"
#include "devices/dp_pcon.h"
#include "devices/mst_branch.h"
#include "host/pci.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
struct image;
}

namespace sim::gpu {

// One memory operating point the power firmware reports (gen 11 and later).
struct qgv_point {
    u16 dclk = 0;
    u8 t_rp = 0, t_rcd = 0, t_rdpre = 0, t_ras = 0;
};

// What the pcode mailbox answers on this machine.
struct pcode_config {
    u8 mem_latency_us[8] = {2, 4, 4, 4, 4, 4, 4, 4};  // watermark levels 0-7
    u8 dram_type = 0;        // the mailbox's own code (gen 11: 0 DDR4; gen 12: 0 DDR4, 3 LPDDR4, ...)
    u8 dram_channels = 2;
    std::vector<qgv_point> qgv;
    std::vector<u8> psf_clocks;
    u32 sagv_block_us = 10;
    u64 reply_ns = 20'000;   // from the go bit to the answer
};

// What a scripted power firmware answers a command with.
struct pcode_answer {
    u8 status = 0;
    u32 data0 = 0, data1 = 0;
};
// Given the command word (without the go bit) and the data registers; no
// answer lets the model reply as usual.
using pcode_script = std::function<std::optional<pcode_answer>(u32 mailbox, u32 data0, u32 data1)>;

// What an output is: the kinds a machine file names ("edp", "dp", "dp++",
// "hdmi", "typec", "vga", the older families' "lvds", "tv", "sdvo" and
// "dvo", and "dsi"), parsed once.
enum class output_kind : u8 { edp, dp, dp_dual_mode, hdmi, typec, vga, lvds, tv, sdvo, dvo, dsi };
// What sits in a DP++ output instead of a DisplayPort sink ("type1",
// "type2", "type2-dvi", "lspcon").
enum class adaptor_kind : u8 { none, type1, type2, type2_dvi, lspcon };
// How a USB-C connector carries DisplayPort: DP alternate mode on the
// Type-C PHY, or a Thunderbolt dock ("dp-alt", "tbt").
enum class typec_mode : u8 { dp_alt, tbt };

// The machine files' words for the kinds, and the kind a word names.
const char* output_kind_name(output_kind k);
std::optional<output_kind> output_kind_named(std::string_view word);
const char* adaptor_kind_name(adaptor_kind k);
std::optional<adaptor_kind> adaptor_kind_named(std::string_view word);

// What the integrated TV encoder's DAC finds on its lines ("composite",
// "svideo", "component", "none").
enum class tv_cable : u8 { composite, svideo, component, none };
// The DVO encoder chips ("sil164", "tfp410", "ch7xxx", "ch7017", "ivch",
// "ns2501").
enum class dvo_chip_kind : u8 { sil164, tfp410, ch7xxx, ch7017, ivch, ns2501 };
// What an SDVO chip drives its monitor with ("tmds", "hdmi", "rgb", "tv",
// "lvds").
enum class sdvo_output : u8 { tmds, hdmi, rgb, tv, lvds };

// An SDVO encoder chip on the port's bit-banged GMBUS pins.
struct sdvo_config {
    sdvo_output output = sdvo_output::tmds;
    u8 address = 0;            // 8-bit slave address; 0: 0x70 on port B, 0x72 on C
    u8 pin = 5;                // the GMBUS pin its control bus is on
    u8 pending = 0;            // status reads answering Pending before each reply
    bool dead = false;         // a fault: the chip answers nothing
    u8 failing_opcode = 0;     // a fault: this command answers "Not supported" (0: none)
    u16 outputs = 0;           // the output flags the chip reports (0: the flag of `output`)
};

// A DVO encoder chip on its GMBUS pin (display version 2).
struct dvo_config {
    dvo_chip_kind chip = dvo_chip_kind::sil164;
    u8 pin = 0;                // 0: pin 1 for the panel transmitters (ivch, ch7017), pin 5 otherwise
};

const char* tv_cable_name(tv_cable c);
std::optional<tv_cable> tv_cable_named(std::string_view word);
const char* dvo_chip_name(dvo_chip_kind k);
std::optional<dvo_chip_kind> dvo_chip_named(std::string_view word);
const char* sdvo_output_name(sdvo_output k);
std::optional<sdvo_output> sdvo_output_named(std::string_view word);
// The SDVO output flag of what a chip drives (TMDS 0, RGB 0, S-video 0, LVDS 0).
u16 sdvo_output_flag(sdvo_output k);
// The 7-bit address a DVO chip answers at.
u8 dvo_chip_address(dvo_chip_kind k);

// A display output and what is plugged into it.
struct output_config {
    std::string port;        // "A" to "I"
    output_kind kind = output_kind::dp;
    bool connected = true;
    std::vector<u8> edid;
    u8 ddc_pin = 0;          // GMBUS pin of its DDC lines (0: none, or the VGA pin)
    std::optional<dp_sink_config> sink;        // on AUX: the sink or panel (default: one from the EDID)
    std::optional<mst_branch_config> branch;   // on AUX instead: an MST hub
    std::optional<dp_pcon_config> pcon;        // on AUX instead: a DP-to-HDMI 2.1 converter (EDID: the HDMI sink's)
    bool scdc = false;       // an HDMI 2.0 sink's SCDC on DDC
    adaptor_kind adaptor = adaptor_kind::none;  // DP++: none is a DP sink
    typec_mode tc_mode = typec_mode::dp_alt;    // typec only
    u8 fia_lanes = 0xf;      // typec in DP alternate mode: the lanes the FIA gives the display
    std::optional<dsi_panel_config> dsi;       // dsi only: the panel on the MIPI port
    u32 width = 0, height = 0;                 // dsi only: the panel's size
    bool lvds_dual = false;  // lvds: a dual-channel panel (channel B must be powered)
    tv_cable cable = tv_cable::composite;  // tv: what the DAC's lines load
    std::optional<sdvo_config> sdvo;       // sdvo
    std::optional<dvo_config> dvo;         // dvo
};

// The name a monitor and a scenario give an output: its port letter, or
// "VGA", "LVDS", "TV" for the outputs that sit on no lettered port.
std::string output_name(const output_config& o);
// Whether the kind sits on a lettered port (a DSI panel's is its MIPI port).
bool has_port_letter(output_kind k);
// Whether the kind sits on a lettered display port (a DDI or an older
// digital port; not a DSI panel's MIPI port).
bool on_display_port(output_kind k);

// Timing of the display hardware's handshakes, in virtual time.
struct display_timing {
    u64 pll_lock_ns = 10'000;      // a PLL's power and lock after its request
    u64 dbuf_ns = 2'000;           // a DBUF slice's power state after its request
    u64 ddi_buf_ns = 2'000;        // a DDI buffer leaving or entering idle
    bool ddi_buf_stuck_idle = false;  // a fault: enabled DDI buffers never leave idle
    u64 crt_detect_ns = 1'000'000; // the analog port's detection cycle
    u32 ref_khz = 0;               // display reference clock (ICELAKE on); 0: the platform's usual
    u8 fdi_swing = 0;              // IVYBRIDGE: the first FDI swing setting (0-3, in training order) that locks
    u32 fifo_entries = 0;          // G4X, VALLEYVIEW/CHERRYVIEW and the PCH families: a plane's display FIFO (64-byte entries); 0: ample
};

// Something that happens to an output at a point of virtual time (a
// machine file's scenario).
struct hotplug_event {
    enum class action : u8 { plug, unplug, pulse };
    u64 at_ns = 0;
    std::string output;            // "A" to "I", "VGA", or behind an MST hub "B.2.1"
    action what = action::plug;
    u64 pulse_ns = 1'000'000;      // length of a pulse
};

struct gpu_config {
    u16 device = 0;
    u8 revision = 0;
    u16 subsystem_vendor = 0, subsystem_id = 0;
    u64 forcewake_ack_ns = 10'000;
    u64 power_well_ns = 20'000;
    u64 swsci_ns = 50'000;
    u64 gt_fifo_drain_ns = 20;  // one write leaves the GT FIFO this often
    bool gt_dead = false;       // engines and forcewake never answer
    bool ivb_mt_forcewake = true;  // IVYBRIDGE: ECOBUS reports the multi-threaded forcewake
    u64 sideband_ns = 1'000;    // an IOSF or SBI transfer
    std::map<u32, u32> registers;  // fuses, straps, memory-controller values
    gt_fuse_config fuses;          // the GT's fuse variant
    pcode_config pcode;
    std::optional<pch_kind> pch;  // the PCH beside it (the ISA bridge's); none: the platform's usual
    std::vector<u8> vbt;        // the VBT image, if the firmware carries one
    bool vbt_in_rom = false;    // in the option ROM rather than the OpRegion
    std::optional<opregion_config> opregion;
    std::vector<output_config> outputs;
    display_timing display;
    std::vector<hotplug_event> events;
    // The GT's timing and the engine faults to inject.
    gt_config gt;
    // The GT's fused frequencies and power-unit timing.
    gt_power_config gt_power;
    // The output the firmware left lit ("A" to "I"; empty: none): pipe A,
    // its transcoder, PLL and port, and a plane scanning out a framebuffer
    // at the start of stolen memory, as the platform's firmware leaves them.
    std::string boot_display;
    // Where the firmware's framebuffer starts, in bytes from the start of
    // stolen memory (GGTT addresses map stolen memory one to one). Off a
    // page boundary the plane scans from the page below with the rest in
    // its x/y offset.
    u32 boot_fb_offset = 0;
};

// Why the firmware cannot light the display the configuration asks for
// (empty: it can, or none is asked for).
std::string boot_display_refusal(const gpu_config& c);

struct monitor_view;
class aux_channels;
class audio_codec;
class combo_phys;
class display_clocks;
class display_dsb;
class display_engine;
class display_hotplug;
class display_ports;
class display_vlv;
class display_power;
class display_fbc;
class display_overlay;
class display_psr;
class vlv_dpio_phy;
class vlv_punit;
class vlv_cck;
class vlv_gt_freq;
class bxt_ddi_phys;
class dsi_host_block;
class gmbus_engine;
class legacy_display;
class monitor_set;
class output_devices;
class sideband_units;

class intel_gpu : public pci_function {
public:
    explicit intel_gpu(const gpu_config& c);
    ~intel_gpu() override;

    const gpu_config& config() const { return cfg_; }
    // The display's layout once attached (none: no display).
    const std::optional<display_layout>& layout() const { return layout_; }
    const platform& hw() const { return *p_; }

    // Firmware memory, withheld from the host right below the stolen memory
    // when the machine boots: the OpRegion (when the configuration has one)
    // and the page behind unbound aperture pages.
    u64 opregion_phys() const { return opregion_phys_; }
    u64 scratch_phys() const { return scratch_phys_; }

    // Live after the machine booted.
    regfile& regs() { return *regs_; }
    irq_tree& irq() { return *irq_; }
    ggtt& gtt() { return *gtt_; }
    // The CPU's view of the GTT through the aperture BAR, with the fence
    // registers' detiling (aperture.h says how the host maps its pages).
    aperture_view& aperture() { return *aperture_; }
    // The display blocks (null on a GPU without a display this model knows).
    display_engine* display() { return display_.get(); }
    // The display state buffer engines and the precision palettes.
    display_dsb* dsb() { return dsb_.get(); }
    display_clocks* clocks() { return clocks_.get(); }
    display_hotplug* hotplug() { return hotplug_.get(); }
    // Panel self-refresh of the transcoders (display version 9 on).
    display_psr* psr() { return psr_.get(); }
    // The frame-buffer compressor (null without a display).
    display_fbc* fbc() { return fbc_.get(); }
    // The video overlay's registers (null without a display).
    display_overlay* overlay() { return overlay_.get(); }
    display_ports* ports() { return ports_.get(); }
    display_power* power() { return power_.get(); }
    // ICELAKE on: the combo PHYs (null elsewhere).
    combo_phys* phys() { return phys_.get(); }
    // VALLEYVIEW, CHERRYVIEW: the pipe PLLs, panel power sequencers and DP
    // ports of the display block (null elsewhere).
    display_vlv* vlv_display() { return vlv_.get(); }
    // VALLEYVIEW, CHERRYVIEW: the power unit's display wells and the DPIO
    // PHYs (null elsewhere).
    vlv_punit* punit() { return punit_.get(); }
    vlv_cck* cck() { return cck_.get(); }
    vlv_gt_freq* vlv_freq() { return vlv_freq_.get(); }
    vlv_dpio_phy* dpio_phy() { return vlv_phy_.get(); }
    // BROXTON, GEMINILAKE: the DDI PHYs (null elsewhere).
    bxt_ddi_phys* bxt_phys() { return bxt_phys_.get(); }
    // The MIPI DSI hosts with the machine's DSI panels (null on a GPU
    // without DSI).
    dsi_host_block* dsi() { return dsi_.get(); }
    audio_codec* audio() { return audio_.get(); }
    // What the hardware did about the driver's mistakes.
    fault_log& faults() { return faults_; }
    // The GT: command streamers, their interrupts, resets and faults.
    gt_model& gt() { return *gt_; }
    // The GT's power unit: frequencies, their evaluation, RC6, IRONLAKE's
    // memory-controller interface (null on VALLEYVIEW, CHERRYVIEW and
    // before graphics version 5).
    gt_power* gt_pm() { return gt_power_.get(); }
    // The AUX channels, GMBUS and GPIO pads, the devices on the outputs.
    aux_channels& aux() { return *aux_; }
    gmbus_engine& gmbus() { return *gmbus_; }
    output_devices& outputs() { return *outputs_; }
    // What each monitor shows (null without a display this model knows).
    monitor_set* monitors() { return monitors_.get(); }
    // Every monitor of the machine, whichever block drives it (VALLEYVIEW
    // and CHERRYVIEW keep theirs in the display block and the DSI hosts):
    // its name, what it shows and why not, and its picture (black at its
    // own size when it shows none).
    std::vector<std::string> monitor_names() const;
    monitor_view monitor(const std::string& output);
    image monitor_capture(const std::string& output);
    // The outputs of the families before DDI (FDI, PCH transcoders, LVDS,
    // TV, DVO, SDVO, load detection; null without a display).
    legacy_display* legacy() { return legacy_.get(); }
    // Every AUX transaction and sideband message, with its time.
    aux_log& traffic() { return traffic_; }
    // Short pulses (IRQ_HPD) a port's sink asked for so far.
    u32 irq_hpd_count(u32 port) const { return port < irq_hpd_.size() ? irq_hpd_[port] : 0; }

    // The IOSF sideband and SBI units.
    sideband_units& sideband() { return *sideband_; }
    // The GT's fuses: the media engines left on.
    const gt_fuses& fuses() const { return *fuses_; }
    // Commands the power firmware answers from a script from now on.
    void script_pcode(pcode_script s) { pcode_script_ = std::move(s); }

    // A domain's acknowledge that no longer follows bit 0 of its request
    // until the fallback bit (15) is set.
    void stick_forcewake(const std::string& domain, bool stuck);
    // VALLEYVIEW, CHERRYVIEW: the wake acknowledge (GTLC_PW_STATUS bit 0) or
    // the graphics clock status (survivability bit 3) stops following its
    // request.
    void stick_vlv_wake_ack(bool stuck) { regs_->hold_mirror(vlv_wake_ack_mirror_, stuck); }
    void stick_vlv_gfx_clock(bool stuck) { regs_->hold_mirror(vlv_gfx_clock_mirror_, stuck); }
    // Display version 11 on: the AUX wells' states stop following their
    // requests (a PHY that never acknowledges, as in TC cold).
    void stick_aux_wells(bool stuck) { regs_->hold_mirror(aux_well_mirror_, stuck); }
    // A replicated register's value in one slice and subslice.
    void set_steered(u32 offset, u32 slice, u32 subslice, u32 value);
    // A device that fell off the bus: every register reads all ones and
    // writes go nowhere.
    void set_off_bus(bool off) { off_bus_ = off; }

    // Which BARs hold the registers (with the page table after them) and
    // the aperture.
    int register_bar() const;
    int aperture_bar() const;

    u32 config_read(u32 reg, unsigned size) override;
    void config_write(u32 reg, unsigned size, u32 value) override;
    u64 mmio_read(int bar, u64 offset, unsigned size) override;
    void mmio_write(int bar, u64 offset, unsigned size, u64 value) override;
    std::optional<u64> bar_alias(int bar, u64 offset) override;
    void attached(machine& m) override;
    void detached() override;

private:
    void place_bars();
    u32 gtt_entries() const;
    std::optional<u32> gtt_window(int bar, u64 offset) const;
    void place_firmware_memory(machine& m);
    void build_registers();
    void build_forcewake();
    void build_power_wells();
    power_units boot_units(int* aux_channel) const;
    void build_pcode();
    void build_steering();
    void build_gt_fifo();
    void build_vlv_gt_power();
    void build_display(machine& m);
    void build_links(machine& m);
    void build_vlv_display(machine& m);
    void schedule_hotplug_events(machine& m);
    void light_boot_display();
    void irq_hpd(u32 port, u64 at_ns);
    void gtt_changed(u32 first, u32 count);
    void irq_line(bool up);

    gpu_config cfg_;
    const platform* p_;
    u64 opregion_phys_ = 0;
    u64 scratch_phys_ = 0;
    std::pair<u64, u64> stolen_{0, 0};  // base and size
    std::unique_ptr<regfile> regs_;
    std::unique_ptr<irq_tree> irq_;
    std::unique_ptr<ggtt> gtt_;
    std::unique_ptr<aperture_view> aperture_;
    std::unique_ptr<gt_model> gt_;
    std::unique_ptr<gt_power> gt_power_;
    std::optional<display_layout> layout_;
    std::unique_ptr<display_clocks> clocks_;
    std::unique_ptr<bxt_ddi_phys> bxt_phys_;
    std::unique_ptr<display_power> power_;
    std::unique_ptr<combo_phys> phys_;
    std::unique_ptr<display_ports> ports_;
    std::unique_ptr<audio_codec> audio_;
    std::unique_ptr<display_engine> display_;
    std::unique_ptr<display_dsb> dsb_;
    std::unique_ptr<display_hotplug> hotplug_;
    std::unique_ptr<display_psr> psr_;
    std::unique_ptr<display_fbc> fbc_;
    std::unique_ptr<display_overlay> overlay_;
    std::unique_ptr<vlv_punit> punit_;
    std::unique_ptr<vlv_cck> cck_;
    std::unique_ptr<vlv_gt_freq> vlv_freq_;
    std::unique_ptr<vlv_dpio_phy> vlv_phy_;
    std::unique_ptr<display_vlv> vlv_;
    std::unique_ptr<dsi_host_block> dsi_;
    bool off_bus_ = false;
    fault_log faults_;
    aux_log traffic_;
    std::unique_ptr<aux_channels> aux_;
    std::unique_ptr<gmbus_engine> gmbus_;
    std::unique_ptr<output_devices> outputs_;  // after the buses it sits on
    std::unique_ptr<legacy_display> legacy_;
    std::unique_ptr<monitor_set> monitors_;
    std::vector<u32> irq_hpd_ = std::vector<u32>(9);
    struct fw_state {
        std::string name;
        u32 request;
        int ack_mirror;
        bool stuck = false;
    };
    std::vector<fw_state> fw_;
    int vlv_wake_ack_mirror_ = -1;
    int vlv_gfx_clock_mirror_ = -1;
    int aux_well_mirror_ = -1;
    // Steering: selector field layout and per-instance values.
    u32 steer_mask_ = 0;
    u32 subslice_bits_ = 0;
    std::map<u32, u32> steered_;                   // value every instance shows
    std::map<std::pair<u32, u32>, u32> instance_;  // (offset, instance) -> its own value
    // GT FIFO: writes still queued and when the queue was last drained.
    u32 fifo_queued_ = 0;
    u64 fifo_drained_at_ = 0;
    // pcode mailbox.
    u32 pcode_cmd_ = 0, pcode_data_[2] = {0, 0};
    u64 pcode_done_at_ = 0;
    u32 pcode_reply_[3] = {0, 0, 0};  // status, data0, data1
    pcode_script pcode_script_;
    std::unique_ptr<sideband_units> sideband_;
    std::unique_ptr<gt_fuses> fuses_;
};

// The GPU of a machine, if it has one at 0:2.0.
intel_gpu* find_gpu(machine& m);

}  // namespace sim::gpu

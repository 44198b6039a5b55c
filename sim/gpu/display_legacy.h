// The outputs of the families before DDI, from the hardware's side, and
// what each needs before its monitor shows the pipe's picture:
//
// - FDI links (IRONLAKE to IVYBRIDGE): the receiver reports bit lock while
//   both ends are enabled with their PLLs, agree on the lanes and send and
//   expect training pattern 1; symbol lock after that with pattern 2; the
//   link is trained once both ends then switch to normal pixel transfer.
//   IVYBRIDGE's transmitter locks only from the swing setting the board
//   needs (its manual training searches for it).
// - PCH transcoders: enabled, clocked by a PCH PLL (routed by PCH_DPLL_SEL
//   on Cougar Point), with their own timings; the state bit shows while one
//   runs. CPT DisplayPort ports take the transcoder whose TRANS_DP_CTL
//   selects them.
// - HASWELL/BROADWELL analog output: DDI E's FDI link (auto training), the
//   LPT transcoder, and iCLKIP (the pixel clock ungated, SSCCTL6 on); the
//   FDI mPHY reset handshake (SOUTH_CHICKEN2 bit 13 follows bit 12).
// - LVDS (0x61180 on mobile GMCH chipsets, 0xe1180 with a PCH, where bit 1
//   tells the panel is fitted): port enable, pipe select, the A pairs
//   (and channel B for a dual-channel panel), panel power and backlight.
// - DVO ports of display version 2 (A 0x61120, B 0x61140, C 0x61160) with
//   the encoder chip behind each; SDVO ports with their chips.
// - The gen 2 and 3 load detection: the VGA input status byte (I/O port
//   0x3c2) shows in bit 4 that the analog lines are loaded while the DAC
//   sends the border colour (forced border on display version 3, the
//   border lines of the frame on version 2).
// - The older FIFO split (DSPARB): a plane whose share is too small for
//   its pipe's pixel rate underruns.
// - The primary planes' FIFO watermarks of G4X (DSPFW1) and the PCH
//   families (WM0_PIPE_A/B/C): a plane requests data when its FIFO holds
//   fewer entries than its watermark, so a watermark below what the memory
//   latency needs at the pipe's pixel rate underruns, and so does a FIFO
//   (the machine's display_fifo_entries) too small to hold that much.
// - Pre-DDI DisplayPort ports: what their sink sees (enable, lanes, the
//   training pattern field, the link clock of the pipe's or PCH's PLL).
#pragma once

#include "display_layout.h"
#include "regfile.h"

#include "host/display.h"

#include <functional>
#include <memory>
#include <string>

namespace sim {
class machine;
struct dp_source_signal;
}

namespace sim::gpu {

struct gpu_config;
struct output_config;
class display_clocks;
class display_engine;
class display_hotplug;
class display_ports;
class output_devices;
class tv_encoder;

class legacy_display {
public:
    struct wiring {
        regfile& regs;
        const platform& p;
        const display_layout& l;
        const gpu_config& c;
        display_clocks& clocks;
        display_engine& engine;
        display_ports& ports;
        display_hotplug& hotplug;
        output_devices& devices;
        machine& m;
        std::function<u32(u32 reg)> iclk;  // an SBI register of the iCLK unit
    };
    explicit legacy_display(const wiring& w);
    ~legacy_display();

    // The pipe an LVDS, TV, SDVO or DVO output takes, or why none.
    struct route {
        int pipe = -1;
        std::string dark;
    };
    route route_of(const output_config& o);
    // Why a monitor whose pipe runs still shows nothing (empty: it shows
    // the picture): the output's own link, and the PCH's FDI link and
    // transcoder on the PCH families.
    std::string link(const output_config& o, int pipe);
    // What an LVDS panel receives of the pipe's active area: with the
    // port's border bit, the border colour fills the blanking the timings
    // give around it (the panel fitter's centring), else the area alone.
    image lvds_frame(image active, int pipe) const;
    // What a pre-DDI DisplayPort port sends.
    dp_source_signal dp_signal(u32 port);
    // `fn` runs whenever what the port sends may have changed: its
    // register, the transcoder routing (Cougar Point) or a clock.
    void watch_dp(u32 port, std::function<void()> fn);
    // The VGA input status byte (port 0x3c2) and the misc output register.
    u8 vga_status();
    void vga_misc_write(u8 v) { vga_misc_ = v; }
    u8 vga_misc() const { return vga_misc_; }
    // An FDI link trained to normal pixel transfer (IRONLAKE to IVYBRIDGE).
    bool fdi_trained(u32 pipe) const;

private:
    struct fdi_link;
    void build_fdi();
    void build_pch_transcoders();
    void build_lpt();
    void build_lvds();
    void build_dvo();
    void build_fifo();
    void fdi_update(fdi_link& f);
    std::string pch_path(int pipe);
    std::string lpt_analog();
    std::string lvds_link(const output_config& o);
    std::string fifo_fault(u32 pipe);
    void build_wm();
    std::string wm_fault(u32 pipe);
    u32 wm_latency() const;
    bool pipe_runs(int pipe) const;
    u32 lvds_reg() const;
    u32 dp_port_reg(u32 port) const;

    wiring w_;
    std::vector<std::unique_ptr<fdi_link>> fdi_;
    std::unique_ptr<tv_encoder> tv_;
    u8 vga_misc_ = 0x67;
};

}  // namespace sim::gpu

// The MIPI DSI hosts of the display from the hardware's side, with the DSI
// panels of the machine on their ports.
//
// VALLEYVIEW, CHERRYVIEW, BROXTON and GEMINILAKE (mipi_dsi): MIPI ports A
// and C, each a register block at the MIPI base (0x180000, 0x60000 from
// BROXTON) + 0xb000 (+ 0x800 for C), clocked by the DSI PLL (the CCK unit's
// on the sideband before BROXTON, display registers after).
// - The PLL locks a lock time after its enable when the dividers it took at
//   the enable make a clock (CCK: the M seed, N and a one-hot P1 with a port
//   clock selected and the LDO not gated; BROXTON: a ratio in range with a
//   port's select).
// - The D-PHY works with the PLL locked and its own power: VALLEYVIEW and
//   CHERRYVIEW need the FLIS band-gap reset (register 0xf from 0x25 back to
//   0 no sooner than 100 us later, register 8 at 1) and the DSI clock gate
//   disabled (0x186200 bit 11); BROXTON the MIPI IO out of reset (0x138090
//   bit 2) with the TX regulator on (0x160054 at 0) and the escape clock
//   divided down; GEMINILAKE its IO enabled in the MIPI control (bit 0),
//   which shows it powered (bit 1) a while later unless the port is in ULPS
//   without the LP wake (bit 22), and the PHY ready (bit 31) once the PLL
//   is locked too, and its escape clock dividers.
// - A port's link runs with the device ready (bit 0) outside ULPS (bits 2:1
//   at 0; 2 enters ULPS, 1 exits it) and, before GEMINILAKE, the LP output
//   held on the AFE (port control bit 16, port A's on VALLEYVIEW and
//   CHERRYVIEW); GEMINILAKE takes port A's IO out of reset (MIPI control bit
//   28) instead. The port control's bit 17 shows the D-PHY latched in LP-11
//   (GEMINILAKE's MIPI control also in bit 26, with ULPS not active in bit
//   30).
// - The generic FIFOs (LP and HS data and control) take the packets: a
//   control word (header bytes 0 to 2) sends one, a long one with the
//   payload the data FIFO holds. Packets wait in the FIFOs while the link
//   does not run; the status register shows each FIFO empty (bits 2, 10,
//   18, 26) or full (0, 8, 16, 24). A read request's answer lands in the
//   read FIFO, which the data registers give back, with interrupt bit 29;
//   with bus turn-around disabled (video mode format bit 3) nothing
//   answers. A special packet written to the DPI control goes out at once
//   on a running link and sets interrupt bit 30.
// - Video flows from the pipe the port is wired to (VALLEYVIEW and
//   CHERRYVIEW: A to pipe A, C to pipe B; BROXTON on: MIPI control bits 9:7)
//   while the DPI is enabled (port control bit 31), with the lane count and
//   pixel format of the DSI function and the DPI resolution. On VALLEYVIEW
//   and CHERRYVIEW that pipe runs from its own transcoder, clocked by the
//   DSI PLL (at its bit rate per lane x lanes / bits per pixel) while the
//   PLL's clock goes to the port (CCK control bit 8 for A, 7 for C) and
//   the pipe's DPLL is off; from BROXTON on the DSI transcoders A (5) and
//   C (6) feed it at that rate with the frame of the MIPI timing
//   registers, running while the port's DPI is enabled.
// - On VALLEYVIEW and CHERRYVIEW the panels' supply and reset lines hang on
//   SoC GPIO pads that the GPIO communities on the sideband drive.
//
// ICELAKE on (icl_dsi): the DSI transcoders 0 and 1 on ports A and B (their
// combo PHYs and PLLs, the DDI buffers of display_ports), registers at
// 0x6b000 + 0x800 x transcoder.
// - The link is ready (DSI function configuration bit 20) once the
//   transcoder's DDI function is enabled with the port in DSI IO mode, its
//   DDI buffer enabled, its PLL running (gated or not) and its escape clock
//   divided.
// - Commands go through the header and payload registers against credits
//   (16 headers, 64 payload dwords, shown free in the command TX control):
//   a header with the payload bit waits for its payload; what is complete
//   goes out while the link is ready and not in ULPS, and gives its credits
//   back. The LP message register enters ULPS (bit 0 set while the link is
//   ready) and shows it (bit 16), and an LP transmission in progress (bit
//   17); the link leaves ULPS when bit 0 drops or the link goes down (its
//   next start is in LP-11).
// - Video flows while the transcoder runs a pipe in a video operation mode,
//   with the lanes of its DDI function and the format of its configuration;
//   the transcoder's pixel rate is the port PLL's (the AFE clock over five)
//   times the lanes over the bits per pixel.
// - A compressed format takes the pixels through the compression engine
//   in front of the transcoder (the fixed engine A on display version 11,
//   the pipe's later; with the right branch a second engine, C or the
//   pipe's other, set alike), which must run: the link's bits per pixel are then
//   its PPS's, and the horizontal total counts link time in pixels of the
//   engine's input.
//
// A panel shows its pipe's picture only when dsi_panel says the link,
// initialisation and stream are right and the pipe runs; the reason it is
// dark otherwise is in its view.
#pragma once

#include "display.h"
#include "monitors.h"
#include "regfile.h"
#include "timed_state.h"

#include "devices/dsi_panel.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

struct gpu_config;
struct output_config;
class bxt_ddi_phys;
class display_clocks;
class sideband_units;
class vlv_punit;

// What both generations share: the panels on their ports and what the
// monitors ask of them.
class dsi_host_block : public dsi_transcoders {
public:
    dsi_host_block(const gpu_config& c, machine& m, display_engine* engine);
    ~dsi_host_block() override;

    // The panel on a port (A = 0 ...), if the machine has one there.
    dsi_panel* panel(u32 port);
    // What the host sends the panel on a port now.
    virtual dsi_stream stream(u32 port) = 0;
    monitor_view view(const output_config& o);
    image capture(const output_config& o);
    // The display engine, for the platforms whose engine is built after
    // the DSI block.
    void set_engine(display_engine* engine) { engine_ = engine; }

protected:
    struct panel_slot {
        u32 port;
        std::unique_ptr<dsi_panel> panel;
    };
    // A packet reached the link: the panel on the port takes it.
    std::optional<dsi_panel::response> deliver(u32 port, dsi_packet p);
    void notify_engine();

    machine& m_;
    display_engine* engine_;
    std::vector<panel_slot> panels_;
};

class mipi_dsi : public dsi_host_block {
public:
    mipi_dsi(regfile& regs, const platform& p, const gpu_config& c, machine& m, fault_log& faults,
             sideband_units* sideband, vlv_punit* punit, bxt_ddi_phys* bxt, display_engine* engine);
    ~mipi_dsi() override;

    dsi_stream stream(u32 port) override;
    // The DSI PLL's bit rate per lane (kHz) while it is locked, else 0; why
    // it is not locked.
    u64 pll_khz();
    std::string pll_blocker();
    // Why a port's link does not run (empty: it does).
    std::string link_down(u32 port);

    int pipe(u32 t) override;
    u64 pixel_khz(u32 t) override;
    bool frame(u32 t, u32& htotal, u32& vtotal, u32& vblank_start) override;
    // The transcoder size registers (the DSI transcoders' offsets hold
    // the MIPI port's own registers).
    bool active_size(u32 t, u32& width, u32& height) override;
    // VALLEYVIEW, CHERRYVIEW: the pixel clock the DSI PLL gives the pipe
    // its port is wired to (A: pipe A, C: pipe B) while the PLL's clock
    // goes to that port; 0 otherwise.
    u64 gmch_pipe_khz(u32 pipe);

private:
    struct port_state;
    u64 port_pixel_khz(port_state& ps);
    u32 reg(u32 port, u32 offset) const;
    u32 port_ctl(u32 port) const;
    void build_port(port_state& ps);
    void build_pll();
    void build_phy_power();
    void build_gpios();
    void gpio_changed(int number, bool level);
    void cck_written(u32 reg, u32 value);
    std::string phy_blocker(port_state& ps);
    bool glk_io_powered(port_state& ps);
    bool in_ulps(port_state& ps);
    void pump(port_state& ps);
    void send(port_state& ps, bool lp);
    void special_packet(port_state& ps, u32 value);
    u32 fifo_status(port_state& ps);
    u32 glk_mipi_ctl_status(port_state& ps);
    bool lp11(port_state& ps);
    port_state* find(u32 port);
    void schedule_pump(u64 at);

    regfile& regs_;
    fault_log& faults_;
    sideband_units* sideband_;
    vlv_punit* punit_;
    bxt_ddi_phys* bxt_;
    bool vlv_, chv_, glk_;
    u32 base_;
    u64 lock_ns_, power_ns_;
    std::vector<std::unique_ptr<port_state>> ports_;
    // The PLL: what it sampled at its enable, and when.
    bool pll_sampled_ = false;
    bool cck_vco_on_ = false;
    std::string pll_sample_fault_;
    u64 pll_enabled_at_ = 0;
    // VALLEYVIEW, CHERRYVIEW: the FLIS band-gap reset.
    bool bandgap_done_ = false;
    u64 bandgap_set_at_ = 0;
    bool bandgap_set_ = false;
    // The SoC GPIO pads the panels hang on (VALLEYVIEW: configured pads).
    std::vector<bool> pad_configured_;
};

class icl_dsi : public dsi_host_block {
public:
    icl_dsi(regfile& regs, const platform& p, const gpu_config& c, machine& m, fault_log& faults,
            display_clocks& clocks, display_engine* engine);
    ~icl_dsi() override;

    dsi_stream stream(u32 port) override;
    std::string link_down(u32 port);

    int pipe(u32 t) override;
    u64 pixel_khz(u32 t) override;
    bool frame(u32 t, u32& htotal, u32& vtotal, u32& vblank_start) override;

private:
    struct queued;
    struct transcoder;
    u32 reg(u32 t, u32 offset) const { return 0x6b000 + 0x800 * t + offset; }
    void build(transcoder& tr);
    void header_written(transcoder& tr);
    void payload_written(transcoder& tr);
    void pump(transcoder& tr);
    bool link_ready(transcoder& tr);
    u32 credits(transcoder& tr);
    std::optional<dsi_dsc_stream> dsc(u32 t);
    u32 link_bpp_x16(u32 t);

    regfile& regs_;
    fault_log& faults_;
    display_clocks& clocks_;
    u32 display_ver_;
    std::vector<std::unique_ptr<transcoder>> transcoders_;
};

}  // namespace sim::gpu

// Where a platform's display engine keeps its registers: which register
// family its pipes, planes, clocks and ports follow, which PCH sits beside
// it, the register blocks of its transcoders, pipes and cursors, how many
// planes each pipe has, and which DDI ports ride on combo and Type-C PHYs.
// One row per platform, chosen by the platform's name and display version.
#pragma once

#include "platform.h"

#include <optional>

namespace sim::gpu {

enum class dfamily : u8 {
    gmch,  // display versions 2 to 4: per-pipe DPLLs, primary planes, PIPESTAT
    pch,   // display versions 5-7 before DDI: FDI to a PCH with its own PLLs and ports
    hsw,   // HASWELL and BROADWELL: DDI ports, WRPLLs, the LC PLL
    skl,   // display versions 9 and 10: universal planes, DPLL 0-3 or the DE PLL
    icl,   // display version 11: combo and MG Type-C PHYs
    tgl,   // display versions 12 and 13: combo and Dekel Type-C PHYs
};

// The south display's register generation.
enum class pch_kind : u8 { none, ibx, cpt, lpt, spt, cnp, icp, tgp, adp };

constexpr u32 transcoder_edp = 4;
constexpr u32 max_transcoders = 7;  // A, B, C, D, EDP, DSI A, DSI C
constexpr u32 max_pipes = 4;
constexpr u32 max_ports = 9;        // A to I
constexpr u32 no_port = 0xff;

struct display_layout {
    const char* name;       // the platform's
    platform_kind kind;
    dfamily family;
    pch_kind pch;
    bool g4x;               // G45/GM45: the G4X frame counter and hot-plug bits
    bool mobile;            // a mobile chipset (LVDS, the panel power sequencer on GMCH)
    bool lp;                // BROXTON/GEMINILAKE: no PCH, the DE PLL, port PLLs
    // VALLEYVIEW/CHERRYVIEW: where the display block sits (0 elsewhere); the
    // block's own model (display_vlv) keeps its PLLs, ports and sequencers,
    // the offsets below already include the base.
    u32 display_base;
    u8 display_ver;
    u8 pipes;
    u32 trans_offset[max_transcoders];  // 0: absent
    u32 pipe_offset[max_transcoders];
    u32 cursor_offset[max_pipes];
    u8 planes[max_pipes];   // universal planes of each pipe (display version 9 on); 1 before
    u16 ddi_ports;          // DDI ports (bit per port A..I), display versions 7 (HASWELL) on
    u8 combo_phys;          // PHYs A.. up to this count are combo PHYs (ICELAKE on)
    u8 first_tc_phy;        // the first Type-C PHY, or no_port
    u8 tc_ports;
    u8 dbuf_slices;         // slice mask
    u8 combo_plls;          // ICELAKE+ combo PLL count (ids 0..n-1; id 2 is "DPLL 4" where it exists)
};

// The layout of a platform that has a display this model knows.
std::optional<display_layout> find_display_layout(const platform& p);

// Helpers over a layout.
inline bool has_ddi(const display_layout& l) { return l.family >= dfamily::hsw; }
inline bool universal_planes(const display_layout& l) { return l.family >= dfamily::skl; }
inline bool has_pch(const display_layout& l) { return l.pch != pch_kind::none; }
inline bool vlv_layout(const display_layout& l) { return l.display_base != 0; }
// The PHY that drives a port (ICELAKE on; the port's own letter before).
u32 phy_of_port(const display_layout& l, u32 port);
// Type-C port index of a port, or -1.
int tc_index(const display_layout& l, u32 port);
// Combo PHY of a port, or -1.
int combo_phy(const display_layout& l, u32 port);

}  // namespace sim::gpu

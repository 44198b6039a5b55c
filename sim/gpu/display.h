// The display engine's pipes and planes from the hardware's side.
//
// A pipe runs when its transcoder is enabled and a clock reaches it (the
// family's PLL, routed to the port the transcoder feeds): it then scans
// out at the programmed timings in virtual time, so the scan line
// (PIPEDSL) and the frame counter follow the clock, and every vertical
// blank start raises the vertical-blank interrupt through the interrupt
// banks. The transcoder's state bit is set while the pipe runs; when the
// enable bit is cleared the pipe finishes its frame and stops at the next
// vertical blank. A pipe that loses its clock stalls with its state bit set.
//
// Plane and cursor registers are double buffered: a write of the surface
// (or cursor base) register arms the plane's block, and the armed values
// take effect at the next vertical blank of its pipe (at once while the
// pipe is not running, and for the surface of an asynchronous flip), which
// also raises the plane's flip-done interrupt where the family has one.
//
// A pipe runs only while the power wells of the pipe and its transcoder are
// on, and stops when one goes off. A transcoder enabled before its timings
// were written does not start (the fault is on record) until they are. A
// pipe the display engine cannot feed underruns at every vertical blank
// (the FIFO underrun interrupt and status bits): its pixel rate above what
// the CD clock allows, an enabled plane without a DDB allocation or whose
// DBUF slice is off, a DisplayPort transcoder without valid link M/N.
// Without the CD clock's PLL the display engine stops.
//
// The pipe scalers and panel fitter (pipe_scalers.h) stretch a plane, or
// the pipe's whole picture onto the transcoder's active area; a capture
// shows what leaves the pipe: the active area when a scaler serves the
// pipe itself, else the pipe's source size.
//
// Display version 12 and later: the transcoder's variable refresh
// registers keep what is written (the push's send bit clears itself); the
// pipes keep their fixed timings.
//
// G45 and GM45: a transcoder enabled while its DPLL still settles does not
// start until it is disabled and enabled again (on record).
//
// Nothing is done per frame beyond one timed event at each vertical blank
// of a running pipe; pixels are fetched only when a picture is captured.
#pragma once

#include "display_clocks.h"
#include "display_layout.h"
#include "display_power.h"
#include "hw_faults.h"
#include "irq.h"
#include "gtt.h"
#include "regfile.h"

#include "host/display.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

class pipe_scalers;
class gmch_fitter;

// What a DSI transcoder (5: DSI A or DSI 0; 6: DSI C or DSI 1) gives the
// pipe it feeds; the platform's DSI block answers for its transcoders.
class dsi_transcoders {
public:
    virtual ~dsi_transcoders() = default;
    virtual int pipe(u32 t) = 0;        // the pipe it feeds, -1 none
    virtual u64 pixel_khz(u32 t) = 0;   // 0: no clock
    // Its frame: the totals and the first line of the vertical blank; false
    // while it has none.
    virtual bool frame(u32 t, u32& htotal, u32& vtotal, u32& vblank_start) = 0;
    // Its active size where the transcoder's timing registers do not hold
    // it (false: they do).
    virtual bool active_size(u32, u32&, u32&) { return false; }
};

class display_engine {
public:
    display_engine(regfile& regs, irq_tree& irq, ggtt& gtt, const platform& p, const display_layout& l,
                   display_clocks& clocks, display_power& power, fault_log& faults, machine& m);
    ~display_engine();

    // A pipe's timing generator runs.
    bool pipe_running(u32 pipe) const;
    // Some pipe runs: the driver has taken over the screen.
    bool taken_over() const;
    // The picture the pipe scans out now (its source size; empty when it
    // does not run): the enabled planes in z-order, then the cursor.
    image capture(u32 pipe);
    // The pixel clock a pipe runs at (kHz), 0 when it does not run.
    u64 pipe_clock_khz(u32 pipe) const;
    // The transcoder driving a running pipe, or -1.
    int pipe_transcoder(u32 pipe) const;
    // Why a running pipe underruns (empty: it does not).
    std::string underrun_cause(u32 pipe);
    // Whether the pipe scans out what its driver armed last: a plane other
    // than the cursor enabled in its latched state, and no armed write of
    // such a plane still waiting for a vertical blank.
    bool armed_planes_latched(u32 pipe);
    // The line a pipe scans now (0 when it does not run).
    u32 current_scanline(u32 pipe);
    // Called at every vertical blank start of a running pipe.
    void on_vblank(std::function<void(u32 pipe)> fn) { vblank_hooks_.push_back(std::move(fn)); }
    // A further reason a pipe cannot be fed (the older families' FIFO
    // split); empty when it can.
    void set_feed_check(std::function<std::string(u32 pipe)> fn) { feed_check_ = std::move(fn); }

    // Re-evaluates the pipes after a clock change.
    void clocks_changed();
    // Some power wells changed state; the units in `lost` lost their power.
    void power_changed(const power_units& lost);
    // Takes the registers as the firmware left them at power-on: enabled
    // transcoders run, the planes show what their registers hold.
    void adopt_power_on_state();
    // The DSI transcoders' side (the DSI block), set once it is built.
    void set_dsi(dsi_transcoders* d) { dsi_ = d; }
    // Where the family's pipe PLLs live outside the display clocks
    // (VALLEYVIEW/CHERRYVIEW): the clock a pipe's PLL gives, kHz (0 off).
    void set_pipe_clock(std::function<u64(u32 pipe)> fn) { pipe_clock_ = std::move(fn); }

private:
    struct pipe;
    struct plane;
    void build_transcoders();
    void build_transcoder_conf(u32 t);
    void build_pipes();
    void build_planes();
    void add_plane(u32 base, u32 bytes, u32 pipe, u32 id, bool cursor);
    u32 trans_reg(u32 t, u32 offset) const;
    u32 pipe_reg(u32 p, u32 offset) const;
    void transcoder_written(u32 t);
    int transcoder_pipe(u32 t);
    u64 clock_for(u32 pipe, u32 t, bool* link_mn_ok = nullptr);
    bool timings_valid(pipe& p, u32 t);
    u64 max_pixel_khz();
    std::string plane_feed_fault(const plane& pl);
    void underrun(pipe& p);
    void reset(pipe& p);
    void start(pipe& p);
    void halt(pipe& p);
    void rebase(pipe& p);
    void stall(pipe& p);
    void stop(pipe& p);
    void schedule(pipe& p);
    void vblank(pipe& p);
    void active_size(u32 t, u32& width, u32& height);
    u64 pixels(const pipe& p, u64 now) const;
    u64 vblanks(const pipe& p, u64 now) const;
    u32 frame_count(pipe& p);
    u32 scanline(pipe& p);
    u32 scanline_counter(pipe& p);
    u32 plane_pipe(const plane& pl, bool live);
    void latch(plane& pl);
    void surface_written(plane& pl);
    void flip_done(plane& pl);
    bool scan_plane_of(const plane& pl, u32 pipe, struct scan_plane& out);

    regfile& regs_;
    irq_tree& irq_;
    ggtt& gtt_;
    const platform& p_;
    const display_layout& l_;
    display_clocks& clocks_;
    display_power& power_;
    fault_log& faults_;
    machine& m_;
    std::vector<std::unique_ptr<pipe>> pipes_;
    std::vector<std::unique_ptr<plane>> planes_;
    dsi_transcoders* dsi_ = nullptr;
    std::unique_ptr<pipe_scalers> scalers_;
    std::unique_ptr<gmch_fitter> fitter_;  // GMCH displays with a panel fitter
    std::vector<std::function<void(u32)>> vblank_hooks_;
    std::function<std::string(u32)> feed_check_;
    std::function<u64(u32)> pipe_clock_;
};

}  // namespace sim::gpu

// What each monitor of the machine shows, as the monitor sees its input:
// the picture of the pipe whose output reaches its port, while the link is
// up and the pipe's video is valid; black otherwise. The link differs by
// kind: a DisplayPort sink trained at the rate its source still sends, on
// the lanes it was trained for, with the transport sending video; an HDMI
// or DVI sink a TMDS signal from an active buffer with its drive level,
// with the TMDS clock ratio and scrambling both ends agree on; an analog
// monitor an enabled DAC with its syncs. An eDP panel
// shows nothing without panel power and its backlight. A black picture
// has the monitor's own size (its EDID's preferred mode).
//
// A monitor behind an MST hub is named by its port path ("B.2.1": port 2
// of the hub on B, then port 1 of the branch behind it). It shows the pipe
// whose transcoder's time slots, in the source's allocation order, are the
// slots the hub's payload table gives the VC that every hop down to the
// monitor carries, once an ACT followed the last table change, while the
// link to the hub is up and sends video.
#pragma once

#include "display_layout.h"
#include "regfile.h"

#include "host/display.h"

#include <functional>
#include <string>
#include <vector>

namespace sim {
class machine;
struct dp_sink_config;
}

namespace sim::gpu {

struct gpu_config;
struct output_config;
class display_engine;
class display_clocks;
class display_hotplug;
class display_ports;
class legacy_display;
class output_devices;

struct monitor_view {
    std::string output;    // "A" to "I", or "VGA"
    int pipe = -1;         // the pipe whose output reaches it, -1 none
    bool picture = false;  // it shows the pipe's picture
    std::string dark;      // why it shows none
};

// A data island packet an HDMI sink took in: its three header bytes and
// the body the header's length names (checksum first); whether the
// checksum over both adds up to zero.
struct received_infoframe {
    u8 type = 0, version = 0, length = 0;
    std::vector<u8> body;
    bool checksum_ok = false;
};

class monitor_set {
public:
    monitor_set(regfile& regs, const platform& p, const display_layout& l, const gpu_config& c, display_engine& engine,
             display_clocks& clocks, display_ports& ports, display_hotplug& hotplug, output_devices& devices,
             machine& m);

    // The older families' outputs (LVDS, TV, SDVO, DVO, the PCH's FDI and
    // transcoders) answer through this.
    void set_legacy(legacy_display* l) { legacy_ = l; }

    // The machine's monitors, in the order of its outputs.
    std::vector<std::string> names() const;
    monitor_view view(const std::string& output);
    // What the monitor shows now.
    image capture(const std::string& output);
    // DSI panels are the DSI block's: it answers their views and captures.
    void set_dsi(std::function<monitor_view(const output_config&)> view,
                 std::function<image(const output_config&)> capture)
    {
        dsi_view_ = std::move(view);
        dsi_capture_ = std::move(capture);
    }

    // The infoframes an HDMI monitor receives every frame while it shows a
    // picture (DDI platforms; a DVI link carries none): one per enabled
    // packet buffer of its transcoder, in the buffers' order.
    std::vector<received_infoframe> infoframes(const std::string& output);

private:
    struct route {
        int pipe = -1;
        int transcoder = -1;
        u32 mode = 0;  // the DDI function's mode
        std::string dark;
    };
    const output_config* find(const std::string& output) const;
    route ddi_route(const output_config& o);
    route legacy_route(const output_config& o);
    std::string dp_link(const output_config& o, const route& r);
    std::string hdmi_link(const output_config& o, const route& r);
    std::string panel(const output_config& o);
    monitor_view mst_view(const std::string& output);
    const dp_sink_config* mst_monitor(const std::string& output) const;

    regfile& regs_;
    [[maybe_unused]] const platform& p_;
    const display_layout& l_;
    const gpu_config& c_;
    display_engine& engine_;
    display_clocks& clocks_;
    display_ports& ports_;
    display_hotplug& hotplug_;
    output_devices& devices_;
    machine& m_;
    std::function<monitor_view(const output_config&)> dsi_view_;
    std::function<image(const output_config&)> dsi_capture_;
    legacy_display* legacy_ = nullptr;
};

// The preferred mode's size an EDID gives (its first detailed timing);
// 640x480 without one.
void edid_native_size(const std::vector<u8>& edid, u32& width, u32& height);

}  // namespace sim::gpu

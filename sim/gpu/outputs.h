// What the machine's outputs have plugged into them, as devices on the
// GPU's buses: a DisplayPort sink, an eDP panel or an MST hub on the
// port's AUX channel; the EDID EEPROM, an HDMI sink's SCDC or a DP++
// adaptor on the DDC bus of the port's GMBUS pin (the analog output's on
// the VGA pin, an LVDS panel's on the panel pin). An SDVO output has its
// chip on the port's control pins with the monitor's EEPROM behind the
// chip's DDC switch; a DVO output its encoder chip, with the panel's or
// monitor's EEPROM on GMBUS pin 4. An output that is not connected has its
// devices but nothing answers until it is plugged in.
#pragma once

#include "aux.h"
#include "gmbus.h"

#include "devices/ddc_sink_devices.h"
#include "devices/dvo_chips.h"
#include "devices/sdvo_chip.h"
#include "devices/dp_sink.h"
#include "devices/edp_panel.h"
#include "devices/lspcon.h"
#include "devices/mst_branch.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim::gpu {

struct gpu_config;
struct output_config;

class output_devices {
public:
    struct hooks {
        std::function<bool()> panel_powered;                     // an eDP panel's power or VDD
        std::function<u64()> panel_powered_since;                // when its VDD came on (unset: unknown)
        std::function<void(u32 port, u64 at_ns)> irq_hpd;        // a sink asks for IRQ_HPD
    };

    output_devices(const gpu_config& c, const platform& p, aux_channels& aux, gmbus_engine& gmbus, aux_log& log,
                   hooks h);
    ~output_devices();

    // The device on a port's AUX channel (0 = A), whatever it is.
    dp_sink* sink(u32 port);
    edp_panel* panel(u32 port);
    mst_branch* branch(u32 port);
    lspcon_sink* lspcon(u32 port);
    // The EDID EEPROM on a port's DDC bus; `port` -1 is the analog output.
    ddc_eeprom* eeprom(int port);
    // A port's DP dual-mode adaptor (an LSPCON: the one its AUX channel reaches).
    dp_dual_mode_adaptor* adaptor(u32 port);
    scdc_sink* scdc(u32 port);
    // The SDVO chip of an sdvo output, the encoder chip of a dvo output.
    sdvo_chip* sdvo(u32 port);
    dvo_chip* dvo(u32 port);
    // Plugs or unplugs what sits on an output ("A" to "I", "VGA"); false
    // for an output the machine does not have. The GPU calls it when the
    // output's hot-plug pin changes: plug monitors through the pin.
    bool set_connected(const std::string& output, bool connected);
    // Plugs or unplugs what sits behind an MST hub's output port, named by
    // the hub's port letter and the path of ports ("B.2.1"); false for a
    // port the hubs do not have.
    bool set_downstream(const std::string& path, bool connected, u64 now);

private:
    struct output;
    output* find(int port);
    void build(const output_config& o, const platform& p, aux_log& log);
    void attach(output& o, bool on);
    void build_chip(output& o, const output_config& oc);

    aux_channels& aux_;
    gmbus_engine& gmbus_;
    hooks hooks_;
    std::vector<std::unique_ptr<output>> outputs_;
};

}  // namespace sim::gpu

// What the DSI tests share: an output record as a DSI output's init makes
// it (one host per port, the VBT parsed), and hosts that put each message
// on the wire as a DSI host does (the packet built from the message) to
// the simulated panel on their port, handing its answers back.
#pragma once

#include "bios_support.h"

#include "drivers/gpu/drm/vyra/display/intel_dsi.h"

#include "gpu/dsi.h"

#include <drm/drm_atomic.h>
#include <drm/drm_mipi_dsi.h>
#include <vantu/slab.h>

#include <cstring>
#include <vector>

namespace vyra_test {

// The panels the test hosts deliver to, by port, and the machine whose
// time stamps their packets.
inline sim::dsi_panel* dsi_wired_panel[vmod::VYRA_MAX_PORTS];
inline sim::machine* dsi_clock_machine;

// The wire form of a message: the panel sees the header's channel and type,
// a short packet's two parameter bytes or a long one's payload, and the LP
// flag.
inline long dsi_panel_transfer(vmod::mipi_dsi_bus_host* h, const vmod::mipi_dsi_message* msg)
{
    vmod::intel_dsi_host_port* host = vmod::to_intel_dsi_host(h);
    vmod::mipi_dsi_wire_packet pkt;
    if (int err = vmod::mipi_dsi_build_packet(&pkt, msg))
        return err;
    sim::dsi_packet p;
    p.channel = pkt.header[0] >> 6;
    p.type = pkt.header[0] & 0x3f;
    p.low_power = msg->flags & vmod::MIPI_DSI_MSG_USE_LPM;
    p.at_ns = dsi_clock_machine ? dsi_clock_machine->now_ns() : 0;
    if (pkt.payload_length)
        p.data.assign(pkt.payload, pkt.payload + pkt.payload_length);
    else
        p.data = {pkt.header[1], pkt.header[2]};
    sim::dsi_panel* panel = dsi_wired_panel[host->port];
    if (!panel)
        return -EIO;
    auto answer = panel->receive(p);
    if (!msg->rx_len)
        return msg->tx_len;
    if (!answer)
        return 0;
    size_t n = std::min<size_t>(answer->data.size(), msg->rx_len);
    if (n)
        std::memcpy(msg->rx_buf, answer->data.data(), n);
    return static_cast<long>(n);
}

inline int dsi_test_attach(vmod::mipi_dsi_bus_host*, vmod::mipi_dsi_peripheral*) { return 0; }
inline int dsi_test_detach(vmod::mipi_dsi_bus_host*, vmod::mipi_dsi_peripheral*) { return 0; }
inline const vmod::mipi_dsi_host_operations dsi_panel_host_ops = {dsi_test_attach, dsi_test_detach,
                                                                  dsi_panel_transfer};

// A DSI output's record with a host on each of its ports.
struct dsi_output {
    vmod::intel_dsi* dsi = nullptr;
    vmod::driver_connector* connector = nullptr;
    vmod::connector_panel panel = {};
    vmod::drm_kms_connector_state conn_state = {};

    dsi_output(vmod::vyra_device* dev, vmod::u16 ports)
    {
        dsi = static_cast<vmod::intel_dsi*>(vmod::kzalloc(sizeof(vmod::intel_dsi), vmod::ALLOC_KERNEL));
        dsi->base.base.dev = &dev->drm;
        dsi->base.type = vmod::INTEL_OUTPUT_DSI;
        dsi->ports = ports;
        for (int port = vmod::PORT_A; port < vmod::VYRA_MAX_PORTS; port++)
            if (ports & (1u << port))
                dsi->dsi_hosts[port] = vmod::intel_dsi_host_create(dsi, &dsi_panel_host_ops, port);
        connector =
            static_cast<vmod::driver_connector*>(vmod::kzalloc(sizeof(vmod::driver_connector), vmod::ALLOC_KERNEL));
        connector->base.dev = &dev->drm;
        connector->base.connector_type = vmod::DRM_MODE_CONNECTOR_DSI;
        connector->encoder = &dsi->base;
        connector->panel = &panel;
        dsi->attached_connector = connector;
        conn_state.connector = &connector->base;
    }
    ~dsi_output()
    {
        for (vmod::intel_dsi_host_port*& h : dsi->dsi_hosts)
            vmod::intel_dsi_host_destroy(h);
        vmod::kfree(dsi);
        vmod::kfree(connector);
    }
    dsi_output(const dsi_output&) = delete;
    dsi_output& operator=(const dsi_output&) = delete;

    vmod::mipi_dsi_peripheral* peripheral(int port) { return dsi->dsi_hosts[port]->device; }
};

// A DSI panel of the test's own on a port: powered, out of reset.
struct bench_panel {
    sim::dsi_panel panel;
    int port;
    explicit bench_panel(int p, const sim::dsi_panel_config& c = {}) : panel(c, 800, 1280), port(p)
    {
        dsi_wired_panel[p] = &panel;
    }
    ~bench_panel() { dsi_wired_panel[port] = nullptr; }
    bench_panel(const bench_panel&) = delete;
    bench_panel& operator=(const bench_panel&) = delete;
};

// One panel sequence put in the device's VBT as the parser keeps it: the
// bytes in a block of exactly their size, so that a read past them is an
// error of the sanitizer.
struct injected_sequence {
    vmod::vyra_device* dev;
    vmod::u8 id;
    vmod::u8* copy;
    injected_sequence(vmod::vyra_device* d, vmod::u8 version, const std::vector<vmod::u8>& bytes)
        : dev(d), id(bytes.empty() ? 0 : bytes[0])
    {
        copy = static_cast<vmod::u8*>(vmod::kmalloc(bytes.size() ? bytes.size() : 1, vmod::ALLOC_KERNEL));
        std::memcpy(copy, bytes.data(), bytes.size());
        dev->vbt.dsi.seq_version = version;
        dev->vbt.dsi.sequence[id] = copy;
        dev->vbt.dsi.sequence_len[id] = static_cast<vmod::u32>(bytes.size());
    }
    ~injected_sequence()
    {
        dev->vbt.dsi.sequence[id] = nullptr;
        dev->vbt.dsi.sequence_len[id] = 0;
        vmod::kfree(copy);
    }
    injected_sequence(const injected_sequence&) = delete;
    injected_sequence& operator=(const injected_sequence&) = delete;
};

// Packets as the panel recorded them: type and bytes.
inline std::vector<sim::dsi_command> packets_of(const sim::dsi_panel& p)
{
    std::vector<sim::dsi_command> out;
    for (const sim::dsi_packet& pk : p.received())
        out.push_back({pk.type, pk.data});
    return out;
}

// A probed device of a machine (the Bay Trail tablet unless a test says
// otherwise) with its debug lines on the board.
class DsiTest : public VyraTest {
protected:
    virtual const char* machine_name() const { return "tablet-vlv"; }
    sim::machine_config config() override { return *sim::named_machine(machine_name()); }

    void start()
    {
        probe_now();
        show_bios_debug();
        dev()->drm.dev = &dev()->pdev->dev;
        dsi_clock_machine = &machine();
    }

    void TearDown() override
    {
        dsi_clock_machine = nullptr;
        VyraTest::TearDown();
    }

    // What the board says since a mark.
    std::string since(size_t mark) { return board().substr(mark); }
};

}  // namespace vyra_test

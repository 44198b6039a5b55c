/*
 * Builds the emulated devices for each configured output once and puts them on the GPU's AUX
 * channels and GMBUS buses. The constructor runs build for each output but DSI ones; build picks
 * the devices by output kind, and attach then connects or disconnects them according to the
 * plugged state. Each output record owns its devices for the life of the object, so unplugging
 * only takes them off their bus and their state outlasts a replug. The lookups go through find by
 * port number and return devices whether or not they are plugged in.
 */
#include "outputs.h"

#include "gpu.h"

namespace sim::gpu {

// The unique_ptrs own the devices, while ddc and chip_bus only point at buses of the GMBUS engine
// and stay null when the output uses none.
struct output_devices::output {
    int port = -1;  // -1: the analog output
    output_kind kind = output_kind::dp;
    bool connected = false;
    std::unique_ptr<dp_sink> aux_dev;
    i2c_bus* ddc = nullptr;
    std::unique_ptr<ddc_eeprom> eeprom;
    std::unique_ptr<scdc_sink> scdc;
    std::unique_ptr<dp_dual_mode_adaptor> adaptor;
    // An LSPCON's registers as the AUX channel's I2C reaches them.
    std::unique_ptr<dp_dual_mode_adaptor> aux_adaptor;
    // Older families: the SDVO chip with the EEPROM behind its switch, or a
    // DVO encoder chip, on their own buses.
    std::unique_ptr<sdvo_chip> sdvo;
    std::unique_ptr<sdvo_ddc_eeprom> sdvo_edid;
    std::unique_ptr<dvo_chip> dvo;
    i2c_bus* chip_bus = nullptr;
};

namespace {

// The type 2 HDMI adaptor is the fallback after the switch. `none` is listed with it but is not
// asked for, since build calls this only for an LSPCON or a real adaptor. The clock byte counts
// 2.5 MHz steps: 0x3c is 60, so 60 * 2.5 = 150 MHz.
dp_dual_mode_adaptor::config adaptor_config(adaptor_kind kind)
{
    switch (kind) {
    case adaptor_kind::type1:
        return dp_dual_mode_adaptor::type1_hdmi();
    case adaptor_kind::type2_dvi:
        return dp_dual_mode_adaptor::type2_dvi(0x3c);
    case adaptor_kind::lspcon:
        return dp_dual_mode_adaptor::lspcon_adaptor(2);
    case adaptor_kind::none:
    case adaptor_kind::type2:
        break;
    }
    return dp_dual_mode_adaptor::type2_hdmi(0x3c);  // 150 MHz
}

}  // namespace

output_devices::output_devices(const gpu_config& c, const platform& p, aux_channels& aux, gmbus_engine& gmbus,
                               aux_log& log, hooks h)
    : aux_(aux), gmbus_(gmbus), hooks_(std::move(h))
{
    for (const output_config& o : c.outputs)
        if (o.kind != output_kind::dsi)  // nothing on AUX or DDC: the DSI block has the panel
            build(o, p, log);
}

// Runs while outputs_ still exists, so the AUX channels drop their pointers before the sinks are
// destroyed.
output_devices::~output_devices()
{
    for (auto& o : outputs_)
        if (o->port >= 0)
            aux_.connect(static_cast<u32>(o->port), nullptr);
}

void output_devices::build(const output_config& oc, const platform& p, aux_log& log)
{
    auto o = std::make_unique<output>();
    o->kind = oc.kind;
    // Port letters count from 0, so "C" gives 2; the kinds without a letter share -1.
    o->port = has_port_letter(oc.kind) ? oc.port[0] - 'A' : -1;
    if (oc.kind == output_kind::sdvo || oc.kind == output_kind::dvo) {
        build_chip(*o, oc);
        attach(*o, oc.connected);
        outputs_.push_back(std::move(o));
        return;
    }
    bool dual_mode = oc.kind == output_kind::dp_dual_mode;
    // A type 1 or type 2 adaptor turns the port into HDMI, so it gets DDC devices and no AUX sink.
    // With no adaptor, or with an LSPCON, the port still talks DisplayPort and counts as dp below.
    bool hdmi_adaptor = dual_mode && oc.adaptor != adaptor_kind::none && oc.adaptor != adaptor_kind::lspcon;
    bool dp = oc.kind == output_kind::dp || oc.kind == output_kind::typec || oc.kind == output_kind::edp ||
              (dual_mode && !hdmi_adaptor);
    if (dp) {
        u32 port = static_cast<u32>(o->port);
        // An MST branch wins over a protocol converter, and that over a plain sink, when several
        // are configured.
        if (oc.branch) {
            o->aux_dev = std::make_unique<mst_branch>(*oc.branch);
        } else if (oc.pcon) {
            dp_pcon_config pc = *oc.pcon;
            // An EDID in the converter's own settings wins; the output's EDID only fills an empty
            // one. Plain sinks follow the same rule below.
            if (pc.link.edid.empty())
                pc.link.edid = oc.edid;
            o->aux_dev = std::make_unique<dp_pcon>(pc);
        } else {
            dp_sink_config sc = oc.sink ? *oc.sink : dp_sink_config{};
            if (sc.edid.empty())
                sc.edid = oc.edid;
            if (oc.kind == output_kind::edp) {
                sc.edp = true;
                auto panel = std::make_unique<edp_panel>(sc, hooks_.panel_powered);
                if (hooks_.panel_powered_since)
                    panel->set_powered_since(hooks_.panel_powered_since);
                o->aux_dev = std::move(panel);
            } else if (dual_mode && oc.adaptor == adaptor_kind::lspcon) {
                o->aux_dev = std::make_unique<lspcon_sink>(sc);
            } else {
                o->aux_dev = std::make_unique<dp_sink>(sc);
            }
        }
        std::string channel(1, static_cast<char>('A' + port));
        // The channel name is copied into the callback because the local string ends with this
        // block; the log is held by reference and has to outlive the sink's use of it.
        o->aux_dev->set_note([&log, channel](u64 at, const std::string& text) { log.note(at, channel, text); });
        o->aux_dev->set_irq_hpd([this, port](u64 at) {
            if (hooks_.irq_hpd)
                hooks_.irq_hpd(port, at);
        });
    }
    // A configured pin wins, and only VGA has a platform default. For the other kinds 0 means no
    // DDC bus, hence no EEPROM, SCDC or adaptor on it.
    u8 pin = oc.ddc_pin ? oc.ddc_pin : oc.kind == output_kind::vga ? vga_ddc_pin(p) : 0;
    bool ddc = oc.kind == output_kind::hdmi || oc.kind == output_kind::vga || oc.kind == output_kind::lvds || dual_mode;
    if (ddc && pin)
        o->ddc = gmbus_.bus(pin);
    // An LSPCON answers its dual-mode registers over the port's AUX
    // channel (I2C over AUX), in front of the DP sink it converts for.
    if (dual_mode && oc.adaptor == adaptor_kind::lspcon && o->aux_dev) {
        o->aux_adaptor = std::make_unique<dp_dual_mode_adaptor>(adaptor_config(oc.adaptor));
        o->aux_dev->ddc().attach(*o->aux_adaptor);
    }
    // A dual-mode port with a plain DP sink stays silent on DDC. An LSPCON gets a second adaptor
    // here on the DDC pin, beside the one behind its AUX channel.
    if (o->ddc && (!dual_mode || hdmi_adaptor || oc.adaptor == adaptor_kind::lspcon)) {
        o->eeprom = std::make_unique<ddc_eeprom>();
        o->eeprom->set_edid(oc.edid);
        if (oc.scdc)
            o->scdc = std::make_unique<scdc_sink>();
        if (dual_mode)
            o->adaptor = std::make_unique<dp_dual_mode_adaptor>(adaptor_config(oc.adaptor));
    }
    // Comes after all devices are made, because attach only connects what it finds in the record.
    attach(*o, oc.connected);
    outputs_.push_back(std::move(o));
}

// The chip answers whether or not a monitor is plugged in; only what is
// behind it comes and goes.
void output_devices::build_chip(output& o, const output_config& oc)
{
    if (oc.kind == output_kind::sdvo) {
        sdvo_config sc = oc.sdvo ? *oc.sdvo : sdvo_config{};
        // The address is in 8-bit form, and the shift below drops the read/write bit: port B's
        // 0x70 becomes 0x38, the other port's 0x72 becomes 0x39.
        u8 address = sc.address ? sc.address : (oc.port == "B" ? 0x70 : 0x72);
        sdvo_chip_config cc;
        cc.outputs = sc.outputs ? sc.outputs : sdvo_output_flag(sc.output);
        cc.hdmi = sc.output == sdvo_output::hdmi;
        cc.pending = sc.pending;
        cc.dead = sc.dead;
        cc.failing_opcode = sc.failing_opcode;
        o.chip_bus = gmbus_.bus(sc.pin);
        o.sdvo = std::make_unique<sdvo_chip>(address >> 1, cc);
        o.sdvo_edid = std::make_unique<sdvo_ddc_eeprom>();
        o.sdvo_edid->set_edid(oc.edid);
        o.sdvo->set_monitor(o.sdvo_edid.get());
        // Chip and EEPROM go on the bus here, outside attach, which only tells the chip about the
        // monitor.
        if (o.chip_bus) {
            o.chip_bus->attach(*o.sdvo);
            o.chip_bus->attach(*o.sdvo_edid);
        }
        return;
    }
    dvo_config dc = oc.dvo ? *oc.dvo : dvo_config{};
    u16 address = dvo_chip_address(dc.chip);
    // Indexed by the configured chip, so the order has to follow that enum's values.
    static constexpr dvo_chip_type types[] = {dvo_chip_type::sil164, dvo_chip_type::tfp410, dvo_chip_type::ch7xxx,
                                              dvo_chip_type::ch7017, dvo_chip_type::ivch,   dvo_chip_type::ns2501};
    dvo_chip_type type = types[static_cast<u32>(dc.chip)];
    if (type == dvo_chip_type::ivch)
        o.dvo = std::make_unique<ivch_chip>(address);
    else
        o.dvo = std::make_unique<dvo_register_chip>(type, address);
    u8 pin = dc.pin ? dc.pin : (type == dvo_chip_type::ivch ? 1 : 5);
    o.chip_bus = gmbus_.bus(pin);
    if (o.chip_bus)
        o.chip_bus->attach(o.dvo->device());
    o.ddc = gmbus_.bus(oc.ddc_pin ? oc.ddc_pin : 4);
    if (o.ddc) {
        o.eeprom = std::make_unique<ddc_eeprom>();
        o.eeprom->set_edid(oc.edid);
    }
}

// build calls this with the initial state too, so an output that starts unplugged has detach
// called for devices that were never on the bus.
void output_devices::attach(output& o, bool on)
{
    o.connected = on;
    if (o.sdvo)
        o.sdvo->set_attached(on);
    if (o.dvo)
        o.dvo->set_attached(on);
    if (o.aux_dev)
        aux_.connect(static_cast<u32>(o.port), on ? o.aux_dev.get() : nullptr);
    if (!o.ddc)
        return;
    for (i2c_device* d : {static_cast<i2c_device*>(o.eeprom.get()), static_cast<i2c_device*>(o.scdc.get()),
                          static_cast<i2c_device*>(o.adaptor.get())}) {
        if (!d)
            continue;
        if (on)
            o.ddc->attach(*d);
        else
            o.ddc->detach(*d);
    }
}

output_devices::output* output_devices::find(int port)
{
    for (auto& o : outputs_)
        if (o->port == port)
            return o.get();
    return nullptr;
}

dp_sink* output_devices::sink(u32 port)
{
    output* o = find(static_cast<int>(port));
    return o ? o->aux_dev.get() : nullptr;
}

// The cast gives null both for a port without a sink and for a sink of another type.
edp_panel* output_devices::panel(u32 port) { return dynamic_cast<edp_panel*>(sink(port)); }
mst_branch* output_devices::branch(u32 port) { return dynamic_cast<mst_branch*>(sink(port)); }
lspcon_sink* output_devices::lspcon(u32 port) { return dynamic_cast<lspcon_sink*>(sink(port)); }

ddc_eeprom* output_devices::eeprom(int port)
{
    output* o = find(port);
    return o ? o->eeprom.get() : nullptr;
}

dp_dual_mode_adaptor* output_devices::adaptor(u32 port)
{
    output* o = find(static_cast<int>(port));
    if (!o)
        return nullptr;
    return o->aux_adaptor ? o->aux_adaptor.get() : o->adaptor.get();
}

sdvo_chip* output_devices::sdvo(u32 port)
{
    output* o = find(static_cast<int>(port));
    return o ? o->sdvo.get() : nullptr;
}

dvo_chip* output_devices::dvo(u32 port)
{
    output* o = find(static_cast<int>(port));
    return o ? o->dvo.get() : nullptr;
}

scdc_sink* output_devices::scdc(u32 port)
{
    output* o = find(static_cast<int>(port));
    return o ? o->scdc.get() : nullptr;
}

bool output_devices::set_connected(const std::string& name, bool connected)
{
    // "VGA" gives -1, "C" gives 2, and any other name gives -2, which keeps it from matching the
    // outputs that have no port letter.
    int port = name == "VGA" ? -1 : name.size() == 1 && name[0] >= 'A' && name[0] <= 'I' ? name[0] - 'A' : -2;
    output* o = port >= 0 ? find(port) : nullptr;
    // The analog output by its kind: panels and the TV have no port either.
    if (port == -1)
        for (auto& each : outputs_)
            if (each->kind == output_kind::vga)
                o = each.get();
    if (!o)
        return false;
    // Repeating the current state does not attach a device twice.
    if (o->connected != connected)
        attach(*o, connected);
    if (!connected && o->scdc)
        o->scdc->unplugged();
    return true;
}

bool output_devices::set_downstream(const std::string& name, bool connected, u64 now)
{
    if (name.size() < 3 || name[1] != '.' || name[0] < 'A' || name[0] > 'I')
        return false;
    mst_branch* hub = branch(static_cast<u32>(name[0] - 'A'));
    auto path = parse_port_path(name.substr(2));
    if (!hub || !path)
        return false;
    // For "B.2.1" the path is 2, 1: the last element, 1, is the port to plug, and the remaining 2
    // leads from the hub on port B to the branch that has it.
    u8 last = path->back();
    path->pop_back();
    mst_branch* b = hub->follow(*path);
    return b && b->plug(last, connected, now);
}

}  // namespace sim::gpu

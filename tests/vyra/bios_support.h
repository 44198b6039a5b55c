// What the VBT and OpRegion tests share: a device probed as far as the
// load takes it before the firmware tables, with driver and mode-setting
// debug lines on the board, and the parse of a built VBT as the load would
// run it.
#pragma once

#include "vbt_builder.h"
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"

#include <drm/drm_modes.h>
#include <drm/drm_print.h>

#include <functional>
#include <string>

namespace vyra_test {

inline void show_bios_debug()
{
    vmod::zuv515_debug = vmod::DRM_DBG_CAT_DRIVER | vmod::DRM_DBG_CAT_KMS;
    vmod::zuv_log_set_level(7);
}

// Parses the image as the load would, in place of what was parsed before.
inline void bios_parse(vmod::vyra_device* dev, const vbt_build::bytes& image)
{
    vmod::intel_bios_release_parsed_data(dev);
    vbt_build::exact_copy copy(image);
    vmod::intel_bios_parse_image(dev, copy.data.get(), copy.size);
}

class BiosTest : public VyraTest {
protected:
    virtual u16 device_id() const { return 0x5916; }  // Kaby Lake
    sim::machine_config config() override { return pc_with(gpu_of(device_id()), 0x9a14); }

    // Runs body on the probed device with the debug lines on.
    void on_device(const std::function<void()>& body, const probe_setup& s = {})
    {
        run([&] {
            show_bios_debug();
            probe_now(s);
            dev()->drm.dev = &dev()->pdev->dev;
            body();
            vmod::intel_bios_release_parsed_data(dev());
        });
    }

    // Parses the image as the load would, in place of what was parsed
    // before; what the parse printed.
    std::string parse(const vbt_build::bytes& image)
    {
        size_t before = board().size();
        bios_parse(dev(), image);
        return board().substr(before);
    }
    std::string parse(const vbt_build::image& image) { return parse(vbt_build::build(image)); }

    const vmod::parsed_vbt& vbt() { return dev()->vbt; }
};

template <u16 Device>
class BiosOn : public BiosTest {
protected:
    u16 device_id() const override { return Device; }
};

namespace vb = vbt_build;

// The VBT of a named machine, as its firmware carries it.
inline vb::bytes machine_vbt(const std::string& name)
{
    sim::machine_config m = *sim::named_machine(name);
    for (auto& f : m.pci)
        if (auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get()))
            return g->config().vbt;
    return {};
}

// MIPI sequence elements of versions 1 and 2 (operation byte first).
inline vb::bytes seq_delay(uint32_t us)
{
    vb::bytes e = {2};
    vb::put32(e, 1, us);
    return e;
}
inline vb::bytes seq_gpio(uint8_t index, uint8_t value) { return {3, index, value}; }
inline vb::bytes seq_packet(const vb::bytes& payload)
{
    vb::bytes e = {1, 0, 0x05};
    vb::put16(e, 3, static_cast<uint16_t>(payload.size()));
    e.insert(e.end(), payload.begin(), payload.end());
    return e;
}
inline vb::bytes seq_i2c(const vb::bytes& payload)
{
    vb::bytes e = {4, 0, 0, 1, 0x2c, 0, 0x10, static_cast<uint8_t>(payload.size())};
    e.insert(e.end(), payload.begin(), payload.end());
    return e;
}
// One sequence of versions 1 and 2: its id, the elements, the end byte.
inline vb::bytes seq_v1(uint8_t id, const std::vector<vb::bytes>& elements)
{
    vb::bytes s = {id};
    for (const vb::bytes& e : elements)
        s.insert(s.end(), e.begin(), e.end());
    s.push_back(0);
    return s;
}
// One sequence of version 3: id, u32 size, {operation, length, payload}
// elements and the end byte.
struct seq_element {
    uint8_t operation;
    vb::bytes payload;
};
inline vb::bytes seq_v3(uint8_t id, const std::vector<seq_element>& elements)
{
    vb::bytes s = {id, 0, 0, 0, 0};
    for (const seq_element& e : elements) {
        s.push_back(e.operation);
        s.push_back(static_cast<uint8_t>(e.payload.size()));
        s.insert(s.end(), e.payload.begin(), e.payload.end());
    }
    s.push_back(0);
    vb::put32(s, 1, static_cast<uint32_t>(s.size() - 5));
    return s;
}
// Block 53 with one panel's sequences (and the list's end byte unless
// left out).
inline vb::bytes mipi_sequence_block(uint8_t version, uint8_t panel_id, const std::vector<vb::bytes>& sequences,
                                     bool end_byte = true)
{
    vb::bytes list;
    for (const vb::bytes& s : sequences)
        list.insert(list.end(), s.begin(), s.end());
    if (end_byte)
        list.push_back(0);
    vb::bytes b = {version};
    if (version >= 3)
        vb::put32(b, 1, 0);
    size_t at = b.size();
    b.push_back(panel_id);
    if (version >= 3)
        vb::put32(b, at + 1, static_cast<uint32_t>(list.size()));
    else
        vb::put16(b, at + 1, static_cast<uint16_t>(list.size()));
    b.insert(b.end(), list.begin(), list.end());
    // As real files count it: the bytes after the version byte and itself.
    if (version >= 3)
        vb::put32(b, 1, static_cast<uint32_t>(b.size() - 5));
    return b;
}

// The 18-byte DTD of a 1920x1080 panel at 138.65 MHz.
inline vb::bytes panel_dtd()
{
    vb::bytes d(18);
    vb::put16(d, 0, 13865);
    d[2] = 0x80, d[3] = 0xa0, d[4] = 0x70;  // 1920 active, 160 blank
    d[5] = 0x38, d[6] = 0x1f, d[7] = 0x40;  // 1080 active, 31 blank
    d[8] = 48, d[9] = 32, d[10] = 0x35;      // sync offsets and widths
    d[12] = 0x58, d[13] = 0xc2, d[14] = 0x10;  // 344 x 194 mm
    d[17] = 0x18 | 0x20;                     // vsync positive
    return d;
}

// A table with every block the parser reads, panel type 2, at BDB 236:
// eDP on A, DP on B, HDMI on C and a MIPI panel with DSC on MIPI A.
inline vb::image every_block_image(uint8_t sequence_version)
{
    constexpr uint8_t pt = 2;
    vb::image img;
    img.version = 236;
    img.add(1, {0, 0x06, 0x04, 0, 0x03, 0, 0, 0, 0, 0});
    img.add(2, vb::general_definitions({{.device_type = 0x1806, .dvo_port = 10, .aux_channel = 0x40},
                                        {.device_type = 0x68c6, .dvo_port = 7, .aux_channel = 0x10},
                                        {.device_type = 0x60d2, .dvo_port = 2, .ddc_pin = 4},
                                        {.device_type = 0x1400, .dvo_port = 21, .compression = 0x02,
                                         .compression_index = 1}},
                                       39, 2));
    img.add(40, vb::lfp_options(pt, 0x0000));
    // Pointers count from the BDB header; the data block's data follows the
    // pointer block (1 + 144 bytes) and its own header.
    size_t bdb_at = vb::vbt_header_size;
    size_t data_at = vb::build(img).size() - bdb_at + 3 + 145 + 3;
    vb::bytes ptrs(145);
    vb::bytes data(74 * 16);
    for (int i = 0; i < 16; i++) {
        vb::put16(ptrs, 1 + 9 * i, static_cast<uint16_t>(data_at + 74 * i));
        ptrs[1 + 9 * i + 2] = 46;
        vb::put16(ptrs, 1 + 9 * i + 3, static_cast<uint16_t>(data_at + 74 * i + 46));
        ptrs[1 + 9 * i + 5] = 18;
        vb::put16(data, 74 * i, 1920);
        vb::put16(data, 74 * i + 2, 1080);
        vb::put32(data, 74 * i + 8, 0x80300300);
        vb::bytes dtd = panel_dtd();
        std::copy(dtd.begin(), dtd.end(), data.begin() + 74 * i + 46);
    }
    img.add(41, ptrs).add(42, data);
    vb::bytes backlight(273);
    backlight[0] = 6;
    for (int i = 0; i < 16; i++) {
        backlight[1 + 6 * i] = 2;
        vb::put16(backlight, 1 + 6 * i + 1, 200);
    }
    backlight[113 + pt] = 0x12;  // controller 1, PWM
    vb::put16(backlight, 129 + 4 * pt, 255);
    vb::put16(backlight, 193 + 4 * pt, 2550);
    backlight[257 + pt] = 16;
    img.add(43, backlight);
    img.add(22, {0, 0, 1});
    vb::bytes sdvo_dtds(18 * 2);
    vb::bytes dtd = panel_dtd();
    std::copy(dtd.begin(), dtd.end(), sdvo_dtds.begin() + 18);
    img.add(23, sdvo_dtds);
    vb::bytes driver_features(20);
    driver_features[8] = 0x08;
    img.add(12, driver_features);
    vb::bytes power(56);
    vb::put16(power, 24, 1 << pt);
    vb::put16(power, 26, 1 << pt);
    vb::put16(power, 54, 1 << pt);
    img.add(44, power);
    vb::bytes edp(212);
    vb::put16(edp, 10 * pt, 2000);
    vb::put32(edp, 160, 1u << (2 * pt));
    edp[164 + 2 * pt] = 0x31;
    edp[165 + 2 * pt] = 0x12;
    img.add(27, edp);
    vb::bytes psr(6 * 16 + 4);
    psr[6 * pt] = 0x03;
    psr[6 * pt + 1] = 0x25;
    vb::put16(psr, 6 * pt + 2, 1);
    vb::put16(psr, 6 * pt + 4, 2);
    vb::put32(psr, 96, 3u << (2 * pt));
    img.add(9, psr);
    vb::bytes mipi(732 + 60);
    mipi[122 * pt + 2] = 0xc0;  // video mode, burst
    mipi[122 * pt + 3] = 0x41;  // CABC, rotated
    mipi[122 * pt + 6] = 0x0c;  // four lanes, single link
    vb::put16(mipi, 732 + 10 * pt, 100);
    img.add(52, mipi);
    if (sequence_version >= 3)
        img.add(53, mipi_sequence_block(3, pt,
                                        {seq_v3(1, {{2, {0x10, 0, 0, 0}}}),
                                         seq_v3(2, {{1, {0, 5, 1, 0, 0x11}}, {4, {1, 2, 3}}})}));
    else
        img.add(53, mipi_sequence_block(sequence_version, pt,
                                        {seq_v1(1, {seq_delay(16)}), seq_v1(2, {seq_packet({0x11}), seq_gpio(1, 1)})}));
    vb::bytes dsc(210);
    vb::put16(dsc, 0, 13);
    dsc[2 + 13 + 0] = 0x11;
    dsc[2 + 13 + 1] = 1;
    dsc[2 + 13 + 2] = 7;
    vb::put32(dsc, 2 + 13 + 3, 0x02);
    dsc[2 + 13 + 10] = 0x0e;
    img.add(56, dsc);
    vb::bytes gdtd(2 + 28 * 16);
    vb::put16(gdtd, 0, 28);
    size_t e = 2 + 28 * pt;
    vb::put32(gdtd, e, 138650);
    const uint16_t timing[] = {1920, 160, 48, 32, 1080, 31, 3, 5, 344, 194};
    for (size_t i = 0; i < std::size(timing); i++)
        vb::put16(gdtd, e + 4 + 2 * i, timing[i]);
    gdtd[e + 24] = 0x40;  // vsync positive
    img.add(58, gdtd);
    return img;
}

// The children the parse kept, as their device types in VBT order.
inline std::vector<u16> child_types(const vmod::parsed_vbt& vbt)
{
    std::vector<u16> types;
    for (const vmod::list_head* p = vbt.display_devices.next; p != &vbt.display_devices; p = p->next)
        types.push_back(vmod::container_of(p, &vmod::vbt_port_child::node)->child.device_type);
    return types;
}

}  // namespace vyra_test

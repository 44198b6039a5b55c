// A DSI panel's command sequences as the driver meets them: the VBT's MIPI
// sequence block (block 53) parsed with the load's parse of the whole VBT,
// then every sequence id run through the interpreter against simulated
// panels: DSI packets, delays, SoC GPIO pins, I2C writes and the elements
// it cannot execute.
//
// Input: byte 0 picks the platform whose rules the parse and the
// interpreter follow (bits 1:0: VALLEYVIEW, CHERRYVIEW, GEMINILAKE,
// ICELAKE) and, in bit 2, a dual link; the rest is block 53's data, put in
// the tests' VBT that holds every other block (panel type 2, so the
// block's own panel entry 2 is the one kept).
//
// A VBT may ask for any delay; one input's delays must stay inside the
// machine's time limit, so once the parse has kept the sequences, the
// delay operation's body (behind the byte, with or without a size byte
// between) loses its upper half wherever a delay may start: at most 65 ms
// each.
#include "fuzz/support/fuzz_machine.h"

#include "vyra/bios_support.h"
#include "vyra/dsi_support.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <drm/drm_print.h>

#include <memory>
#include <vector>

using namespace vmod;

namespace {

constexpr u8 mipi_delay_op = 2;
constexpr u8 sequence_block = 53;

struct seq_platform {
    u16 device;
    u16 dual_ports;  // the ports of a dual link
};
constexpr seq_platform seq_platforms[] = {
    {0x0f31, 1u << PORT_A | 1u << PORT_C},  // VALLEYVIEW
    {0x22b0, 1u << PORT_A | 1u << PORT_C},  // CHERRYVIEW
    {0x3185, 1u << PORT_A | 1u << PORT_C},  // GEMINILAKE
    {0x8a52, 1u << PORT_A | 1u << PORT_B},  // ICELAKE
};

vyra_test::early_probe seq_probe;
const device_info_record* seq_records[std::size(seq_platforms)];
vbt_build::image seq_image;
// A panel on every port a sequence may address.
std::unique_ptr<vyra_test::bench_panel> seq_panels[3];

const device_info_record* record_of(u16 device)
{
    for (const pci_id_row* row = vyra_pci_id_table; row->vendor; row++)
        if (row->device == device)
            return reinterpret_cast<const device_info_record*>(row->driver_data);
    fuzz::finding("no PCI id row for the device");
}

void seq_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_DRIVER | DRM_DBG_CAT_KMS);
    std::string err = seq_probe.run();
    if (!err.empty())
        fuzz::finding("early probe: " + err);
    vyra_device* dev = seq_probe.dev.get();
    dev->drm.dev = &dev->pdev->dev;
    vyra_test::dsi_clock_machine = &fuzz::machine();
    for (size_t i = 0; i < std::size(seq_platforms); i++)
        seq_records[i] = record_of(seq_platforms[i].device);
    seq_image = vyra_test::every_block_image(3);
    const int ports[] = {PORT_A, PORT_B, PORT_C};
    for (size_t i = 0; i < std::size(ports); i++)
        seq_panels[i] = std::make_unique<vyra_test::bench_panel>(ports[i]);
}

// The device record becomes the platform's: the parse and the interpreter
// only read it.
void become(vyra_device* dev, size_t i)
{
    dev->__info = *seq_records[i];
    dev->__runtime.device_id = seq_platforms[i].device;
    for (u32& word : dev->__runtime.platform_mask)
        word = 0;
    intel_device_info_set_subplatform(dev);
}

// Delays of at most 65 ms: behind every delay operation byte a sequence
// holds (past its id and, in version 3, its size), the bytes that may be
// the upper half of the delay are cleared. Clearing only makes zeros, so
// each byte still a delay operation when the scan passes has its own
// cleared.
void shorten_delays(vyra_device* dev)
{
    const auto& dsi = dev->vbt.dsi;
    u32 first = dsi.seq_version >= 3 ? 5 : 1;
    for (u32 id = 0; id < MIPI_SEQ_MAX; id++) {
        // The parse's own copy of the sequence, which the test may change.
        u8* seq = const_cast<u8*>(dsi.sequence[id]);
        u32 len = dsi.sequence_len[id];
        for (u32 i = first; seq && i < len; i++) {
            if (seq[i] != mipi_delay_op)
                continue;
            for (u32 k = i + 3; k <= i + 5 && k < len; k++)
                seq[k] = 0;
        }
    }
}

void run_every_sequence(vyra_device* dev, u16 ports)
{
    vyra_test::dsi_output out(dev, ports);
    for (u32 id = 0; id < MIPI_SEQ_MAX; id++)
        with_intel_rpm(&dev->runtime_pm) intel_dsi_run_vbt_sequence(out.dsi, static_cast<u8>(id));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    auto tablet = sim::named_machine("tablet-vlv");
    if (!tablet)
        fuzz::finding("no tablet-vlv machine");
    fuzz::machine_start(*tablet, seq_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    size_t pick = data[0] & 3;
    bool dual = data[0] & 4;
    vbt_build::bytes block(data + 1, data + size);
    vbt_build::image img = seq_image;
    img.data_of(sequence_block) = block;
    vbt_build::bytes vbt = vbt_build::build(img);
    fuzz::serve([&] {
        vyra_device* dev = seq_probe.dev.get();
        become(dev, pick);
        vyra_test::bios_parse(dev, vbt);
        shorten_delays(dev);
        run_every_sequence(dev, dual ? seq_platforms[pick].dual_ports : 1u << PORT_A);
        intel_bios_release_parsed_data(dev);
    });
    return 0;
}

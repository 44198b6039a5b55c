// The encoder chips of the older outputs as their drivers meet them over
// I2C, and the TV encoder's sense value. The first byte picks the path:
//   0-5  a DVO chip driver (sil164, ch7xxx, ivch, tfp410, ch7017, ns2501):
//        probe, detect, state read-back, mode checks, a mode set, power,
//        the register dump, destroy;
//   6    an SDVO chip's replies: capabilities, clock ranges, output flags,
//        timings turned into modes, TV formats, the HDMI buffer read;
//   7    the TV DAC sense words decoded, four bytes each.
// For the chip paths every transfer's outcome comes from the rest of the
// input: a control byte (0xf0 and up an error of the adapter, else bit 7 a
// short transfer of (control & 0x7f) modulo the count messages), then the
// bytes of each read message. Past the input's end every transfer goes
// through with zeros.
#include "fuzz/support/fuzz_machine.h"

#include "vyra/vyra_support.h"

#include "drivers/gpu/drm/vyra/display/intel_dvo_dev.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo_internal.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_tv_internal.h"

#include <drm/drm_connector.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/i2c.h>
#include <vantu/string.h>

using namespace vmod;

namespace {

vyra_test::early_probe chips_probe;
fuzz::input_reader* replies;

int xfer_from_input(i2c_bus_adapter*, i2c_xfer_msg* msgs, int num)
{
    fuzz::input_reader& in = *replies;
    u8 c = in.byte();
    if (c >= 0xf0) {
        constexpr int errors[] = {-EIO, -ETIMEDOUT, -ENXIO, -EREMOTEIO};
        return errors[c & 3];
    }
    int done = c & 0x80 ? (c & 0x7f) % (num + 1) : num;
    for (int i = 0; i < done; i++) {
        if (!(msgs[i].flags & I2C_M_RD))
            continue;
        size_t got;
        const u8* data = in.take(msgs[i].len, &got);
        vmod::memcpy(msgs[i].buf, data, got);
        vmod::memset(msgs[i].buf + got, 0, msgs[i].len - got);
    }
    return done;
}

u32 i2c_only(i2c_bus_adapter*) { return I2C_FUNC_I2C; }

const i2c_bus_algorithm input_algo = [] {
    i2c_bus_algorithm a{};
    a.xfer = xfer_from_input;
    a.functionality = i2c_only;
    return a;
}();

i2c_bus_adapter bus;

void chips_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_KMS);
    std::string err = chips_probe.run();
    if (!err.empty())
        fuzz::finding("early probe: " + err);
    vyra_device* dev = chips_probe.dev.get();
    dev->drm.dev = &dev->pdev->dev;
    if (i2c_subsystem_init())
        fuzz::finding("no I2C core");
    bus.algo = &input_algo;
    string_copy_bounded(bus.name, "fuzz bus", sizeof(bus.name));
    if (i2c_adapter_add_dynamic(&bus))
        fuzz::finding("no adapter");
}

drm_kms_mode test_mode(int hdisplay, int vdisplay, int clock)
{
    drm_kms_mode m{};
    m.clock = clock;
    m.hdisplay = static_cast<u16>(hdisplay);
    m.hsync_start = static_cast<u16>(hdisplay + 16);
    m.hsync_end = static_cast<u16>(hdisplay + 112);
    m.htotal = static_cast<u16>(hdisplay + 160);
    m.vdisplay = static_cast<u16>(vdisplay);
    m.vsync_start = static_cast<u16>(vdisplay + 3);
    m.vsync_end = static_cast<u16>(vdisplay + 9);
    m.vtotal = static_cast<u16>(vdisplay + 30);
    return m;
}

void dvo_paths(const dvo_chip_ops* ops, u8 pick)
{
    // The addresses the DVO output probes each chip at.
    static constexpr u32 addresses[] = {0x38, 0x76, 0x02, 0x38, 0x75, 0x38};
    dvo_chip_entry dvo = {"fuzz chip", 0, 0x61160, 0x61164, 0, addresses[pick], ops, nullptr, nullptr};
    if (!ops->init(&dvo, &bus))
        return;
    if (ops->detect)
        (void)ops->detect(&dvo);
    if (ops->read_hw_state)
        (void)ops->read_hw_state(&dvo);
    drm_kms_mode modes[] = {test_mode(640, 480, 25175), test_mode(1024, 768, 65000), test_mode(1600, 1200, 162000)};
    for (drm_kms_mode& m : modes)
        (void)ops->mode_check(&dvo, &m);
    if (ops->prepare)
        ops->prepare(&dvo);
    ops->mode_set(&dvo, &modes[1], &modes[1]);
    if (ops->commit)
        ops->commit(&dvo);
    ops->power(&dvo, true);
    ops->power(&dvo, false);
    if (ops->dump_regs)
        ops->dump_regs(&dvo);
    if (ops->destroy)
        ops->destroy(&dvo);
}

void check_mode(const drm_kms_mode& m)
{
    // A timing from the chip may be nonsense, but the mode made of it must
    // keep its own fields in their types' ranges: nothing to check past
    // what the sanitizers see, apart from the name being terminated.
    if (vmod::strnlen(m.name, sizeof(m.name)) >= sizeof(m.name))
        fuzz::finding("a mode's name is not terminated");
}

void sdvo_paths()
{
    intel_sdvo_device sdvo{.port_reg = output_port_reg{0x61140}};
    sdvo.encoder.base.dev = &chips_probe.dev->drm;
    sdvo.i2c = &bus;
    sdvo.slave_addr = 0x38;
    sdvo.port = PORT_B;
    u8 rev[2] = {};
    (void)intel_sdvo_query(&sdvo, sdvo_cmd::GET_DEVICE_CAPS, &sdvo.caps, sizeof(sdvo.caps));
    (void)intel_sdvo_query(&sdvo, sdvo_cmd::GET_FIRMWARE_REV, rev, sizeof(rev));
    u16 range[2] = {};
    (void)intel_sdvo_query(&sdvo, sdvo_cmd::GET_INPUT_PIXEL_CLOCK_RANGE, range, sizeof(range));
    u16 flags = 0;
    (void)intel_sdvo_query_u16(&sdvo, sdvo_cmd::GET_ATTACHED_DISPLAYS, &flags);
    (void)intel_sdvo_query_u16(&sdvo, sdvo_cmd::GET_HOT_PLUG_SUPPORT, &flags);
    for (u8 part1 : {sdvo_cmd::GET_INPUT_TIMINGS_PART1, sdvo_cmd::GET_OUTPUT_TIMINGS_PART1,
                     sdvo_cmd::GET_PREFERRED_INPUT_TIMING_PART1}) {
        intel_sdvo_dtd dtd{};
        u8* half = reinterpret_cast<u8*>(&dtd);
        if (!intel_sdvo_query(&sdvo, part1, half, 8) ||
            !intel_sdvo_query(&sdvo, static_cast<u8>(part1 + 1), half + 8, 8))
            continue;
        drm_kms_mode mode{};
        intel_sdvo_dtd_to_mode(&mode, &dtd);
        check_mode(mode);
        intel_sdvo_dtd back{};
        intel_sdvo_mode_to_dtd(&back, &mode);
    }
    u8 formats[6] = {};
    (void)intel_sdvo_query(&sdvo, sdvo_cmd::GET_SUPPORTED_TV_FORMATS, formats, 3);
    (void)intel_sdvo_query(&sdvo, sdvo_cmd::GET_SDTV_RESOLUTION_SUPPORT, formats, 3);
    (void)intel_sdvo_query(&sdvo, sdvo_cmd::GET_SUPPORTED_ENHANCEMENTS, formats, 2);
    u8 eld[128 + 8];
    vmod::memset(eld, 0xa5, sizeof(eld));
    int got = intel_sdvo_hbuf_read(&sdvo, SDVO_HBUF_INDEX_ELD, eld, 128);
    if (got > 128)
        fuzz::finding("the HDMI buffer read claims more than it was given room for");
    for (size_t i = 128; i < sizeof(eld); i++)
        if (eld[i] != 0xa5)
            fuzz::finding("the HDMI buffer read wrote past its buffer");
}

void tv_sense_paths(fuzz::input_reader& in)
{
    while (!in.empty()) {
        int type = intel_tv_sense_type(in.word32());
        if (type != -1 && type != DRM_MODE_CONNECTOR_Composite && type != DRM_MODE_CONNECTOR_SVIDEO &&
            type != DRM_MODE_CONNECTOR_Component)
            fuzz::finding("the sense decode gave a connector type it has no case for");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // An i945GM: a GPU of the SDVO, DVO and TV generation.
    fuzz::machine_start(fuzz::small_pc(0x27a2), chips_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    static const dvo_chip_ops* const chips[] = {&sil164_ops, &ch7xxx_ops, &ivch_ops, &tfp410_ops, &ch7017_ops, &ns2501_ops};
    fuzz::input_reader in(data + 1, size - 1);
    u8 pick = data[0] & 7;
    fuzz::serve([&] {
        replies = &in;
        if (pick < 6)
            dvo_paths(chips[pick], pick);
        else if (pick == 6)
            sdvo_paths();
        else
            tv_sense_paths(in);
        replies = nullptr;
    });
    return 0;
}

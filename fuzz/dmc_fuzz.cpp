// A DMC firmware file as the loader hands it to the parser: the CSS header,
// the package header with its entries, and each DMC's header, register
// pairs and program, checked against the display versions and steppings
// that read it differently (9 with a version-1 package, 11, 12 with pipe
// DMCs, 13), with and without a required version and under a small size
// limit. A file whose main DMC is kept is then written as the loader writes
// it: every program word and register pair, on the machine's Kaby Lake
// (a program outside every DMC window would land anywhere in the register
// space or beyond it). The input is the file.
#include "fuzz/support/fuzz_machine.h"

#include "vyra/vyra_support.h"

#include "drivers/gpu/drm/vyra/display/intel_dmc.h"
#include "drivers/gpu/drm/vyra/display/intel_dmc_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>

using namespace vmod;

namespace {

vyra_test::early_probe dmc_probe;

constexpr dmc_parse_target dmc_targets[] = {
    {.display_ver = 9, .required_version = DMC_VERSION(1, 4), .max_fw_size = 0x3000, .step = 'C', .substep = '0'},
    {.display_ver = 9, .required_version = 0, .max_fw_size = 0x40, .step = '*', .substep = '*'},
    {.display_ver = 11, .required_version = 0, .max_fw_size = 0x6000, .step = 'B', .substep = '0'},
    {.display_ver = 12, .required_version = 0, .max_fw_size = 0x6000, .step = 'A', .substep = '0'},
    {.display_ver = 13, .required_version = DMC_VERSION(2, 12), .max_fw_size = 0x6000, .step = 'B', .substep = '1'},
};

// Whether a kept program lies wholly inside one of the DMC windows.
bool dmc_program_inside_a_window(const dmc_fw_info& info)
{
    constexpr dmc_mmio_window windows[] = {DMC_V1_WINDOW, DMC_V3_PIPE_WINDOW_13, DMC_V3_PIPEA_WINDOW_12,
                                           DMC_V3_PIPEB_WINDOW_12};
    u64 last = u64{info.start_mmio_addr} + 4ull * info.fw_size - 1;
    for (const dmc_mmio_window& w : windows)
        if (info.start_mmio_addr >= w.first && last <= w.last)
            return true;
    return false;
}

// The loader's write of a parsed file, through the device's own record.
void dmc_write_program(vyra_device* dev, intel_dmc* parsed)
{
    for (int id = 0; id < DMC_FW_MAX; id++)
        dev->dmc.dmc_info[id] = parsed->dmc_info[id];
    with_intel_rpm(&dev->runtime_pm) intel_dmc_load_program(dev);
    for (dmc_fw_info& info : dev->dmc.dmc_info)
        info = {};
}

void dmc_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_DRIVER | DRM_DBG_CAT_KMS);
    std::string err = dmc_probe.run();
    if (!err.empty())
        fuzz::finding("early probe: " + err);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::machine_start(fuzz::small_pc(), dmc_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::serve([&] {
        vyra_device* dev = dmc_probe.dev.get();
        for (const dmc_parse_target& t : dmc_targets) {
            intel_dmc dmc = {};
            bool main = intel_dmc_parse(dev, &t, data, size, &dmc);
            if (main != (dmc.dmc_info[DMC_FW_MAIN].payload != nullptr))
                fuzz::finding("the parse's answer and the main payload disagree");
            for (const dmc_fw_info& info : dmc.dmc_info) {
                if (info.payload && info.fw_size * 4 > t.max_fw_size)
                    fuzz::finding("a payload above the size limit was kept");
                if (info.payload && !dmc_program_inside_a_window(info))
                    fuzz::finding("a program outside every DMC window was kept");
            }
            if (main)
                dmc_write_program(dev, &dmc);
            intel_dmc_free_payloads(&dmc);
        }
    });
    return 0;
}

// The display microcontroller's firmware: chosen per platform, loaded and
// checked on a work item, its program and register settings written into
// the display engine. Until a program is loaded an INIT power reference
// stays held, so the wells that serve INIT (the DC-off well among them)
// stay on and no DC state is entered.
#pragma once

#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"

#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct vyra_device;

inline constexpr u32 DMC_MAX_MMIO_COUNT = 20;
inline constexpr int DMC_FW_MAIN = 0;
inline constexpr int DMC_FW_PIPEA = 1;
inline constexpr int DMC_FW_PIPEB = 2;
inline constexpr int DMC_FW_MAX = 3;

// One DMC of the file: the main one or a pipe's.
struct dmc_fw_info {
    u32 mmio_count;
    u32 mmio_addr[DMC_MAX_MMIO_COUNT];
    u32 mmio_data[DMC_MAX_MMIO_COUNT];
    u32 dmc_offset;       // of its header, in words from the end of the package
    u32 start_mmio_addr;  // where the program is written
    u32 fw_size;          // program length in words
    u32* payload;         // owned copy of the program, or null
    bool present;         // a package entry matched it
};

struct intel_dmc {
    work_item work;
    const char* fw_path;
    u32 required_version;  // major << 16 | minor; 0 accepts any
    u32 max_fw_size;       // bytes
    u32 version;           // of the loaded file
    dmc_fw_info dmc_info[DMC_FW_MAX];
    u32 current_dc_state;
    u32 target_dc_state;
    u32 allowed_dc_mask;
    intel_wakeref_t wakeref;  // the INIT reference held while nothing is loaded
};

constexpr u32 DMC_VERSION(u32 major, u32 minor) { return major << 16 | minor; }
constexpr u32 DMC_VERSION_MAJOR(u32 version) { return version >> 16; }
constexpr u32 DMC_VERSION_MINOR(u32 version) { return version & 0xffff; }

// What a file is checked against.
struct dmc_parse_target {
    u32 display_ver;
    u32 required_version;
    u32 max_fw_size;  // bytes
    char step;        // display stepping letter and digit ('*' for none)
    char substep;
};

// Parses a firmware image from a byte buffer into dmc (its dmc_info and
// version), allocating the payloads; messages go to the device's log. The
// buffer is not kept. Returns whether the main DMC got a payload. For the
// loader and for callers that hand in bytes of their own (tests, fuzzing);
// intel_dmc_free_payloads undoes it.
bool intel_dmc_parse(vyra_device* dev, const dmc_parse_target* target, const u8* data, usize size, intel_dmc* dmc);
void intel_dmc_free_payloads(intel_dmc* dmc);

void intel_dmc_init(vyra_device* dev);
void intel_dmc_load_work(work_item* work);
bool intel_dmc_has_payload(const vyra_device* dev);
void intel_dmc_load_program(vyra_device* dev);
void intel_dmc_runtime_pm_get(vyra_device* dev);
void intel_dmc_runtime_pm_put(vyra_device* dev);
void intel_dmc_suspend(vyra_device* dev);
void intel_dmc_resume(vyra_device* dev);
void intel_dmc_fini(vyra_device* dev);

}  // namespace vmod

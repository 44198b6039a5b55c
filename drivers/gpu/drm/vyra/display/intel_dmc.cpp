// The DMC firmware: the file per platform, its parser (CSS header, package
// of entries matched by stepping, one header and program per DMC), the
// program and register writes, and the INIT reference held until a program
// is loaded.
//
// Every offset and size from the file is checked in 64-bit arithmetic
// against the bytes that remain before it is used; a program must fit its
// DMC's window, word-aligned.
#include "drivers/gpu/drm/vyra/display/intel_dmc.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_dmc_regs.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/firmware.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Where the firmware files are published.
constexpr const char* dmc_homepage = "https://firmware.vyra515.org/display/dmc/";

constexpr u32 css_header_size = 128;
// The file counts this length in 4-byte words: 32 words are the 128 bytes of css_header_size, so
// the two constants must change together.
constexpr u32 css_header_words = 32;
constexpr u32 css_length_at = 0x04;
constexpr u32 css_version_at = 0x58;

constexpr u32 package_header_size = 16;
// A package is its 16-byte header plus a fixed array of 12-byte entries: 16 + 20 * 12 = 256 for
// version 1 and 16 + 32 * 12 = 400 for version 2. The clamp on the entry count relies on these
// sums.
constexpr u32 package_v1_size = 256;
constexpr u32 package_v2_size = 400;
constexpr u32 package_v1_entries = 20;
constexpr u32 package_v2_entries = 32;
constexpr u32 package_count_at = 0x0c;
constexpr u32 package_entry_size = 12;

constexpr u32 header_common_size = 20;
constexpr u32 header_v1_size = 128;
constexpr u32 header_v3_size = 256;
constexpr u32 header_v1_mmio_max = 8;

// One platform's file.
struct dmc_firmware_row {
    intel_platform platform;  // INTEL_PLATFORM_UNINITIALIZED: by display version
    u32 min_display_ver;
    const char* path;
    u32 version;
    // Limits the program of each DMC on its own, in bytes; the size of the whole file is not
    // compared with it.
    u32 max_fw_size;
};

constexpr u32 dmc_size_large = 24 * 1024;
constexpr u32 dmc_size_glk = 16 * 1024;
constexpr u32 dmc_size_small = 12 * 1024;

// intel_dmc_init takes the first row that matches. A row without a platform matches its display
// version and everything above it, so named platforms of those versions must stand before it, and
// 12 before 11: swapped, a version 12 device would be given the version 11 file.
constexpr dmc_firmware_row dmc_firmware_rows[] = {
    {INTEL_ALDERLAKE_P, 0, "vyra/adlp_dmc_ver2_10.bin", DMC_VERSION(2, 10), dmc_size_large},
    {INTEL_ALDERLAKE_S, 0, "vyra/adls_dmc_ver2_01.bin", DMC_VERSION(2, 1), dmc_size_large},
    {INTEL_DG1, 0, "vyra/dg1_dmc_ver2_02.bin", DMC_VERSION(2, 2), dmc_size_large},
    {INTEL_ROCKETLAKE, 0, "vyra/rkl_dmc_ver2_03.bin", DMC_VERSION(2, 3), dmc_size_large},
    {INTEL_PLATFORM_UNINITIALIZED, 12, "vyra/tgl_dmc_ver2_12.bin", DMC_VERSION(2, 12), dmc_size_large},
    {INTEL_PLATFORM_UNINITIALIZED, 11, "vyra/icl_dmc_ver1_09.bin", DMC_VERSION(1, 9), dmc_size_large},
    {INTEL_GEMINILAKE, 0, "vyra/glk_dmc_ver1_04.bin", DMC_VERSION(1, 4), dmc_size_glk},
    {INTEL_KABYLAKE, 0, "vyra/kbl_dmc_ver1_04.bin", DMC_VERSION(1, 4), dmc_size_small},
    {INTEL_COFFEELAKE, 0, "vyra/kbl_dmc_ver1_04.bin", DMC_VERSION(1, 4), dmc_size_small},
    {INTEL_COMETLAKE, 0, "vyra/kbl_dmc_ver1_04.bin", DMC_VERSION(1, 4), dmc_size_small},
    {INTEL_SKYLAKE, 0, "vyra/skl_dmc_ver1_27.bin", DMC_VERSION(1, 27), dmc_size_small},
    {INTEL_BROXTON, 0, "vyra/bxt_dmc_ver1_07.bin", DMC_VERSION(1, 7), dmc_size_small},
};

// Builds the little-endian word byte by byte, so the pointer needs no alignment and the CPU's byte
// order does not matter. The caller must have checked that four bytes remain. The casts come
// before the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int.
u32 dmc_le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

void dmc_truncated(vyra_device* dev)
{
    dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Truncated DMC firmware, refusing.\n");
}

// Small letters are the file's entry, capitals the device. A device at B1 matches the entries B1,
// B* and **, but not *1; a device whose own step is '*' matches on the substep alone.
bool dmc_entry_matches(const dmc_parse_target* t, char s, char d)
{
    char S = t->step;
    char D = t->substep;
    return (d == '*' && S == s) || (S == s && D == d) || (S == '*' && D == d) || (s == '*' && d == '*');
}

// The window a DMC's register settings must lie in; false when the
// display version has none for it.
bool dmc_mmio_window_of(const dmc_parse_target* t, int id, u32 header_ver, dmc_mmio_window* out)
{
    // A version 1 header gets the whole 64 KB range whatever the id and display version; the
    // narrower windows below apply to version 3 only.
    if (header_ver == 1) {
        *out = DMC_V1_WINDOW;
        return true;
    }
    if (id == DMC_FW_MAIN) {
        *out = DMC_V3_MAIN_WINDOW;
        return true;
    }
    // From version 13 on both pipe DMCs share one window, while version 12 gives each pipe its
    // own.
    if (t->display_ver >= 13) {
        *out = DMC_V3_PIPE_WINDOW_13;
        return true;
    }
    if (t->display_ver == 12) {
        *out = id == DMC_FW_PIPEA ? DMC_V3_PIPEA_WINDOW_12 : DMC_V3_PIPEB_WINDOW_12;
        return true;
    }
    return false;
}

// The window its program must fit: the main DMC's storage, or the pipe
// DMC's own window.
dmc_mmio_window dmc_program_window_of(int id, const dmc_mmio_window& mmio)
{
    // The two windows differ for a version 3 main DMC: its register settings must lie in
    // 0x8f000-0x8ffff, but its program may start anywhere from 0x80000. A pipe DMC has one window
    // for both.
    return id == DMC_FW_MAIN ? DMC_V1_WINDOW : mmio;
}

// One DMC's header and program at its entry's offset; on any failure the
// DMC keeps no payload.
void dmc_parse_header(vyra_device* dev, const dmc_parse_target* t, const u8* data, usize size, u32 package_size,
                      int id, dmc_fw_info* info)
{
    // dmc_offset is any 32-bit word count from the file, so it is scaled in 64 bits; in 32 bits
    // 0x40000000 words would wrap to offset 0 and pass the next check. An offset equal to size
    // passes here and is caught as truncated, with 0 bytes left.
    u64 offset = u64(css_header_size) + package_size + 4ull * info->dmc_offset;
    if (offset > size) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Reading beyond the fw_size\n");
        return;
    }
    u64 left = size - offset;
    // Two steps of length checks: the common 20 bytes must be there before the version byte can be
    // read, and only the version tells how long the full header is.
    if (left < header_common_size) {
        dmc_truncated(dev);
        return;
    }
    const u8* h = data + offset;
    u32 header_len = h[4];
    u32 header_ver = h[5];
    if (header_ver != 3 && header_ver != 1) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Unknown DMC fw header version: %u\n", header_ver);
        return;
    }
    bool v3 = header_ver == 3;
    u32 header_size = v3 ? header_v3_size : header_v1_size;
    if (left < header_size) {
        dmc_truncated(dev);
        return;
    }
    // Version 3 gives its length in words and version 1 in bytes, so the byte must hold 64 (64 * 4
    // = 256) or 128.
    u32 decoded_len = v3 ? header_len * 4 : header_len;
    if (decoded_len != header_size) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC firmware has wrong dmc header length (%u bytes)\n",
                      decoded_len);
        return;
    }
    u32 mmio_count = dmc_le32(h + (v3 ? 0x5c : 0x14));
    u32 mmio_max = v3 ? DMC_MAX_MMIO_COUNT : header_v1_mmio_max;
    // Bounds the address loop below as well as the later copy into mmio_addr and mmio_data, which
    // hold DMC_MAX_MMIO_COUNT entries. It also keeps the reads inside the header: 20 addresses
    // from 0x60 end at 0xb0, where the values begin.
    if (mmio_count > mmio_max) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC firmware has wrong mmio count %u\n", mmio_count);
        return;
    }

    dmc_mmio_window window = {};
    if (!dmc_mmio_window_of(t, id, header_ver, &window)) {
        dev_print_warn(&dev->pdev->dev, "[drm] Unknown mmio range for sanity check");
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC firmware has Wrong MMIO Addresses\n");
        return;
    }
    const u8* addrs = h + (v3 ? 0x60 : 0x18);
    const u8* values = h + (v3 ? 0xb0 : 0x38);
    // Checks every address before one is stored, so a single bad address rejects this DMC as a
    // whole instead of leaving part of its settings behind.
    for (u32 i = 0; i < mmio_count; i++) {
        u32 addr = dmc_le32(addrs + 4 * i);
        if (addr < window.first || addr > window.last) {
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC firmware has Wrong MMIO Addresses\n");
            return;
        }
    }
    u32 start = v3 ? dmc_le32(h + 0x14) : DMC_V1_MMIO_START;

    u32 payload_words = dmc_le32(h + 0x0c);
    u64 payload_bytes = 4ull * payload_words;
    // The subtraction cannot wrap, because left was found to be at least header_size above.
    if (left - header_size < payload_bytes) {
        dmc_truncated(dev);
        return;
    }
    if (payload_bytes > t->max_fw_size) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC FW too big (%u bytes)\n", static_cast<u32>(payload_bytes));
        return;
    }
    // The program's words go to consecutive registers: they must stay in
    // the DMC's window. The start is checked against both ends before the
    // room behind it is counted.
    dmc_mmio_window program = dmc_program_window_of(id, window);
    // The window's last address is inclusive, hence the + 1. With start 0x8ff00 and last 0x8ffff
    // there is room for 0x100 bytes: a program of 64 words fits and one of 65 is refused.
    if (start % 4 || start < program.first || start > program.last ||
        payload_bytes > u64(program.last) + 1 - start) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC firmware program window 0x%x+%u outside 0x%x-0x%x\n",
                      start, static_cast<u32>(payload_bytes), program.first, program.last);
        return;
    }

    // Register pairs that would start an empty program are not written
    // either.
    if (payload_words == 0) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC firmware has an empty program (DMC %d)\n", id);
        return;
    }

    // First write to info: each check above returns with the DMC's record as the package scan left
    // it.
    info->mmio_count = mmio_count;
    for (u32 i = 0; i < mmio_count; i++) {
        info->mmio_addr[i] = dmc_le32(addrs + 4 * i);
        info->mmio_data[i] = dmc_le32(values + 4 * i);
    }
    info->start_mmio_addr = start;
    u32* payload = static_cast<u32*>(kmalloc(static_cast<usize>(payload_bytes), ALLOC_KERNEL));
    if (!payload)
        return;
    const u8* words = h + header_size;
    for (u32 i = 0; i < payload_words; i++)
        payload[i] = dmc_le32(words + 4 * i);
    // Length and pointer are set together once the copy is filled, so the loader's loop over
    // fw_size does not run on a null payload.
    info->fw_size = payload_words;
    info->payload = payload;
}

intel_dmc* dmc_of(work_item* work) { return container_of(work, &intel_dmc::work); }
// Holds only for the intel_dmc embedded in a vyra_device. intel_dmc_parse also accepts one that
// stands alone, which is why it is handed the device separately.
vyra_device* dmc_device(intel_dmc* dmc) { return container_of(dmc, &vyra_device::dmc); }

}  // namespace

// Clears pointer and length together, so a second call frees nothing twice and
// intel_dmc_has_payload turns false.
void intel_dmc_free_payloads(intel_dmc* dmc)
{
    for (dmc_fw_info& info : dmc->dmc_info) {
        kfree(info.payload);
        info.payload = nullptr;
        info.fw_size = 0;
    }
}

// Works in two passes: the package entries are matched first, and headers are parsed and payloads
// allocated only once the main DMC is known to have an entry. A pipe DMC whose header is refused
// just stays without a program; it does not change the result.
bool intel_dmc_parse(vyra_device* dev, const dmc_parse_target* t, const u8* data, usize size, intel_dmc* dmc)
{
    // CSS header.
    if (size < css_header_size) {
        dmc_truncated(dev);
        return false;
    }
    u32 css_len = dmc_le32(data + css_length_at);
    if (css_len != css_header_words) {
        // Counted in 64 bits: a length of a billion words or more is printed
        // as it is, not wrapped.
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC firmware has wrong CSS header length (%llu bytes)\n",
                      static_cast<unsigned long long>(css_len) * 4);
        return false;
    }
    u32 version = dmc_le32(data + css_version_at);
    if (t->required_version && version != t->required_version) {
        dev_print_info(&dev->pdev->dev, "[drm] Refusing to load DMC firmware v%u.%u, please use v%u.%u\n",
                       DMC_VERSION_MAJOR(version), DMC_VERSION_MINOR(version),
                       DMC_VERSION_MAJOR(t->required_version), DMC_VERSION_MINOR(t->required_version));
        return false;
    }
    // Recorded before the package is checked, so a file refused further down still leaves its
    // version here. The version alone does not show that a program was loaded.
    dmc->version = version;

    // Package header and its entries.
    usize left = size - css_header_size;
    const u8* package = data + css_header_size;
    if (left < package_header_size) {
        dmc_truncated(dev);
        return false;
    }
    u32 package_ver = package[1];
    if (package_ver != 1 && package_ver != 2) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC firmware has unknown header version %u\n", package_ver);
        return false;
    }
    u32 package_size = package_ver == 1 ? package_v1_size : package_v2_size;
    u32 max_entries = package_ver == 1 ? package_v1_entries : package_v2_entries;
    if (left < package_size) {
        dmc_truncated(dev);
        return false;
    }
    // The length byte counts words: 64 for the 256 bytes of version 1, 100 for the 400 bytes of
    // version 2.
    if (u32(package[0]) * 4 != package_size) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC firmware has wrong package header length (%u bytes)\n",
                      package_size);
        return false;
    }
    u32 entries = dmc_le32(package + package_count_at);
    if (!entries) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC firmware has no package entries\n");
        return false;
    }
    // Too many entries are cut to the maximum rather than refused. That maximum keeps the scan
    // within package_size, which is already known to fit in the file.
    if (entries > max_entries) {
        WARN(true, "WARN_ON(package_header->num_entries > max_entries)\n");
        entries = max_entries;
    }
    for (u32 e = 0; e < entries; e++) {
        const u8* entry = package + package_header_size + package_entry_size * e;
        // Version 1 entries carry no DMC id, so all of them describe the main DMC.
        u32 id = package_ver == 2 ? entry[1] : 0;
        if (id >= DMC_FW_MAX) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Unsupported firmware id: %u\n", id);
            continue;
        }
        dmc_fw_info* info = &dmc->dmc_info[id];
        // The first matching entry of a DMC wins. If ** stands before B0 in the file, a B0 device
        // takes the ** entry, so the order within the file matters.
        if (info->present)
            continue;
        if (dmc_entry_matches(t, static_cast<char>(entry[2]), static_cast<char>(entry[3]))) {
            info->present = true;
            info->dmc_offset = dmc_le32(entry + 4);
        }
    }

    if (!dmc->dmc_info[DMC_FW_MAIN].present) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DMC firmware has no entry for stepping %c%c\n", t->step,
                      t->substep);
        return false;
    }
    for (int id = 0; id < DMC_FW_MAX; id++)
        if (dmc->dmc_info[id].present)
            dmc_parse_header(dev, t, data, size, package_size, id, &dmc->dmc_info[id]);
    return dmc->dmc_info[DMC_FW_MAIN].payload != nullptr;
}

// The main DMC's payload pointer doubles as the mark that firmware was loaded. The load work sets
// it, so code that runs beside that work must flush it before relying on the answer.
bool intel_dmc_has_payload(const vyra_device* dev) { return dev->dmc.dmc_info[DMC_FW_MAIN].payload != nullptr; }

// There is one slot for the reference, so gets and puts must alternate. A second get would
// overwrite the first wakeref, which could then no longer be released; the warning reports that.
void intel_dmc_runtime_pm_get(vyra_device* dev)
{
    vyra_warn_on(dev, dev->dmc.wakeref, "drm_WARN_ON(dev_priv->dmc.wakeref)");
    dev->dmc.wakeref = intel_display_power_acquire(dev, power_domain::INIT);
}

void intel_dmc_runtime_pm_put(vyra_device* dev)
{
    intel_wakeref_t wakeref = dev->dmc.wakeref;
    dev->dmc.wakeref = 0;
    intel_display_power_release(dev, power_domain::INIT, wakeref);
}

// Needs a parsed main payload and an awake device. DMCs without a program or settings have zero
// counts, so the loops pass over them.
void intel_dmc_load_program(vyra_device* dev)
{
    intel_dmc* dmc = &dev->dmc;
    if (!INTEL_INFO(dev)->display.has_dmc) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* No DMC support available for this platform\n");
        return;
    }
    if (!intel_dmc_has_payload(dev)) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Tried to program CSR with empty payload\n");
        return;
    }
    intel_rpm_assert_access(&dev->runtime_pm);

    // The program: plain stores, no lock and no forcewake.
    for (const dmc_fw_info& info : dmc->dmc_info)
        for (u32 i = 0; i < info.fw_size; i++)
            intel_uncore_write_fw(&dev->uncore, DMC_PROGRAM(info.start_mmio_addr, i), info.payload[i]);
    // Runs after all programs are in place, because these settings can start a program.
    for (const dmc_fw_info& info : dmc->dmc_info)
        for (u32 i = 0; i < info.mmio_count; i++)
            intel_de_write(dev, DMC_MMIO(info.mmio_addr[i]), info.mmio_data[i]);

    dmc->current_dc_state = 0;

    u32 mask = IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE)
                   ? DC_STATE_DEBUG_MASK_CORES | DC_STATE_DEBUG_MASK_MEMORY_UP
                   : DC_STATE_DEBUG_MASK_MEMORY_UP;
    u32 val = intel_de_read(dev, DC_STATE_DEBUG);
    // Writes only when a wanted bit is missing; the posting read then makes sure the write has
    // reached the device before the function returns.
    if ((val & mask) != mask) {
        intel_de_write(dev, DC_STATE_DEBUG, val | mask);
        intel_de_posting_read(dev, DC_STATE_DEBUG);
    }
}

// Holds the INIT reference taken by intel_dmc_init until the program is in the hardware, then
// drops it. On a failed request or a refused file the reference is kept, which is what keeps DC
// states off without firmware.
void intel_dmc_load_work(work_item* work)
{
    intel_dmc* dmc = dmc_of(work);
    vyra_device* dev = dmc_device(dmc);
    const zuv_firmware* fw = nullptr;
    int err = zuv_firmware_request(&fw, dmc->fw_path, &dev->pdev->dev);
    const char* step = intel_step_label(RUNTIME_INFO(dev)->step.display_step);

    if (!err && fw) {
        dmc_parse_target t = {
            .display_ver = DISPLAY_VER(dev),
            .required_version = dmc->required_version,
            .max_fw_size = dmc->max_fw_size,
            .step = step[0],
            .substep = step[1],
        };
        // The return value is not needed, since the payload test below covers a failed request and
        // a refused file alike.
        intel_dmc_parse(dev, &t, fw->data, fw->size, dmc);
    }

    if (intel_dmc_has_payload(dev)) {
        intel_dmc_load_program(dev);
        intel_dmc_runtime_pm_put(dev);
        dev_print_info(&dev->pdev->dev, "[drm] Finished loading DMC firmware %s (v%u.%u)\n", dmc->fw_path,
                       DMC_VERSION_MAJOR(dmc->version), DMC_VERSION_MINOR(dmc->version));
    } else {
        dev_print_notice(&dev->pdev->dev,
                         "[drm] Failed to load DMC firmware %s. Disabling runtime power management.\n",
                         dmc->fw_path);
        dev_print_notice(&dev->pdev->dev, "[drm] DMC firmware homepage: %s\n", dmc_homepage);
    }
    // The file can go at this point because the parser copied each program into its own
    // allocation.
    zuv_firmware_release(fw);
}

void intel_dmc_init(vyra_device* dev)
{
    intel_dmc* dmc = &dev->dmc;
    // Set up even on platforms without a DMC, ahead of the early return.
    work_item_setup(&dmc->work, intel_dmc_load_work);
    if (!INTEL_INFO(dev)->display.has_dmc)
        return;
    // Taken before the work is queued, since the work releases it on success. The early returns
    // below keep it, so a device with no firmware to load stays out of DC states.
    intel_dmc_runtime_pm_get(dev);

    dmc->fw_path = nullptr;
    for (const dmc_firmware_row& row : dmc_firmware_rows) {
        bool match = row.platform == INTEL_PLATFORM_UNINITIALIZED ? DISPLAY_VER(dev) >= row.min_display_ver
                                                                  : IS_PLATFORM(dev, row.platform);
        if (match) {
            dmc->fw_path = row.path;
            dmc->required_version = row.version;
            dmc->max_fw_size = row.max_fw_size;
            break;
        }
    }

    // The parameter overrides the table: an empty path disables loading, and another path is
    // accepted at whatever version it has. The size limit of the matching row still applies.
    if (const char* path = dev->params.dmc_firmware_path) {
        if (!path[0]) {
            dmc->fw_path = nullptr;
            dev_print_info(&dev->pdev->dev, "[drm] Disabling DMC firmware and runtime PM\n");
            return;
        }
        dmc->fw_path = path;
        dmc->required_version = 0;
    }
    if (!dmc->fw_path) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "No known DMC firmware for platform, disabling runtime PM\n");
        return;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Loading %s\n", dmc->fw_path);
    // Loading runs asynchronously, so intel_dmc_init returns before it is known whether a program
    // exists.
    queue_work_item(WORK_CPU_ANY, system_events_wq, &dmc->work);
}

// The flush comes first, because until the work has finished it is open whether the reference is
// still held. With a payload the work has already dropped it; without one it is dropped here, and
// intel_dmc_resume takes it again.
void intel_dmc_suspend(vyra_device* dev)
{
    if (!INTEL_INFO(dev)->display.has_dmc)
        return;
    flush_work(&dev->dmc.work);
    if (!intel_dmc_has_payload(dev))
        intel_dmc_runtime_pm_put(dev);
}

void intel_dmc_resume(vyra_device* dev)
{
    if (INTEL_INFO(dev)->display.has_dmc && !intel_dmc_has_payload(dev))
        intel_dmc_runtime_pm_get(dev);
}

// Uses the suspend path to wait for the work and drop a reference that is still held, so the slot
// must be empty afterwards. The payloads are freed last, when the work can no longer use them.
void intel_dmc_fini(vyra_device* dev)
{
    if (!INTEL_INFO(dev)->display.has_dmc)
        return;
    intel_dmc_suspend(dev);
    vyra_warn_on(dev, dev->dmc.wakeref, "drm_WARN_ON(dev_priv->dmc.wakeref)");
    intel_dmc_free_payloads(&dev->dmc);
}

}  // namespace vmod

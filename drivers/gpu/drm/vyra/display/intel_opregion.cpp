// The ACPI OpRegion: mapping and checking it, its VBT, SWSCI requests to the
// firmware with their time-out, the display lists and power notifications,
// and the firmware's ASLE requests.
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/firmware.h>
#include <vantu/ktime.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

#define opregion_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_DRIVER, __VA_ARGS__)
#define opregion_kms_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

// Used when the firmware states no time of its own. Any stated time is capped at
// SWSCI_MAX_SLEEP_MS.
constexpr u32 SWSCI_DEFAULT_SLEEP_MS = 50;
constexpr u32 SWSCI_MAX_SLEEP_MS = 1500;
constexpr u32 SWSCI_FIRST_WAIT_US = 10;
constexpr u32 SWSCI_LAST_DOUBLING_US = 1000;
constexpr u32 RVDA_OFFSET_MIN = 8 * 1024;
// The VBT's own size field is 16-bit: nothing larger is a VBT.
constexpr u32 VBT_MAX_SIZE = 0xffff;
constexpr u32 ACPI_MAX_OUTPUTS = ACPI_DIDL_ENTRIES + ACPI_DIDL2_ENTRIES;  // 15
constexpr u32 ACPI_VIDEO_NOTIFY_PROBE = 0x80;
constexpr u32 ACPI_CEVT_DISPLAY_SWITCH = 1u << 0;
// Display types of the display power state request.
constexpr u32 DISPLAY_TYPE_CRT = 0;
constexpr u32 DISPLAY_TYPE_EXTERNAL_FLAT_PANEL = 2;
constexpr u32 DISPLAY_TYPE_INTERNAL_FLAT_PANEL = 3;
constexpr u32 DISPLAY_POWER_OFF = 4u << 8;
// Each index takes three bits of the request from bit 16 up. Index 4 fills bits 28-30, and an
// index of 5 would run past bit 31.
constexpr u32 DISPLAY_POWER_MAX_INDEX = 4;

// The firmware may write the region at any time: every access is a real
// one, a word at once where the word is aligned.
u32 region_read32(const u8* at)
{
    if (!(reinterpret_cast<uptr>(at) & 3))
        return *reinterpret_cast<const volatile u32*>(at);
    // An unaligned word is put together from four byte reads, lowest address first. The top byte
    // is widened to u32 before the shift so that it is not shifted into the sign bit of an int.
    const volatile u8* p = at;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24;
}

// There is no byte-wise path as in region_read32, so the address must be 4-byte aligned.
void region_write32(u8* at, u32 value) { *reinterpret_cast<volatile u32*>(at) = value; }

// The halves are two separate reads with the low word at the lower address, so the result is not a
// single snapshot of the field.
u64 region_read64(const u8* at) { return region_read32(at) | static_cast<u64>(region_read32(at + 4)) << 32; }

u8 region_read8(const u8* at) { return *reinterpret_cast<const volatile u8*>(at); }

// Steps back from the embedded member to its device, so it holds only for the state that lives
// inside a vyra_device.
vyra_device* opregion_device(acpi_opregion_state* op) { return container_of(op, &vyra_device::opregion); }

// Fills the two masks that intel_opregion_swsci_request checks before it sends anything; bit n
// stands for sub-function n. It asks through that same function, so op.swsci must be set first.
void swsci_setup(vyra_device* dev)
{
    acpi_opregion_state& op = dev->opregion;
    // Bit 0 is seeded because a GBDA or SBCB request whose bit is missing is refused with -EINVAL.
    // With empty masks the queries below could not be sent either.
    op.swsci_gbda_sub_functions = 1;
    op.swsci_sbcb_sub_functions = 1;
    bool requested_callbacks = false;
    u32 tmp;
    // An answer of 0x5 is shifted to 0xa, sub-functions 1 and 3, and the mask becomes 0xb. This
    // has to come before the next GBDA query, which is checked against the widened mask.
    if (!intel_opregion_swsci_request(dev, SWSCI_GBDA_SUPPORTED_CALLS, 0, &tmp))
        op.swsci_gbda_sub_functions |= tmp << 1;  // sub-function 0 is not in the answer
    if (!intel_opregion_swsci_request(dev, SWSCI_GBDA_REQUESTED_CALLBACKS, 0, &tmp)) {
        // This answer is merged unshifted: its bits already sit at their sub-function numbers.
        op.swsci_sbcb_sub_functions |= tmp;
        requested_callbacks = true;
    }
    // An answer of 0x1001 becomes 0x10000 | 0x2 | 1 = 0x10003, which is sub-functions 0, 1 and 16.
    // Bit 11 of the answer is dropped.
    if (!intel_opregion_swsci_request(dev, SWSCI_SBCB_SUPPORTED_CALLBACKS, 0, &tmp)) {
        // Bits 0-10 are sub-functions 1-11, bits 12 on sub-functions 16 on.
        u32 supported = (tmp & ~0xfffu) << 4 | (tmp & 0x7ffu) << 1 | 1;
        // The requested list wins when the firmware gave one, and the supported list then serves
        // only to log a mismatch. Without a requested list the supported one fills the mask.
        if (requested_callbacks) {
            if ((op.swsci_sbcb_sub_functions & supported) != op.swsci_sbcb_sub_functions)
                opregion_debug(dev, "SWSCI BIOS requested (%08x) SBCB callbacks that are not supported (%08x)\n",
                               op.swsci_sbcb_sub_functions, supported);
        } else {
            op.swsci_sbcb_sub_functions |= supported;
        }
    }
    opregion_debug(dev, "SWSCI GBDA callbacks %08x, SBCB callbacks %08x\n", op.swsci_gbda_sub_functions,
                   op.swsci_sbcb_sub_functions);
}

// A VBT file named by the parameter: 0 when taken.
bool opregion_vbt_from_firmware(vyra_device* dev)
{
    acpi_opregion_state& op = dev->opregion;
    const char* name = dev->params.vbt_firmware;
    if (!name || !*name)
        return false;
    const zuv_firmware* fw = nullptr;
    int ret = zuv_firmware_request(&fw, name, &dev->pdev->dev);
    if (ret) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Requesting VBT firmware \"%s\" failed (%d)\n", name, ret);
        return false;
    }
    if (intel_bios_vbt_is_sane(fw->data, fw->size)) {
        // The copy outlives the firmware object, which is released below. It belongs to
        // op.vbt_firmware until intel_opregion_teardown frees it.
        op.vbt_firmware = static_cast<u8*>(kmalloc_memdup(fw->data, fw->size, ALLOC_KERNEL));
        if (op.vbt_firmware) {
            opregion_kms_debug(dev, "Found valid VBT firmware \"%s\"\n", name);
            op.vbt = op.vbt_firmware;
            op.vbt_size = fw->size;
        }
    } else {
        opregion_debug(dev, "Invalid VBT firmware \"%s\"\n", name);
    }
    zuv_firmware_release(fw);
    // True when a VBT is in place. A file that fails the check, or a copy that finds no memory,
    // leaves op.vbt unset, and opregion_find_vbt goes on to the next source.
    return op.vbt != nullptr;
}

// The raw VBT behind the ASLE mailbox (OpRegion 2.0 on).
bool opregion_vbt_from_rvda(vyra_device* dev, u32 asls)
{
    acpi_opregion_state& op = dev->opregion;
    u8 major = region_read8(op.header + OPREGION_VERSION_MAJOR);
    u8 minor = region_read8(op.header + OPREGION_VERSION_MINOR);
    // The address and size fields live in the ASLE mailbox, so op.asle has to be set before the
    // VBT search starts.
    if (major < 2 || !op.asle)
        return false;
    u64 rvda = region_read64(op.asle + ASLE_RVDA);
    u32 rvds = region_read32(op.asle + ASLE_RVDS);
    if (!rvda || !rvds)
        return false;
    // From 2.1 on the address counts from the region's start.
    if (major > 2 || minor >= 1) {
        // A small offset only raises the warning; the address is still worked out and tried.
        vyra_warn_on(dev, rvda < RVDA_OFFSET_MIN, "drm_WARN_ON(rvda < (8 * 1024))");
        // With the region at 0x7a000000 an offset of 0x2000 gives 0x7a002000. A sum that would
        // wrap is pinned to the highest value instead, so that it fails the 32-bit bound below
        // rather than coming out as a low address.
        rvda = rvda > ~0ull - asls ? ~0ull : rvda + asls;
    }
    // Bounded before anything is mapped: the firmware's size and address
    // are taken only when a VBT can be that large and the host can reach it.
    void* map = nullptr;
    if (rvds <= VBT_MAX_SIZE && rvda <= 0xffffffffull)
        map = memremap_range(static_cast<phys_addr_t>(rvda), rvds, 0);
    if (map && intel_bios_vbt_is_sane(map, rvds)) {
        opregion_kms_debug(dev, "Found valid VBT in ACPI OpRegion (RVDA)\n");
        // Kept apart from op.vbt, which may also point into the region or at a file's copy. Only
        // this pointer tells teardown that there is a second mapping to release.
        op.rvda = map;
        op.vbt = map;
        op.vbt_size = rvds;
        return true;
    }
    opregion_debug(dev, "Invalid VBT in ACPI OpRegion (RVDA)\n");
    // Nothing has recorded the mapping yet, so a rejected one has to be released here.
    if (map)
        memremap_release(map);
    return false;
}

void opregion_find_vbt(vyra_device* dev, u32 asls, u32 mailboxes)
{
    acpi_opregion_state& op = dev->opregion;
    if (opregion_vbt_from_firmware(dev) || opregion_vbt_from_rvda(dev, asls))
        return;
    // The mailbox ends where the ASLE extension begins if there is one, and otherwise at the
    // region's end. This keeps the extension's bytes from being taken as part of the VBT.
    u32 size = (mailboxes & MBOX_ASLE_EXT ? OPREGION_ASLE_EXT : OPREGION_SIZE) - OPREGION_VBT;
    const u8* vbt = op.header + OPREGION_VBT;
    if (intel_bios_vbt_is_sane(vbt, size)) {
        opregion_kms_debug(dev, "Found valid VBT in ACPI OpRegion (Mailbox #4)\n");
        // Points into the mapped region, so it needs no release of its own and is valid only while
        // op.header stays mapped.
        op.vbt = vbt;
        op.vbt_size = size;
    } else {
        opregion_debug(dev, "Invalid VBT in ACPI OpRegion (Mailbox #4)\n");
    }
}

// Display id list entries 0-7 and 8-14 live in two arrays.
void set_display_id(acpi_opregion_state& op, u32 index, u32 id)
{
    // Index 8 lands in the first word of the second array. An index of 15 or more writes nothing,
    // so callers may count past the end.
    if (index < ACPI_DIDL_ENTRIES)
        region_write32(op.acpi + ACPI_DIDL + 4 * index, id);
    else if (index < ACPI_MAX_OUTPUTS)
        region_write32(op.acpi + ACPI_DIDL2 + 4 * (index - ACPI_DIDL_ENTRIES), id);
}

// Writes the ids of all connectors, as far as they fit, to the display id list, and the first
// ACPI_CPDL_ENTRIES of them to the second list. A list that is not full is closed with a zero:
// three connectors fill entries 0-2 and entry 3 becomes 0.
void set_display_lists(vyra_device* dev)
{
    acpi_opregion_state& op = dev->opregion;
    drm_connector_iter iter;
    u32 count = 0;
    drm_connector_iter_start(&dev->drm, &iter);
    // The count goes on past the last entry so that the check below can report too many outputs.
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter))
        set_display_id(op, count++, intel_connector_acpi_device_id(connector));
    drm_connector_iter_finish(&iter);
    opregion_kms_debug(dev, "%d outputs detected\n", count);
    if (count > ACPI_MAX_OUTPUTS)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* More than %d outputs in connector list\n", ACPI_MAX_OUTPUTS);
    if (count < ACPI_MAX_OUTPUTS)
        set_display_id(op, count, 0);

    count = 0;
    drm_connector_iter_start(&dev->drm, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
        // Leaving the loop early still reaches drm_connector_iter_finish, which must pair with the
        // start.
        if (count == ACPI_CPDL_ENTRIES)
            break;
        region_write32(op.acpi + ACPI_CPDL + 4 * count++, intel_connector_acpi_device_id(connector));
    }
    drm_connector_iter_finish(&iter);
    if (count < ACPI_CPDL_ENTRIES)
        region_write32(op.acpi + ACPI_CPDL + 4 * count, 0);
}

// A backlight request on a 0-255 scale: 0, or the failure bit.
u32 asle_set_backlight(vyra_device* dev, u32 bclp)
{
    acpi_opregion_state& op = dev->opregion;
    opregion_debug(dev, "bclp = 0x%08x\n", bclp);
    if (!(bclp & ASLE_BCLP_VALID))
        return ASLC_BACKLIGHT_FAILED;
    bclp &= ASLE_BCLP_MSK;
    // The field can hold more than the scale allows, so larger values are refused and not clamped.
    if (bclp > 255)
        return ASLC_BACKLIGHT_FAILED;

    // Guards connector->state, which the loop below reads for each connector.
    drm_kms_lock* lock = &dev->drm.mode_config.connection_mutex;
    // Without a context the lock is a plain mutex: it is always taken.
    (void)drm_modeset_take_lock(lock, nullptr);
    opregion_kms_debug(dev, "updating opregion backlight %d/255\n", bclp);
    drm_connector_iter iter;
    drm_connector_iter_start(&dev->drm, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter))
        intel_backlight_set_from_firmware(connector->state, bclp, 255);
    drm_connector_iter_finish(&iter);
    // Reports the level back as a percentage, rounded up: 128 gives (12800 + 254) / 255 = 51, 1
    // gives 1 and 255 gives exactly 100.
    region_write32(op.asle + ASLE_CBLV, (bclp * 100 + 254) / 255 | ASLE_CBLV_VALID);
    drm_modeset_release_lock(lock);
    return 0;
}

u32 asle_button_array(vyra_device* dev, u32 iuer)
{
    struct button {
        u32 bit;
        const char* text;
    };
    constexpr button buttons[] = {
        {ASLE_IUER_ROTATION_LOCK_BTN, "Button array event is not supported (rotation lock)\n"},
        {ASLE_IUER_VOLUME_DOWN_BTN, "Button array event is not supported (volume down)\n"},
        {ASLE_IUER_VOLUME_UP_BTN, "Button array event is not supported (volume up)\n"},
        {ASLE_IUER_WINDOWS_BTN, "Button array event is not supported (windows)\n"},
        {ASLE_IUER_POWER_BTN, "Button array event is not supported (power)\n"},
    };
    // The bits are tested one by one, so a word with two buttons set logs two messages. The answer
    // is the failure bit whatever was pressed.
    for (const button& b : buttons)
        if (iuer & b.bit)
            opregion_debug(dev, "%s", b.text);
    if (!iuer)
        opregion_debug(dev, "Button array event is not supported (nothing)\n");
    return ASLC_BUTTON_ARRAY_FAILED;
}

// Serves one ASLC word: it reads the request once, handles each request bit in turn and gathers
// the failure bits. Only the backlight request can succeed; the others are logged and answered as
// failed.
void intel_opregion_asle_worker(work_item* work)
{
    acpi_opregion_state* op = container_of(work, &acpi_opregion_state::asle_work);
    vyra_device* dev = opregion_device(op);
    if (!op->asle)
        return;
    u32 request = region_read32(op->asle + ASLE_ASLC);
    // With no request bit set the word is left as it is, and no answer is written.
    if (!(request & ASLC_REQ_MSK)) {
        opregion_debug(dev, "No request on ASLC interrupt 0x%08x\n", request);
        return;
    }
    u32 failed = 0;
    if (request & ASLC_SET_ALS_ILLUM) {
        opregion_debug(dev, "Illum is not supported\n");
        failed |= ASLC_ALS_ILLUM_FAILED;
    }
    if (request & ASLC_SET_BACKLIGHT)
        failed |= asle_set_backlight(dev, region_read32(op->asle + ASLE_BCLP));
    if (request & ASLC_SET_PFIT) {
        opregion_debug(dev, "Pfit is not supported\n");
        failed |= ASLC_PFIT_FAILED;
    }
    if (request & ASLC_SET_PWM_FREQ) {
        opregion_debug(dev, "PWM freq is not supported\n");
        failed |= ASLC_PWM_FREQ_FAILED;
    }
    if (request & ASLC_SUPPORTED_ROTATION_ANGLES) {
        opregion_debug(dev, "SROT is not supported\n");
        failed |= ASLC_ROTATION_ANGLES_FAILED;
    }
    if (request & ASLC_BUTTON_ARRAY)
        failed |= asle_button_array(dev, region_read32(op->asle + ASLE_IUER));
    if (request & ASLC_CONVERTIBLE_INDICATOR) {
        bool clamshell = region_read32(op->asle + ASLE_IUER) & ASLE_IUER_CONVERTIBLE;
        opregion_debug(dev, "Convertible is not supported (%s)\n", clamshell ? "clamshell" : "slate");
        failed |= ASLC_CONVERTIBLE_FAILED;
    }
    if (request & ASLC_DOCKING_INDICATOR) {
        bool docked = region_read32(op->asle + ASLE_IUER) & ASLE_IUER_DOCKING;
        opregion_debug(dev, "Docking is not supported (%s)\n", docked ? "docked" : "undocked");
        failed |= ASLC_DOCKING_FAILED;
    }
    if (request & ASLC_ISCT_STATE_CHANGE) {
        opregion_debug(dev, "ISCT is not supported\n");
        failed |= ASLC_ISCT_STATE_FAILED;
    }
    // Replaces the whole request word, so the request bits go away and only the failures remain.
    // It comes last because it is the answer to everything handled above; zero means that nothing
    // failed.
    region_write32(op->asle + ASLE_ASLC, failed);
}

}  // namespace

// Maps the region, records which mailboxes it offers and looks for the VBT. A mailbox that is
// absent keeps its null pointer, which the other functions test before use. Nothing is announced
// as ready here; that is left to intel_opregion_activate.
int intel_opregion_map_and_parse(vyra_device* dev)
{
    acpi_opregion_state& op = dev->opregion;
    // Starts at 0 so that a config read that leaves it untouched is treated as no region.
    u32 asls = 0;
    (void)pci_cfg_read_u32(dev->pdev, PCI_ASLS, &asls);
    opregion_debug(dev, "graphic opregion physical addr: 0x%x\n", asls);
    if (!asls) {
        opregion_debug(dev, "ACPI OpRegion not supported!\n");
        return -ENOTSUPP;
    }
    // Set up before op.asle can become non-null, since intel_opregion_asle_irq queues this work as
    // soon as it sees that pointer.
    work_item_setup(&op.asle_work, intel_opregion_asle_worker);

    u8* base = static_cast<u8*>(memremap_range(asls, OPREGION_SIZE, 0));
    if (!base)
        return -ENOMEM;
    if (memcmp(base + OPREGION_SIGNATURE, OPREGION_SIGNATURE_TEXT, OPREGION_SIGNATURE_LEN)) {
        opregion_debug(dev, "opregion signature mismatch\n");
        // op.header is not set yet, so teardown would not find this mapping.
        memremap_release(base);
        return -EINVAL;
    }
    // From here on the region counts as present: start, activate, suspend and teardown take a null
    // header as nothing to do.
    op.header = base;
    opregion_debug(dev, "ACPI OpRegion version %u.%u.%u\n", region_read8(base + OPREGION_VERSION_MAJOR),
                   region_read8(base + OPREGION_VERSION_MINOR), region_read8(base + OPREGION_VERSION_REVISION));

    u32 mailboxes = region_read32(base + OPREGION_MBOX);
    if (mailboxes & MBOX_ACPI) {
        opregion_debug(dev, "Public ACPI methods supported\n");
        op.acpi = base + OPREGION_ACPI;
        // The driver, not the firmware, handles hot-plug.
        region_write32(op.acpi + ACPI_CHPD, 1);
    }
    if (mailboxes & MBOX_SWSCI) {
        opregion_debug(dev, "SWSCI supported\n");
        // Must come before swsci_setup, whose requests would otherwise end in -ENODEV.
        op.swsci = base + OPREGION_SWSCI;
        swsci_setup(dev);
    }
    if (mailboxes & MBOX_ASLE) {
        opregion_debug(dev, "ASLE supported\n");
        op.asle = base + OPREGION_ASLE;
        // The driver is not ready for ASLE requests until intel_opregion_activate writes 1 here.
        region_write32(op.asle + ASLE_ARDY, 0);
    }
    if (mailboxes & MBOX_ASLE_EXT)
        opregion_debug(dev, "ASLE extension supported\n");
    // Runs after the mailboxes are recorded because the RVDA lookup needs op.asle. Finding no VBT
    // does not fail the mapping.
    opregion_find_vbt(dev, asls, mailboxes);
    return 0;
}

// Sends one request and waits for its end. The parameter and command go into the mailbox, a PCI
// config write raises the event, and the firmware clears the indicator bit when done. The same
// parameter word then holds the answer. On any error parm_out is left unwritten.
int intel_opregion_swsci_request(vyra_device* dev, u32 function, u32 parm, u32* parm_out)
{
    acpi_opregion_state& op = dev->opregion;
    if (!op.swsci)
        return -ENODEV;
    u32 main = (function & SWSCI_SCIC_MAIN_FUNCTION_MASK) >> SWSCI_SCIC_MAIN_FUNCTION_SHIFT;
    u32 sub = (function & SWSCI_SCIC_SUB_FUNCTION_MASK) >> SWSCI_SCIC_SUB_FUNCTION_SHIFT;
    // The bound on sub comes first because shifting a 32-bit mask by 32 or more is undefined.
    auto offered = [sub](u32 mask) { return sub < 32 && (mask >> sub & 1); };
    if (main == SWSCI_SBCB && !offered(op.swsci_sbcb_sub_functions))
        return -EINVAL;
    if (main == SWSCI_GBDA && !offered(op.swsci_gbda_sub_functions))
        return -EINVAL;

    u32 sleep_ms = region_read32(op.swsci + SWSCI_DSLP);
    // Zero means no stated time and becomes 50 ms; 2000 ms is cut to 1500 ms. The message about it
    // is printed once, not on every request.
    if (!sleep_ms) {
        sleep_ms = SWSCI_DEFAULT_SLEEP_MS;
    } else if (sleep_ms > SWSCI_MAX_SLEEP_MS) {
        static bool warned;
        if (!warned) {
            warned = true;
            dev_print_info(&dev->pdev->dev, "[drm] ACPI BIOS requests an excessive sleep of %u ms, using %u ms instead\n",
                           sleep_ms, SWSCI_MAX_SLEEP_MS);
        }
        sleep_ms = SWSCI_MAX_SLEEP_MS;
    }

    u8* scic = op.swsci + SWSCI_SCIC;
    // A set indicator means the mailbox is still in use, and writing the parameter now would
    // disturb that request. One that timed out leaves the bit set as well, so later calls get
    // -EBUSY until the firmware clears it.
    if (region_read32(scic) & SWSCI_SCIC_INDICATOR) {
        opregion_debug(dev, "SWSCI request already in progress\n");
        return -EBUSY;
    }
    // The parameter goes in before the command, and both before the event is raised, so that the
    // firmware finds a complete request.
    region_write32(op.swsci + SWSCI_PARM, parm);
    region_write32(scic, function | SWSCI_SCIC_INDICATOR);

    // The event must be an SCI and not already raised before it is raised.
    u16 swsci = 0;
    (void)pci_cfg_read_u16(dev->pdev, PCI_SWSCI, &swsci);
    if (!(swsci & SWSCI_SCISEL) || (swsci & SWSCI_GSSCIE)) {
        swsci = static_cast<u16>((swsci | SWSCI_SCISEL) & ~SWSCI_GSSCIE);
        (void)pci_cfg_write_u16(dev->pdev, PCI_SWSCI, swsci);
    }
    (void)pci_cfg_write_u16(dev->pdev, PCI_SWSCI, static_cast<u16>(swsci | SWSCI_GSSCIE));

    u64 deadline = zuv_clock_raw_ns() + static_cast<u64>(sleep_ms) * NSEC_PER_MSEC;
    u32 wait_us = SWSCI_FIRST_WAIT_US;
    u32 command;
    for (;;) {
        // The clock is read before the command word. If this thread was held up past the deadline,
        // the word is still read once more, and a request that finished meanwhile is not reported
        // as timed out.
        bool expired = zuv_clock_raw_ns() > deadline;
        command = region_read32(scic);
        if (!(command & SWSCI_SCIC_INDICATOR))
            break;
        if (expired) {
            opregion_debug(dev, "SWSCI request timed out\n");
            return -ETIMEDOUT;
        }
        zuv_delay_us(wait_us, wait_us * 2);
        // The waits run 10, 20, 40 and so on to 640 and 1280 us, then stay at 1280. Quick answers
        // are caught early and slow ones do not keep the processor busy.
        if (wait_us < SWSCI_LAST_DOUBLING_US)
            wait_us *= 2;
    }

    // Taken from the last word read, the one that had the indicator clear.
    u32 exit_status = (command & SWSCI_SCIC_EXIT_STATUS_MASK) >> SWSCI_SCIC_EXIT_STATUS_SHIFT;
    if (exit_status != SWSCI_SCIC_EXIT_STATUS_SUCCESS) {
        opregion_debug(dev, "SWSCI request error %u\n", exit_status);
        return -EIO;
    }
    if (parm_out)
        *parm_out = region_read32(op.swsci + SWSCI_PARM);
    return 0;
}

int intel_opregion_swsci_adapter_state(vyra_device* dev, u32 pci_state)
{
    // D3hot and D3cold are one state to the firmware.
    constexpr u32 parm_of_state[] = {0, 1, 2, 4, 4};
    // The table is indexed by the PCI state: 3 and 4 both send 4, and 5 or more is refused before
    // the lookup.
    if (pci_state >= array_count(parm_of_state))
        return -EINVAL;
    return intel_opregion_swsci_request(dev, SWSCI_SBCB_ADAPTER_POWER_STATE, parm_of_state[pci_state], nullptr);
}

int intel_opregion_adapter_power_notify(vyra_device* dev, u32 pci_state)
{
    // Without DDI nothing is sent, and the caller sees success.
    if (!INTEL_INFO(dev)->display.has_ddi)
        return 0;
    return intel_opregion_swsci_adapter_state(dev, pci_state);
}

int intel_opregion_encoder_power_notify(const drm_kms_encoder* encoder, intel_output_type type, port port,
                                        bool enable)
{
    vyra_device* dev = to_vyra_device(encoder->dev);
    if (!INTEL_INFO(dev)->display.has_ddi)
        return 0;
    // DSI outputs are reported as port A whatever port was passed in.
    if (type == INTEL_OUTPUT_DSI)
        port = PORT_A;
    u32 index = 0, parm = 0;
    if (port < PORT_A || port >= VYRA_MAX_PORTS) {
        // An index this high is certain to fail the bounds check below, so unknown ports share its
        // error path.
        index = ~0u;
    } else if (port != PORT_E) {
        // PORT_E skips this and keeps index 0 with no port bit. Other ports use their value plus
        // one, so port value 1 gives bit 0x2 and index 2.
        parm = 1u << port;
        index = static_cast<u32>(port) + 1;
    }
    if (index > DISPLAY_POWER_MAX_INDEX) {
        opregion_kms_debug(dev, "[ENCODER:%d:%s] port %c (index %u) out of bounds for display power state notification\n",
                           encoder->base.id, encoder->name, port_name(port), index);
        return -EINVAL;
    }
    if (!enable)
        parm |= DISPLAY_POWER_OFF;

    u32 display_type;
    switch (type) {
    case INTEL_OUTPUT_ANALOG:
        display_type = DISPLAY_TYPE_CRT;
        break;
    case INTEL_OUTPUT_HDMI:
    case INTEL_OUTPUT_DP:
    case INTEL_OUTPUT_DDI:
    case INTEL_OUTPUT_DP_MST:
        display_type = DISPLAY_TYPE_EXTERNAL_FLAT_PANEL;
        break;
    case INTEL_OUTPUT_EDP:
    case INTEL_OUTPUT_DSI:
        display_type = DISPLAY_TYPE_INTERNAL_FLAT_PANEL;
        break;
    default: {
        static bool warned;
        if (!warned) {
            warned = true;
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "unsupported intel_encoder type %d\n", type);
        }
        return -EINVAL;
    }
    }
    // For an HDMI encoder on port value 1 the type 2 is shifted by 16 + 2 * 3 = 22. The request is
    // 0x800002 when enabling and 0x800402 when disabling.
    parm |= display_type << (16 + index * 3);
    return intel_opregion_swsci_request(dev, SWSCI_SBCB_DISPLAY_POWER_STATE, parm, nullptr);
}

// No path returns a panel type. A failed request passes its error on, a value above 16 gives
// -EINVAL, and the rest ends in -ENODEV, so the caller has to take the type from elsewhere.
int intel_opregion_query_panel_type(vyra_device* dev)
{
    constexpr u32 max_panel_type = 16;
    u32 panel_details;
    int ret = intel_opregion_swsci_request(dev, SWSCI_GBDA_PANEL_DETAILS, 0, &panel_details);
    if (ret)
        return ret;
    // The type is in bits 8-15 and counts from one: 0x300 reads as 3 and is logged as panel type
    // 2, while 0 means none is given.
    u32 type = panel_details >> 8 & 0xff;
    if (type > max_panel_type) {
        opregion_kms_debug(dev, "Invalid OpRegion panel type 0x%x\n", type);
        return -EINVAL;
    }
    if (!type) {
        opregion_kms_debug(dev, "No panel type in OpRegion\n");
        return -ENODEV;
    }
    // Firmware of some machines gives a wrong type here: the VBT's is used.
    opregion_kms_debug(dev, "Ignoring OpRegion panel type (%d)\n", type - 1);
    return -ENODEV;
}

// Only queues the work, because serving a backlight request takes a mutex and may sleep.
void intel_opregion_asle_irq(vyra_device* dev)
{
    if (dev->opregion.asle)
        queue_work_item(WORK_CPU_ANY, system_events_wq, &dev->opregion.asle_work);
}

int intel_opregion_acpi_video_notify(acpi_notifier* nb, u32, void* data)
{
    const auto* event = static_cast<const acpi_bus_event*>(data);
    // Events of other device classes are passed over without touching the region.
    if (!event || !event->device_class || strcmp(event->device_class, "video"))
        return NOTIFY_DONE;
    acpi_opregion_state* op = container_of(nb, &acpi_opregion_state::acpi_notify);
    if (!op->acpi)
        return NOTIFY_DONE;
    region_write32(op->acpi + ACPI_CSTS, 0);
    // A probe event without the display switch bit in CEVT is answered with NOTIFY_BAD. Other
    // video events get NOTIFY_OK whatever that bit says.
    if (event->type == ACPI_VIDEO_NOTIFY_PROBE && !(region_read32(op->acpi + ACPI_CEVT) & ACPI_CEVT_DISPLAY_SWITCH))
        return NOTIFY_BAD;
    return NOTIFY_OK;
}

// Tells the firmware that the driver is ready, undoing what intel_opregion_on_suspend cleared.
void intel_opregion_activate(vyra_device* dev)
{
    acpi_opregion_state& op = dev->opregion;
    if (!op.header)
        return;
    if (op.acpi) {
        // The lists are written before DRDY is set, so that they are complete once the firmware
        // sees the driver as ready.
        set_display_lists(dev);
        region_write32(op.acpi + ACPI_CSTS, 0);
        region_write32(op.acpi + ACPI_DRDY, 1);
    }
    if (op.asle) {
        // The supported feature is stated before ARDY invites requests for it.
        region_write32(op.asle + ASLE_TCHE, ASLE_TCHE_BLC_EN);
        region_write32(op.asle + ASLE_ARDY, 1);
    }
    (void)intel_opregion_adapter_power_notify(dev, pci_d0);
}

void intel_opregion_start(vyra_device* dev)
{
    acpi_opregion_state& op = dev->opregion;
    if (!op.header)
        return;
    if (op.acpi) {
        // Set before registering, since the notifier may be called as soon as it is on the list.
        op.acpi_notify.call = intel_opregion_acpi_video_notify;
        (void)acpi_notifier_register_stub(&op.acpi_notify);
        op.acpi_notifier_registered = true;
    }
    intel_opregion_activate(dev);
}

// Sends the new power state first, then takes back both ready flags.
void intel_opregion_on_suspend(vyra_device* dev, u32 pci_state)
{
    acpi_opregion_state& op = dev->opregion;
    if (!op.header)
        return;
    (void)intel_opregion_adapter_power_notify(dev, pci_state);
    if (op.asle)
        region_write32(op.asle + ASLE_ARDY, 0);
    // Comes after ARDY is cleared and waits for a worker that is already running. Teardown relies
    // on this, as the worker uses the mapping that is released next.
    cancel_work_sync(&op.asle_work);
    if (op.acpi)
        region_write32(op.acpi + ACPI_DRDY, 0);
}

void intel_opregion_teardown(vyra_device* dev)
{
    constexpr u32 pci_d1 = 1;
    acpi_opregion_state& op = dev->opregion;
    // Has to run while the mailbox pointers are still valid, since it writes to the region. It
    // returns at once if nothing was mapped.
    intel_opregion_on_suspend(dev, pci_d1);
    if (!op.header)
        return;
    // The callback writes to the ACPI mailbox, so it is taken off the list before the region is
    // unmapped.
    if (op.acpi_notifier_registered) {
        (void)acpi_notifier_unregister_stub(&op.acpi_notify);
        op.acpi_notifier_registered = false;
    }
    // The acpi, swsci and asle pointers lie inside this mapping and go with it. op.vbt is not
    // released by itself because it points into the region, the RVDA mapping or the file's copy.
    memremap_release(op.header);
    if (op.rvda)
        memremap_release(op.rvda);
    kfree(op.vbt_firmware);
    // With the pointers cleared, a second teardown or a late call finds no region and returns
    // early.
    op.header = nullptr;
    op.acpi = nullptr;
    op.swsci = nullptr;
    op.asle = nullptr;
    op.rvda = nullptr;
    op.vbt_firmware = nullptr;
    op.vbt = nullptr;
    op.vbt_size = 0;
}

#undef opregion_debug
#undef opregion_kms_debug

}  // namespace vmod

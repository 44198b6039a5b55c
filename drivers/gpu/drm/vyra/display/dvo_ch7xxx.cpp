// The Chrontel ch7xxx family of DVI transmitters.
#include "drivers/gpu/drm/vyra/display/intel_dvo_dev.h"

#include <drm/drm_print.h>

namespace vmod {

namespace {

// Drives a DVI transmitter over I2C: identifies it by its vendor and device IDs, senses a
// receiver, and sets the clock, sync and power registers. The init hook must succeed first, since
// it allocates the record in which the register access looks up the quiet flag. Detect, power and
// the state check share the power register, so detect restores what it found there. Failed writes
// are ignored, while a failed read makes detect report disconnected and the state check report
// off.
struct ch7xxx_priv {
    // True while init probes, as a missing chip is then no error worth a message.
    bool quiet;
};

constexpr u8 ch7xxx_connection = 0x20;
constexpr u8 ch7xxx_connection_attached = 1u << 5;
constexpr u8 ch7xxx_idf = 0x1f;  // input data format: sync polarities
constexpr u8 ch7xxx_idf_hsp = 1u << 3;
constexpr u8 ch7xxx_idf_vsp = 1u << 4;
constexpr u8 ch7xxx_pm = 0x49;
constexpr u8 ch7xxx_pm_fpd = 0x01;     // full power down
constexpr u8 ch7xxx_pm_dvil_dvip = 0xc0;  // the DVI outputs up
constexpr u8 ch7xxx_vid = 0x4a;
constexpr u8 ch7xxx_did = 0x4b;
constexpr int ch7xxx_max_khz = 165000;
constexpr int ch7xxx_low_clock_khz = 65000;

struct ch7xxx_id {
    u8 vid;
    const char* name;
};
constexpr ch7xxx_id ch7xxx_ids[] = {
    {0x83, "CH7011"}, {0x05, "CH7010B"}, {0x84, "CH7009A"}, {0x85, "CH7009B"}, {0x95, "CH7301"},
};
// Either value is accepted with any vendor ID in the table above.
constexpr u8 ch7xxx_dids[] = {0x17, 0x16};

// Both formats take the register, the adapter's name and the address, in the order dvo_byte_read
// and dvo_byte_write pass them.
constexpr dvo_reg_texts ch7xxx_texts = {"Unable to read register 0x%02x from %s:%02x.\n",
                                        "Unable to write register 0x%02x to %s:%d.\n"};

bool ch7xxx_quiet(dvo_chip_entry* dvo) { return static_cast<ch7xxx_priv*>(dvo->chip_priv)->quiet; }
bool ch7xxx_read(dvo_chip_entry* dvo, u8 reg, u8* val) { return dvo_byte_read(dvo, reg, val, ch7xxx_quiet(dvo), &ch7xxx_texts); }
bool ch7xxx_write(dvo_chip_entry* dvo, u8 reg, u8 val) { return dvo_byte_write(dvo, reg, val, ch7xxx_quiet(dvo), &ch7xxx_texts); }

const char* ch7xxx_name(u8 vid)
{
    for (const ch7xxx_id& id : ch7xxx_ids)
        if (id.vid == vid)
            return id.name;
    return nullptr;
}

bool ch7xxx_did_known(u8 did)
{
    for (u8 d : ch7xxx_dids)
        if (d == did)
            return true;
    return false;
}

bool ch7xxx_init(dvo_chip_entry* dvo, i2c_bus_adapter* adapter)
{
    if (!dvo_priv_alloc(dvo, adapter, sizeof(ch7xxx_priv)))
        return false;
    auto* priv = static_cast<ch7xxx_priv*>(dvo->chip_priv);
    // The record comes zeroed, so quiet must be set before the first read.
    priv->quiet = true;
    u8 vid, did;
    // Declared without a value because a goto may not jump over an initialisation.
    const char* name;
    if (!ch7xxx_read(dvo, ch7xxx_vid, &vid))
        goto out;
    name = ch7xxx_name(vid);
    if (!name) {
        drm_debug_print(DRM_DBG_CAT_KMS, "ch7xxx not detected; got VID 0x%02x from %s slave %d.\n", vid,
                        dvo_adapter_name(dvo), dvo->i2c_addr);
        goto out;
    }
    if (!ch7xxx_read(dvo, ch7xxx_did, &did))
        goto out;
    if (!ch7xxx_did_known(did)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "ch7xxx not detected; got DID 0x%02x from %s slave %d.\n", did,
                        dvo_adapter_name(dvo), dvo->i2c_addr);
        goto out;
    }
    // Both IDs match, so failed transfers are worth a message from here on.
    priv->quiet = false;
    drm_debug_print(DRM_DBG_CAT_KMS, "Detected %s chipset, vendor/device ID 0x%02x/0x%02x\n", name, vid, did);
    return true;
out:
    dvo_priv_free(dvo);
    return false;
}

// The receiver sense works only with the outputs powered: power them for
// the read, then put the power register back. A failed read finds nothing.
drm_connector_status ch7xxx_detect(dvo_chip_entry* dvo)
{
    u8 pm, cdet;
    if (!ch7xxx_read(dvo, ch7xxx_pm, &pm))
        return connector_status_disconnected;
    (void)ch7xxx_write(dvo, ch7xxx_pm, static_cast<u8>((pm & ~ch7xxx_pm_fpd) | ch7xxx_pm_dvil_dvip));
    // The result is kept for later, so the power register is put back even when this read fails.
    // With 0x01 found there, 0xc0 is written for the read and 0x01 afterwards.
    bool read = ch7xxx_read(dvo, ch7xxx_connection, &cdet);
    (void)ch7xxx_write(dvo, ch7xxx_pm, pm);
    return read && (cdet & ch7xxx_connection_attached) ? connector_status_connected : connector_status_disconnected;
}

drm_mode_status ch7xxx_mode_check(dvo_chip_entry*, const drm_kms_mode* mode)
{
    return mode->clock > ch7xxx_max_khz ? MODE_CLOCK_HIGH : MODE_OK;
}

void ch7xxx_mode_set(dvo_chip_entry* dvo, const drm_kms_mode* mode, const drm_kms_mode*)
{
    bool low = mode->clock <= ch7xxx_low_clock_khz;
    // PLL and test settings by the clock's range.
    const struct {
        u8 reg, low, high;
    } pll[] = {{0x31, 0x00, 0x00}, {0x32, 0x23, 0x2d}, {0x33, 0x08, 0x06}, {0x34, 0x16, 0x26},
               {0x35, 0x30, 0x30}, {0x36, 0x60, 0xa0}, {0x37, 0x00, 0x00}};
    // 65000 kHz still counts as low: register 0x33 then gets 0x08, and 0x06 for a faster clock.
    for (const auto& r : pll)
        (void)ch7xxx_write(dvo, r.reg, low ? r.low : r.high);
    u8 idf;
    // A failed read leaves the sync polarities as they are.
    if (!ch7xxx_read(dvo, ch7xxx_idf, &idf))
        return;
    // Both bits are cleared first, so a polarity the mode doesn't name as positive becomes
    // negative: 0x18 with only PHSYNC set becomes 0x08.
    idf &= static_cast<u8>(~(ch7xxx_idf_hsp | ch7xxx_idf_vsp));
    if (mode->flags & DRM_MODE_FLAG_PHSYNC)
        idf |= ch7xxx_idf_hsp;
    if (mode->flags & DRM_MODE_FLAG_PVSYNC)
        idf |= ch7xxx_idf_vsp;
    (void)ch7xxx_write(dvo, ch7xxx_idf, idf);
}

// Writes the whole register, 0xc0 for on and 0x01 for off, without keeping other bits.
void ch7xxx_power(dvo_chip_entry* dvo, bool on) { (void)ch7xxx_write(dvo, ch7xxx_pm, on ? ch7xxx_pm_dvil_dvip : ch7xxx_pm_fpd); }

bool ch7xxx_read_hw_state(dvo_chip_entry* dvo)
{
    u8 pm;
    // One of the two output bits is enough: 0x40 counts as on, 0x01 as off.
    return ch7xxx_read(dvo, ch7xxx_pm, &pm) && (pm & ch7xxx_pm_dvil_dvip);
}

void ch7xxx_dump_regs(dvo_chip_entry* dvo)
{
    // Registers 0x00 to 0x4b, 76 in all, eight to a row. A failed read prints as 00 and also logs
    // its own message, quiet being off after init.
    for (u8 r = 0; r <= ch7xxx_did; r++) {
        if (r % 8 == 0)
            drm_debug_print(DRM_DBG_CAT_KMS, "\n %02X: ", r);
        u8 v;
        (void)ch7xxx_read(dvo, r, &v);
        drm_debug_print(DRM_DBG_CAT_KMS, "%02X ", v);
    }
}

void ch7xxx_destroy(dvo_chip_entry* dvo) { dvo_priv_free(dvo); }

}  // namespace

const dvo_chip_ops ch7xxx_ops = {
    .init = ch7xxx_init,
    .create_resources = nullptr,
    .power = ch7xxx_power,
    .mode_check = ch7xxx_mode_check,
    .prepare = nullptr,
    .commit = nullptr,
    .mode_set = ch7xxx_mode_set,
    .detect = ch7xxx_detect,
    .read_hw_state = ch7xxx_read_hw_state,
    .get_modes = nullptr,
    .destroy = ch7xxx_destroy,
    .dump_regs = ch7xxx_dump_regs,
};

}  // namespace vmod

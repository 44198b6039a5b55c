// DP dual-mode adaptors: register access, type detection, the TMDS clock
// limit and output switch, and the LSPCON's mode.
#include <drm/drm_dp_dual_mode_helper.h>

#include <drm/drm_ddc_registers.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Talks to a DP dual-mode adaptor over its DDC bus, through register reads and writes at one fixed
// slave address. A caller first probes the adaptor's type and then passes that type to the TMDS
// functions, which go to the registers only from type 2 upwards and answer for lower types from
// fixed rules. The LSPCON functions take no type, so their caller must already know that it has an
// LSPCON. No state is kept between calls: results come from the registers or from the type
// argument.
constexpr const char* dual_mode_label = "drivers/gpu/drm/drm_dp_dual_mode_helper";
constexpr int type_name_warn_line = 429;

// What an HDMI adaptor answers in its ID registers.
constexpr char hdmi_adaptor_id[DP_DUAL_MODE_HDMI_ID_LEN + 1] = "DP-HDMI ADAPTOR\x04";

// Both IDs are compared as whole bytes, so an adaptor with further bits set matches neither and
// ends up as type 1 in the probe.
constexpr u8 type2_adaptor_id = DP_DUAL_MODE_TYPE_TYPE2 | DP_DUAL_MODE_REV_TYPE2;
constexpr u8 lspcon_adaptor_id = DP_DUAL_MODE_TYPE_TYPE2 | DP_DUAL_MODE_TYPE_HAS_DPCD;

// Type 1 adaptors need not go beyond 165 MHz, and need not say.
constexpr int type1_max_tmds_khz = 165000;
constexpr int tmds_clock_unit_khz = 2500;

constexpr int tmds_oen_attempts = 3;

// An unpowered LSPCON may not answer at once.
constexpr int lspcon_read_attempts = 6;
// Six attempts have five waits between them, so a silent LSPCON costs 2.5 to 5 ms on top of the
// transfers.
constexpr u32 lspcon_read_retry_min_us = 500;
constexpr u32 lspcon_read_retry_max_us = 1000;
constexpr int lspcon_mode_polls = 20;
constexpr u32 lspcon_mode_poll_ms = 10;

// The trailing 0x04 is part of the ID and is compared too. Only the string's terminating zero, for
// which the array has its extra byte, is left out.
bool is_hdmi_adaptor(const u8 (&hdmi_id)[DP_DUAL_MODE_HDMI_ID_LEN])
{
    return memcmp(hdmi_id, hdmi_adaptor_id, DP_DUAL_MODE_HDMI_ID_LEN) == 0;
}

// Type 1 adaptors implement no adaptor ID: it reads as all zeros or ones.
bool is_type1_adaptor(u8 adaptor_id) { return adaptor_id == 0x00 || adaptor_id == 0xff; }

int dual_mode_readb(i2c_bus_adapter* adapter, u8 offset, u8* value)
{
    return drm_dp_dual_mode_read_bytes(adapter, offset, value, 1);
}

int dual_mode_writeb(i2c_bus_adapter* adapter, u8 offset, u8 value)
{
    return drm_dp_dual_mode_write_bytes(adapter, offset, &value, 1);
}

// Indexed by the value of drm_dp_dual_mode_type, so the order here must follow the enum.
constexpr const char* type_names[] = {"none", "unknown", "type 1 DVI", "type 1 HDMI", "type 2 DVI", "type 2 HDMI",
                                      "lspcon"};

}  // namespace

// ---------------------------------------------------------------------------
// Register access.

// The temporary buffer starts zeroed: a failed transfer leaves zeros, not
// old heap contents, in the bytes handed back beside its error.
int drm_dp_dual_mode_read_bytes(i2c_bus_adapter* adapter, u8 offset, void* buffer, usize size)
{
    // Keeps offset + size within 16 bits. The check subtracts rather than adds, so a huge size
    // cannot wrap round and pass.
    if (size > 0xffffu - offset)
        return -EINVAL;
    // Nothing precedes the wanted bytes here, so they go straight to the caller's buffer without
    // an allocation.
    if (offset == 0)
        return ddc_register_read(adapter, DP_DUAL_MODE_SLAVE_ADDRESS, 0, buffer, size);

    // The read starts at register 0 and the leading bytes are dropped, so the result does not
    // depend on the adaptor honouring a start offset. One byte at 0x41 takes a 66-byte read, of
    // which the last byte is kept.
    usize total = offset + size;
    auto* all = static_cast<u8*>(kzalloc(total, ALLOC_KERNEL));
    if (!all)
        return -ENOMEM;
    int ret = ddc_register_read(adapter, DP_DUAL_MODE_SLAVE_ADDRESS, 0, all, total);
    // An empty read may come with a null buffer, which memcpy must not be given even for zero
    // bytes.
    if (size)
        memcpy(buffer, all + offset, size);
    kfree(all);
    return ret;
}

int drm_dp_dual_mode_write_bytes(i2c_bus_adapter* adapter, u8 offset, const void* buffer, usize size)
{
    // Unlike a read, a write goes directly to its offset: starting at 0 would overwrite the
    // registers in between.
    return ddc_register_write(adapter, DP_DUAL_MODE_SLAVE_ADDRESS, offset, buffer, size);
}

// ---------------------------------------------------------------------------
// Detection.

drm_dp_dual_mode_type drm_dp_dual_mode_probe_type(const drm_dev* dev, i2c_bus_adapter* adapter)
{
    u8 hdmi_id[DP_DUAL_MODE_HDMI_ID_LEN] = {};
    u8 adaptor_id = 0;

    int ret = drm_dp_dual_mode_read_bytes(adapter, DP_DUAL_MODE_HDMI_ID, hdmi_id, sizeof(hdmi_id));
    drm_device_debug(dev, DRM_DBG_CAT_KMS, "DP dual mode HDMI ID: %*pE (err %zd)\n",
                     ret ? 0 : static_cast<int>(sizeof(hdmi_id)), hdmi_id, static_cast<ptrdiff_t>(ret));
    // A type 1 DVI adaptor may leave I2C unanswered, but so does a port
    // without any adaptor.
    if (ret)
        return DRM_DP_DUAL_MODE_UNKNOWN;

    ret = dual_mode_readb(adapter, DP_DUAL_MODE_ADAPTOR_ID, &adaptor_id);
    drm_device_debug(dev, DRM_DBG_CAT_KMS, "DP dual mode adaptor ID: %02x (err %zd)\n", adaptor_id,
                     static_cast<ptrdiff_t>(ret));
    // If this second read fails, the adaptor still answered the first one, so it is taken for type
    // 1 and the HDMI ID alone decides between HDMI and DVI.
    if (ret == 0) {
        // An LSPCON needs both the HDMI ID and its own adaptor ID. With the adaptor ID alone it
        // falls through to the type 1 result.
        if (is_hdmi_adaptor(hdmi_id) && adaptor_id == lspcon_adaptor_id)
            return DRM_DP_DUAL_MODE_LSPCON;
        if (adaptor_id == type2_adaptor_id)
            return is_hdmi_adaptor(hdmi_id) ? DRM_DP_DUAL_MODE_TYPE2_HDMI : DRM_DP_DUAL_MODE_TYPE2_DVI;
        // Taken for type 1 all the same, but the detection may be wrong.
        if (!is_type1_adaptor(adaptor_id))
            zuv_printk(KERN_ERR "[drm] *ERROR* Unexpected DP dual mode adaptor ID %02x\n", adaptor_id);
    }
    return is_hdmi_adaptor(hdmi_id) ? DRM_DP_DUAL_MODE_TYPE1_HDMI : DRM_DP_DUAL_MODE_TYPE1_DVI;
}

const char* drm_dp_dual_mode_type_to_string(drm_dp_dual_mode_type type)
{
    // The unsigned cast turns a negative value into a large one, so a single comparison catches
    // both ends of the range.
    auto index = static_cast<unsigned>(type);
    if (index < sizeof(type_names) / sizeof(type_names[0]))
        return type_names[index];
    zuv_warn(dual_mode_label, type_name_warn_line, taint_warn, nullptr);
    return "unknown";
}

// ---------------------------------------------------------------------------
// TMDS output.

int drm_dp_dual_mode_tmds_limit(const drm_dev* dev, drm_dp_dual_mode_type type, i2c_bus_adapter* adapter)
{
    // Relies on the enum's order: none, unknown and the type 1 values come before type 2 DVI.
    // Unknown gets the type 1 limit, and 0 is kept for no adaptor.
    if (type < DRM_DP_DUAL_MODE_TYPE2_DVI)
        return type == DRM_DP_DUAL_MODE_NONE ? 0 : type1_max_tmds_khz;

    u8 max_tmds_clock;
    int ret = dual_mode_readb(adapter, DP_DUAL_MODE_MAX_TMDS_CLOCK, &max_tmds_clock);
    // A register of all zeros or all ones is taken as not filled in, so the type 1 limit is used,
    // as it is after a failed read.
    if (ret || max_tmds_clock == 0x00 || max_tmds_clock == 0xff) {
        drm_device_debug(dev, DRM_DBG_CAT_KMS, "Failed to query max TMDS clock\n");
        return type1_max_tmds_khz;
    }
    // For example, a register value of 120 gives 120 * 2500 = 300000 kHz.
    return max_tmds_clock * tmds_clock_unit_khz;
}

int drm_dp_dual_mode_tmds_enabled(const drm_dev* dev, drm_dp_dual_mode_type type, i2c_bus_adapter* adapter,
                                  bool* enabled)
{
    // Below type 2 the output switch is not consulted and the output counts as on. From type 2 on,
    // a failed read leaves *enabled untouched, so check the result first.
    if (type < DRM_DP_DUAL_MODE_TYPE2_DVI) {
        *enabled = true;
        return 0;
    }
    u8 tmds_oen;
    int ret = dual_mode_readb(adapter, DP_DUAL_MODE_TMDS_OEN, &tmds_oen);
    if (ret) {
        drm_device_debug(dev, DRM_DBG_CAT_KMS, "Failed to query state of TMDS output buffers\n");
        return ret;
    }
    *enabled = !(tmds_oen & DP_DUAL_MODE_TMDS_DISABLE);
    return 0;
}

// An LSPCON in its low-power state may drop the first write, hence the
// read-back and the further attempts.
int drm_dp_dual_mode_tmds_enable(const drm_dev* dev, drm_dp_dual_mode_type type, i2c_bus_adapter* adapter,
                                 bool enable)
{
    if (type < DRM_DP_DUAL_MODE_TYPE2_DVI)
        return 0;
    // The register holds a disable bit, hence the inversion: 0 switches the output on.
    u8 tmds_oen = enable ? 0 : DP_DUAL_MODE_TMDS_DISABLE;
    for (int attempt = 1; attempt <= tmds_oen_attempts; attempt++) {
        int ret = dual_mode_writeb(adapter, DP_DUAL_MODE_TMDS_OEN, tmds_oen);
        // Only a read-back that differs is worth another attempt. A failed transfer ends the loop
        // at once with its own error.
        if (ret) {
            drm_device_debug(dev, DRM_DBG_CAT_KMS, "Failed to %s TMDS output buffers (%d attempts)\n",
                             enable ? "enable" : "disable", attempt);
            return ret;
        }
        u8 now;
        ret = dual_mode_readb(adapter, DP_DUAL_MODE_TMDS_OEN, &now);
        if (ret) {
            drm_device_debug(dev, DRM_DBG_CAT_KMS, "I2C read failed during TMDS output buffer %s (%d attempts)\n",
                             enable ? "enabling" : "disabling", attempt);
            return ret;
        }
        // The whole byte must match, not just the disable bit.
        if (now == tmds_oen)
            return 0;
    }
    drm_device_debug(dev, DRM_DBG_CAT_KMS, "I2C write value mismatch during TMDS output buffer %s\n",
                     enable ? "enabling" : "disabling");
    return -EIO;
}

// ---------------------------------------------------------------------------
// LSPCON.

int drm_lspcon_read_mode(const drm_dev* dev, i2c_bus_adapter* adapter, drm_lspcon_mode* mode)
{
    if (!mode) {
        zuv_printk(KERN_ERR "[drm] *ERROR* NULL input\n");
        return -EINVAL;
    }
    u8 data = 0;
    int ret = 0;
    for (int attempt = 0; attempt < lspcon_read_attempts; attempt++) {
        if (attempt)
            zuv_delay_us(lspcon_read_retry_min_us, lspcon_read_retry_max_us);
        ret = dual_mode_readb(adapter, DP_DUAL_MODE_LSPCON_CURRENT_MODE, &data);
        if (!ret)
            break;
    }
    // The bus error is replaced by -EFAULT, and *mode is left as it was.
    if (ret < 0) {
        drm_device_debug(dev, DRM_DBG_CAT_KMS, "LSPCON read(0x80, 0x41) failed\n");
        return -EFAULT;
    }
    *mode = (data & DP_DUAL_MODE_LSPCON_MODE_PCON) ? DRM_LSPCON_MODE_PCON : DRM_LSPCON_MODE_LS;
    return 0;
}

// The switch takes the LSPCON a while: its mode is polled until it shows.
int drm_lspcon_change_mode(const drm_dev* dev, i2c_bus_adapter* adapter, drm_lspcon_mode mode)
{
    // Any mode other than PCON is written as 0, the value for LS.
    u8 data = mode == DRM_LSPCON_MODE_PCON ? DP_DUAL_MODE_LSPCON_MODE_PCON : 0;
    int ret = dual_mode_writeb(adapter, DP_DUAL_MODE_LSPCON_MODE_CHANGE, data);
    if (ret < 0) {
        zuv_printk(KERN_ERR "[drm] *ERROR* LSPCON mode change failed\n");
        return ret;
    }

    for (int poll = 0; poll < lspcon_mode_polls; poll++) {
        drm_lspcon_mode current;
        // This read already makes up to six attempts of its own, so its failure ends the polling
        // instead of counting as one missed poll.
        ret = drm_lspcon_read_mode(dev, adapter, &current);
        if (ret) {
            zuv_printk(KERN_ERR "[drm] *ERROR* can't confirm LSPCON mode change\n");
            return ret;
        }
        if (current == mode) {
            drm_device_debug(dev, DRM_DBG_CAT_KMS, "LSPCON mode changed to %s\n",
                             mode == DRM_LSPCON_MODE_LS ? "LS" : "PCON");
            return 0;
        }
        // With 20 polls, the LSPCON gets at least 200 ms to show the new mode before the time-out.
        msleep(lspcon_mode_poll_ms);
    }
    zuv_printk(KERN_ERR "[drm] *ERROR* LSPCON mode change timed out\n");
    return -ETIMEDOUT;
}

}  // namespace vmod

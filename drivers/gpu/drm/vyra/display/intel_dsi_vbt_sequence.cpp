// The interpreter of the VBT's MIPI sequences: DSI packets to the panel,
// delays, SoC GPIO pins, I2C writes, and the elements it cannot execute.
//
// The sequences come from firmware. Every element is checked against the
// length the VBT parser stored for its sequence before any of it is read
// or acted on: an element that would run past it stops the sequence.
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi_vbt_regs.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/i2c.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

#define seq_kms_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)
#define seq_driver_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_DRIVER, __VA_ARGS__)

// An element handler: body points after the operation byte (and, in
// version 3, the size byte), with avail bytes of the sequence behind it.
// The bytes it consumed, or -EINVAL, having done nothing, when its body
// would not fit.
using element_handler = int (*)(intel_dsi* intel_dsi, const u8* body, u32 avail);

// Send-packet flags.
constexpr u8 PKT_HIGH_SPEED = 1u << 0;
constexpr u32 PKT_CHANNEL_SHIFT = 1, PKT_CHANNEL_MASK = 0x3;
constexpr u32 PKT_PORT_SHIFT = 3, PKT_PORT_MASK = 0x3;

// GPIO value byte.
constexpr u8 GPIO_LEVEL = 1u << 0;
constexpr u32 GPIO_SOURCE_SHIFT = 1, GPIO_SOURCE_MASK = 0x3;
constexpr u8 GPIO_SOURCE_NC = 0, GPIO_SOURCE_SC = 1;

constexpr u32 SEND_PKT_HEADER = 4;  // flags, type, u16 length
constexpr u32 DELAY_BODY = 4;
constexpr u32 I2C_HEADER = 7;       // 2 unused, bus, u16 address, register, count
constexpr u32 SPI_HEADER = 6;       // the payload length in its last byte
constexpr u32 PMIC_BODY = 15;

constexpr const char* intel_dsi_vbt_sequence_names[MIPI_SEQ_MAX] = {
    nullptr,
    "MIPI_SEQ_DEASSERT_RESET",
    "MIPI_SEQ_INIT_OTP",
    "MIPI_SEQ_DISPLAY_ON",
    "MIPI_SEQ_DISPLAY_OFF",
    "MIPI_SEQ_ASSERT_RESET",
    "MIPI_SEQ_BACKLIGHT_ON",
    "MIPI_SEQ_BACKLIGHT_OFF",
    "MIPI_SEQ_TEAR_ON",
    "MIPI_SEQ_TEAR_OFF",
    "MIPI_SEQ_POWER_ON",
    "MIPI_SEQ_POWER_OFF",
};

// VALLEYVIEW's pads: their configuration is written once for the life of
// the driver.
struct vlv_gpio_pad {
    u16 base;
    bool initialised;
};
vlv_gpio_pad vlv_dsi_gpio_pads[VLV_GPIO_PAD_COUNT] = {
    {VLV_GPIO_PAD_BASE[0], false},  {VLV_GPIO_PAD_BASE[1], false},  {VLV_GPIO_PAD_BASE[2], false},
    {VLV_GPIO_PAD_BASE[3], false},  {VLV_GPIO_PAD_BASE[4], false},  {VLV_GPIO_PAD_BASE[5], false},
    {VLV_GPIO_PAD_BASE[6], false},  {VLV_GPIO_PAD_BASE[7], false},  {VLV_GPIO_PAD_BASE[8], false},
    {VLV_GPIO_PAD_BASE[9], false},  {VLV_GPIO_PAD_BASE[10], false}, {VLV_GPIO_PAD_BASE[11], false},
};

vyra_device* dsi_device(const intel_dsi* intel_dsi) { return encoder_device(&intel_dsi->base); }

bool new_layout(const vyra_device* dev) { return dev->vbt.dsi.seq_version >= 3; }

u16 get_u16(const u8* p)
{
    u16 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

u32 get_u32(const u8* p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The port a packet goes to: the only one the output drives, else the one
// its selector names where the output has it.
int packet_port(const intel_dsi* intel_dsi, u8 selector)
{
    u32 ports = intel_dsi->ports & 0xffu;
    if (popcount16(ports) == 1)
        return __builtin_ctz(ports);
    if (!selector)
        return PORT_A;
    if (ports & (1u << PORT_B))
        return PORT_B;
    if (ports & (1u << PORT_C))
        return PORT_C;
    return PORT_A;
}

// Bytes of the payload that each write type sends (0: the whole payload),
// for the types it sends at all.
struct packet_send {
    u8 type;
    bool dcs;
    u32 bytes;
};
constexpr packet_send packet_sends[] = {
    {MIPI_DSI_GENERIC_SHORT_WRITE_0_PARAM, false, 0}, {MIPI_DSI_GENERIC_SHORT_WRITE_1_PARAM, false, 1},
    {MIPI_DSI_GENERIC_SHORT_WRITE_2_PARAM, false, 2}, {MIPI_DSI_GENERIC_LONG_WRITE, false, 0},
    {MIPI_DSI_DCS_SHORT_WRITE, true, 1},              {MIPI_DSI_DCS_SHORT_WRITE_PARAM, true, 2},
    {MIPI_DSI_DCS_LONG_WRITE, true, 0},
};

void send_packet_payload(vyra_device* dev, mipi_dsi_peripheral* dsi, u8 type, const u8* data, u16 len)
{
    switch (type) {
    case MIPI_DSI_GENERIC_READ_REQUEST_0_PARAM:
    case MIPI_DSI_GENERIC_READ_REQUEST_1_PARAM:
    case MIPI_DSI_GENERIC_READ_REQUEST_2_PARAM:
        seq_driver_debug(dev, "Generic Read not yet implemented or used\n");
        return;
    case MIPI_DSI_DCS_READ:
        seq_driver_debug(dev, "DCS Read not yet implemented or used\n");
        return;
    default:
        break;
    }
    for (const packet_send& s : packet_sends) {
        if (s.type != type)
            continue;
        if (type == MIPI_DSI_GENERIC_SHORT_WRITE_0_PARAM) {
            (void)mipi_dsi_generic_send(dsi, nullptr, 0);
            return;
        }
        u32 n = s.bytes ? s.bytes : len;
        // A short write whose payload lacks its parameters sends nothing
        // rather than bytes of the next element.
        if (n > len) {
            drm_error_print("MIPI packet type 0x%x needs %u bytes, has %u\n", type, n, len);
            return;
        }
        if (s.dcs)
            (void)mipi_dsi_dcs_send_buffer(dsi, data, n);
        else
            (void)mipi_dsi_generic_send(dsi, data, n);
        return;
    }
}

int intel_dsi_vbt_elem_send_packet(intel_dsi* intel_dsi, const u8* body, u32 avail)
{
    vyra_device* dev = dsi_device(intel_dsi);
    if (avail < SEND_PKT_HEADER || get_u16(body + 2) > avail - SEND_PKT_HEADER)
        return -EINVAL;
    u8 flags = body[0], type = body[1];
    u16 len = get_u16(body + 2);
    const u8* data = body + SEND_PKT_HEADER;
    seq_kms_debug(dev, "\n");

    int port = packet_port(intel_dsi, static_cast<u8>(flags >> PKT_PORT_SHIFT & PKT_PORT_MASK));
    intel_dsi_host_port* host = intel_dsi->dsi_hosts[port];
    if (vyra_warn_on(dev, !host, "drm_WARN_ON(!intel_dsi->dsi_hosts[port])"))
        return static_cast<int>(SEND_PKT_HEADER + len);
    mipi_dsi_peripheral* dsi = host->device;
    if (!dsi) {
        seq_kms_debug(dev, "no dsi device for port %c\n", port_name(port));
        return static_cast<int>(SEND_PKT_HEADER + len);
    }

    if (flags & PKT_HIGH_SPEED)
        dsi->mode_flags &= ~MIPI_DSI_MODE_LPM;
    else
        dsi->mode_flags |= MIPI_DSI_MODE_LPM;
    dsi->channel = flags >> PKT_CHANNEL_SHIFT & PKT_CHANNEL_MASK;

    send_packet_payload(dev, dsi, type, data, len);

    if (DISPLAY_VER(dev) <= 10)
        vlv_dsi_wait_dpi_fifos_empty(intel_dsi, port);
    return static_cast<int>(SEND_PKT_HEADER + len);
}

int intel_dsi_vbt_elem_delay(intel_dsi* intel_dsi, const u8* body, u32 avail)
{
    if (avail < DELAY_BODY)
        return -EINVAL;
    seq_kms_debug(dsi_device(intel_dsi), "\n");
    u32 us = get_u32(body);
    zuv_delay_us(us, us + 10);
    return DELAY_BODY;
}

// VALLEYVIEW: the north-core pads 0-11.
void vlv_exec_gpio(vyra_device* dev, u8 number, bool level, u8 source)
{
    if (number >= VLV_GPIO_PAD_COUNT) {
        seq_kms_debug(dev, "unknown gpio index %u\n", number);
        return;
    }
    if (dev->vbt.dsi.seq_version <= 2 && source != GPIO_SOURCE_NC) {
        if (source == GPIO_SOURCE_SC)
            seq_kms_debug(dev, "SC gpio not supported\n");
        else
            seq_kms_debug(dev, "unknown gpio source %u\n", source);
        return;
    }
    vlv_gpio_pad& pad = vlv_dsi_gpio_pads[number];
    vlv_iosf_sb_acquire(dev, 1u << VLV_IOSF_SB_GPIO);
    if (!pad.initialised) {
        vlv_iosf_port_write(dev, VLV_IOSF_PORT_GPIO_NC, pad.base, VLV_GPIO_PCONF0_OUTPUT);
        pad.initialised = true;
    }
    vlv_iosf_port_write(dev, VLV_IOSF_PORT_GPIO_NC, pad.base + VLV_GPIO_PAD_VAL,
                        VLV_GPIO_VAL_OUTPUT | (level ? 1u : 0u));
    vlv_iosf_sb_release(dev, 1u << VLV_IOSF_SB_GPIO);
}

// CHERRYVIEW: new sequences number the pads of all four communities, old
// ones only the north community's.
void chv_exec_gpio(vyra_device* dev, u8 number, bool level, u8 source)
{
    u8 port = CHV_IOSF_PORT_GPIO_N;
    u32 pad_number = number;
    if (new_layout(dev)) {
        for (const chv_gpio_community& c : CHV_GPIO_COMMUNITIES) {
            if (number >= c.first) {
                port = c.port;
                pad_number = number - c.first;
            }
        }
    } else {
        if (source != GPIO_SOURCE_NC) {
            seq_kms_debug(dev, "unknown gpio source %u\n", source);
            return;
        }
        if (number > CHV_GPIO_N_LAST) {
            seq_kms_debug(dev, "invalid gpio index %u for GPIO N\n", number);
            return;
        }
    }
    u32 family = pad_number / CHV_GPIO_PADS_PER_FAMILY, pad = pad_number % CHV_GPIO_PADS_PER_FAMILY;
    vlv_iosf_sb_acquire(dev, 1u << VLV_IOSF_SB_GPIO);
    vlv_iosf_port_write(dev, port, CHV_GPIO_PAD_CFG1(family, pad), 0);
    vlv_iosf_port_write(dev, port, CHV_GPIO_PAD_CFG0(family, pad),
                        CHV_GPIO_CFG0_OUTPUT | (level ? 1u : 0u) << CHV_GPIO_CFG0_TX_SHIFT);
    vlv_iosf_sb_release(dev, 1u << VLV_IOSF_SB_GPIO);
}

int intel_dsi_vbt_elem_gpio(intel_dsi* intel_dsi, const u8* body, u32 avail)
{
    vyra_device* dev = dsi_device(intel_dsi);
    bool v3 = new_layout(dev);
    u32 size = v3 ? 3 : 2;
    if (avail < size)
        return -EINVAL;
    seq_kms_debug(dev, "\n");
    const u8* p = body;
    u8 index = v3 ? *p++ : 0;
    u8 number = *p++;
    u8 value = *p;
    u8 source = dev->vbt.dsi.seq_version == 2 ? (value >> GPIO_SOURCE_SHIFT & GPIO_SOURCE_MASK) : GPIO_SOURCE_NC;
    bool level = value & GPIO_LEVEL;

    if (DISPLAY_VER(dev) >= 11)
        seq_kms_debug(dev, "Skipping ICL GPIO element execution\n");
    else if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        vlv_exec_gpio(dev, number, level, source);
    else if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        chv_exec_gpio(dev, number, level, source);
    else
        // BROXTON, GEMINILAKE: pins come from a GPIO service the host lacks.
        drm_error_print("GPIO index %u request failed (%ld)\n", index, static_cast<long>(-ENOSYS));
    return static_cast<int>(size);
}

int intel_dsi_vbt_elem_i2c(intel_dsi* intel_dsi, const u8* body, u32 avail)
{
    if (avail < I2C_HEADER || body[6] > avail - I2C_HEADER)
        return -EINVAL;
    u8 bus = body[2], reg = body[5], count = body[6];
    u16 addr = get_u16(body + 3);
    if (intel_dsi->vbt_i2c_bus < 0)
        intel_dsi->vbt_i2c_bus = bus;

    i2c_bus_adapter* adapter = i2c_adapter_get_by_number(intel_dsi->vbt_i2c_bus);
    if (!adapter) {
        drm_error_print("Cannot find a valid i2c bus for xfer\n");
        return static_cast<int>(I2C_HEADER + count);
    }
    auto* buf = static_cast<u8*>(kzalloc(count + 1u, ALLOC_KERNEL));
    if (buf) {
        buf[0] = reg;
        memcpy(buf + 1, body + I2C_HEADER, count);
        i2c_xfer_msg msg = {.addr = addr, .flags = 0, .len = static_cast<u16>(count + 1u), .buf = buf};
        if (i2c_xfer_msgs(adapter, &msg, 1) < 0)
            drm_error_print("Failed to xfer payload of size (%u) to reg (%u)\n", count, reg);
        kfree(buf);
    }
    i2c_adapter_put(adapter);
    return static_cast<int>(I2C_HEADER + count);
}

int intel_dsi_vbt_elem_spi(intel_dsi* intel_dsi, const u8* body, u32 avail)
{
    if (avail < SPI_HEADER || body[5] > avail - SPI_HEADER)
        return -EINVAL;
    seq_kms_debug(dsi_device(intel_dsi), "Skipping SPI element execution\n");
    return static_cast<int>(SPI_HEADER + body[5]);
}

int intel_dsi_vbt_elem_pmic(intel_dsi*, const u8*, u32 avail)
{
    if (avail < PMIC_BODY)
        return -EINVAL;
    drm_error_print("Your hardware requires CONFIG_PMIC_OPREGION and it is not set\n");
    return PMIC_BODY;
}

constexpr element_handler intel_dsi_vbt_element_table[MIPI_SEQ_ELEM_MAX] = {
    nullptr,
    intel_dsi_vbt_elem_send_packet,
    intel_dsi_vbt_elem_delay,
    intel_dsi_vbt_elem_gpio,
    intel_dsi_vbt_elem_i2c,
    intel_dsi_vbt_elem_spi,
    intel_dsi_vbt_elem_pmic,
};

void element_crosses_end(u8 op, u8 seq_id)
{
    drm_error_print("MIPI operation %u runs past the end of sequence %u\n", op, seq_id);
}

// Walks the elements of a sequence of len bytes (id first).
void run_elements(intel_dsi* intel_dsi, const u8* data, u32 len, u8 seq_id)
{
    vyra_device* dev = dsi_device(intel_dsi);
    bool v3 = new_layout(dev);
    u32 at = v3 ? 5 : 1;
    for (;;) {
        if (at >= len) {
            drm_error_print("MIPI sequence %u has no end\n", seq_id);
            return;
        }
        u8 op = data[at++];
        if (op == MIPI_SEQ_ELEM_END)
            return;
        element_handler handler = op < MIPI_SEQ_ELEM_MAX ? intel_dsi_vbt_element_table[op] : nullptr;
        if (!v3) {
            if (!handler) {
                drm_error_print("Unsupported MIPI operation byte %u\n", op);
                return;
            }
            int used = handler(intel_dsi, data + at, len - at);
            if (used < 0) {
                element_crosses_end(op, seq_id);
                return;
            }
            at += static_cast<u32>(used);
            continue;
        }
        if (at >= len) {
            element_crosses_end(op, seq_id);
            return;
        }
        u32 size = data[at++];
        if (size > len - at) {
            element_crosses_end(op, seq_id);
            return;
        }
        if (!handler) {
            if (!size) {
                drm_error_print("Unsupported MIPI operation byte %u\n", op);
                return;
            }
            seq_kms_debug(dev, "Unsupported MIPI operation byte %u\n", op);
            at += size;
            continue;
        }
        // A size of 0 trusts the handler, within the sequence; otherwise the
        // body must be exactly as long as the size says.
        int used = handler(intel_dsi, data + at, size ? size : len - at);
        if (used < 0 && !size) {
            element_crosses_end(op, seq_id);
            return;
        }
        if (size && static_cast<u32>(used) != size) {
            drm_error_print("Inconsistent operation size\n");
            return;
        }
        at += static_cast<u32>(used);
    }
}

}  // namespace

void intel_dsi_run_vbt_sequence(intel_dsi* intel_dsi, u8 seq_id)
{
    vyra_device* dev = dsi_device(intel_dsi);
    // No GPIO service: the panel and backlight GPIOs are never held, so the
    // lines around the power and backlight sequences are not driven here.
    WARN_ON((seq_id == MIPI_SEQ_POWER_ON || seq_id == MIPI_SEQ_POWER_OFF) && intel_dsi->panel_gpio);
    WARN_ON((seq_id == MIPI_SEQ_BACKLIGHT_ON || seq_id == MIPI_SEQ_BACKLIGHT_OFF) && intel_dsi->backlight_gpio);

    if (vyra_warn_on(dev, seq_id >= MIPI_SEQ_MAX, "drm_WARN_ON(seq_id >= ARRAY_SIZE(vbt.dsi.sequence))"))
        return;
    const u8* data = dev->vbt.dsi.sequence[seq_id];
    u32 len = dev->vbt.dsi.sequence_len[seq_id];
    if (!data || !len)
        return;
    vyra_warn_on(dev, data[0] != seq_id, "drm_WARN_ON(*data != seq_id)");
    seq_kms_debug(dev, "Starting MIPI sequence %d - %s\n", seq_id,
                  intel_dsi_vbt_sequence_names[seq_id] ? intel_dsi_vbt_sequence_names[seq_id] : "(unknown)");
    run_elements(intel_dsi, data, len, seq_id);
}

#undef seq_kms_debug
#undef seq_driver_debug

}  // namespace vmod

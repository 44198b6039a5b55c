// The MIPI DSI bus: hosts (a display controller's DSI ports) and the
// peripherals (panels) behind them, the DSI packet format, and command
// helpers that each build one message and hand it to the host's transfer.
//
// A driver may use the layer as a library: it fills its own host and
// peripheral records and sends through the helpers, never registering a
// host on the bus nor creating a peripheral through it.
//
// Results are 0 or a negative error. A host with no operation table, or
// without the operation asked for, gives -ENOSYS.
#pragma once

#include <vantu/device.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct mipi_dsi_bus_host;
struct mipi_dsi_peripheral;
struct mipi_dsi_message;

// DSI data types (MIPI DSI).
enum mipi_dsi_data_type : u8 {
    MIPI_DSI_V_SYNC_START = 0x01,
    MIPI_DSI_V_SYNC_END = 0x11,
    MIPI_DSI_H_SYNC_START = 0x21,
    MIPI_DSI_H_SYNC_END = 0x31,
    MIPI_DSI_COMPRESSION_MODE = 0x07,
    MIPI_DSI_END_OF_TRANSMISSION = 0x08,
    MIPI_DSI_COLOR_MODE_OFF = 0x02,
    MIPI_DSI_COLOR_MODE_ON = 0x12,
    MIPI_DSI_SHUTDOWN_PERIPHERAL = 0x22,
    MIPI_DSI_TURN_ON_PERIPHERAL = 0x32,
    MIPI_DSI_GENERIC_SHORT_WRITE_0_PARAM = 0x03,
    MIPI_DSI_GENERIC_SHORT_WRITE_1_PARAM = 0x13,
    MIPI_DSI_GENERIC_SHORT_WRITE_2_PARAM = 0x23,
    MIPI_DSI_GENERIC_READ_REQUEST_0_PARAM = 0x04,
    MIPI_DSI_GENERIC_READ_REQUEST_1_PARAM = 0x14,
    MIPI_DSI_GENERIC_READ_REQUEST_2_PARAM = 0x24,
    MIPI_DSI_DCS_SHORT_WRITE = 0x05,
    MIPI_DSI_DCS_SHORT_WRITE_PARAM = 0x15,
    MIPI_DSI_DCS_READ = 0x06,
    MIPI_DSI_EXECUTE_QUEUE = 0x16,
    MIPI_DSI_SET_MAXIMUM_RETURN_PACKET_SIZE = 0x37,
    MIPI_DSI_NULL_PACKET = 0x09,
    MIPI_DSI_BLANKING_PACKET = 0x19,
    MIPI_DSI_GENERIC_LONG_WRITE = 0x29,
    MIPI_DSI_DCS_LONG_WRITE = 0x39,
    MIPI_DSI_PICTURE_PARAMETER_SET = 0x0a,
    MIPI_DSI_COMPRESSED_PIXEL_STREAM = 0x0b,
    MIPI_DSI_LOOSELY_PACKED_PIXEL_STREAM_YCBCR20 = 0x0c,
    MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR24 = 0x1c,
    MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR16 = 0x2c,
    MIPI_DSI_PACKED_PIXEL_STREAM_30 = 0x0d,
    MIPI_DSI_PACKED_PIXEL_STREAM_36 = 0x1d,
    MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR12 = 0x3d,
    MIPI_DSI_PACKED_PIXEL_STREAM_16 = 0x0e,
    MIPI_DSI_PACKED_PIXEL_STREAM_18 = 0x1e,
    MIPI_DSI_PIXEL_STREAM_3BYTE_18 = 0x2e,
    MIPI_DSI_PACKED_PIXEL_STREAM_24 = 0x3e,
};

// DCS commands (MIPI DCS).
enum mipi_dcs_command : u8 {
    MIPI_DCS_NOP = 0x00,
    MIPI_DCS_SOFT_RESET = 0x01,
    MIPI_DCS_GET_POWER_MODE = 0x0a,
    MIPI_DCS_GET_PIXEL_FORMAT = 0x0c,
    MIPI_DCS_ENTER_SLEEP_MODE = 0x10,
    MIPI_DCS_EXIT_SLEEP_MODE = 0x11,
    MIPI_DCS_SET_DISPLAY_OFF = 0x28,
    MIPI_DCS_SET_DISPLAY_ON = 0x29,
    MIPI_DCS_SET_COLUMN_ADDRESS = 0x2a,
    MIPI_DCS_SET_PAGE_ADDRESS = 0x2b,
    MIPI_DCS_SET_TEAR_OFF = 0x34,
    MIPI_DCS_SET_TEAR_ON = 0x35,
    MIPI_DCS_SET_PIXEL_FORMAT = 0x3a,
    MIPI_DCS_SET_TEAR_SCANLINE = 0x44,
    MIPI_DCS_SET_DISPLAY_BRIGHTNESS = 0x51,
    MIPI_DCS_GET_DISPLAY_BRIGHTNESS = 0x52,
    MIPI_DCS_WRITE_CONTROL_DISPLAY = 0x53,
    MIPI_DCS_GET_CONTROL_DISPLAY = 0x54,
    MIPI_DCS_WRITE_POWER_SAVE = 0x55,
};

// Peripheral modes.
inline constexpr u32 MIPI_DSI_MODE_LPM = 1u << 11;  // commands in low-power mode

// Message flags.
inline constexpr u16 MIPI_DSI_MSG_USE_LPM = 1u << 1;

inline constexpr u32 MIPI_DSI_MAX_CHANNEL = 3;
inline constexpr usize MIPI_DSI_NAME_SIZE = 20;

struct mipi_dsi_host_operations {
    int (*attach)(mipi_dsi_bus_host* host, mipi_dsi_peripheral* dsi);
    int (*detach)(mipi_dsi_bus_host* host, mipi_dsi_peripheral* dsi);
    // Bytes sent or received, 0, or a negative error.
    long (*transfer)(mipi_dsi_bus_host* host, const mipi_dsi_message* msg);
};

struct mipi_dsi_bus_host {
    zuv_device* dev;
    const mipi_dsi_host_operations* ops;
    list_head list;  // in the bus's host list while added
};

struct mipi_dsi_peripheral {
    mipi_dsi_bus_host* host;
    zuv_device dev;
    u8 attached;
    char name[MIPI_DSI_NAME_SIZE];  // the driver match key, terminated
    u32 channel;                    // virtual channel 0-3
    u32 lanes;
    u32 format;
    u32 mode_flags;                 // MIPI_DSI_MODE_*
};

struct mipi_dsi_device_info {
    char type[MIPI_DSI_NAME_SIZE];
    u32 channel;
    void* node;  // firmware node
};

struct mipi_dsi_message {
    u8 channel;
    u8 type;
    u16 flags;  // MIPI_DSI_MSG_*
    u32 tx_len;
    const void* tx_buf;
    u32 rx_len;
    void* rx_buf;
};

// A packet ready for a host's FIFOs. Header byte 3 (the ECC) stays 0: hosts
// compute it.
struct mipi_dsi_wire_packet {
    u32 size;  // 4 + payload_length
    u8 header[4];
    u32 payload_length;
    const u8* payload;  // the message's bytes, not copied
};

struct mipi_dsi_peripheral_driver {
    zuv_device_driver driver;
    int (*probe)(mipi_dsi_peripheral* dsi);
    void (*remove)(mipi_dsi_peripheral* dsi);
    void (*shutdown)(mipi_dsi_peripheral* dsi);
};

inline mipi_dsi_peripheral* to_mipi_dsi_peripheral(zuv_device* dev) { return container_of(dev, &mipi_dsi_peripheral::dev); }

extern zuv_bus_type mipi_dsi_bus_kind;
extern const zuv_device_type mipi_dsi_peripheral_kind;

// ---------------------------------------------------------------------------
// Bus and registration.

// Registers the bus type: an init call of start-up.
int mipi_dsi_bus_init_call();
int mipi_dsi_bus_match(zuv_device* dev, zuv_device_driver* drv);
int mipi_dsi_bus_uevent(const zuv_device* dev, void* env);

int mipi_dsi_host_add(mipi_dsi_bus_host* host);
void mipi_dsi_host_remove(mipi_dsi_bus_host* host);
mipi_dsi_bus_host* mipi_dsi_host_find_by_node(const void* node);

// A new added peripheral, or an error pointer (-EINVAL, -ENOMEM, or what
// adding its device gave).
[[nodiscard]] mipi_dsi_peripheral* mipi_dsi_peripheral_create(mipi_dsi_bus_host* host,
                                                              const mipi_dsi_device_info* info);
// The same, unregistered when the owner's managed resources go.
[[nodiscard]] mipi_dsi_peripheral* mipi_dsi_peripheral_create_managed(zuv_device* owner, mipi_dsi_bus_host* host,
                                                                      const mipi_dsi_device_info* info);
void mipi_dsi_peripheral_destroy(mipi_dsi_peripheral* dsi);
mipi_dsi_peripheral* mipi_dsi_peripheral_find_by_node(const void* node);

[[nodiscard]] int mipi_dsi_attach_to_host(mipi_dsi_peripheral* dsi);
// Detaching a peripheral that is not attached warns and gives -EINVAL.
int mipi_dsi_detach_from_host(mipi_dsi_peripheral* dsi);
// Attaches, and detaches again when the owner's managed resources go.
[[nodiscard]] int mipi_dsi_attach_managed(zuv_device* owner, mipi_dsi_peripheral* dsi);

[[nodiscard]] int mipi_dsi_driver_add(mipi_dsi_peripheral_driver* drv, void* owner);
void mipi_dsi_driver_remove(mipi_dsi_peripheral_driver* drv);

// ---------------------------------------------------------------------------
// Packets and transfers.

bool mipi_dsi_type_is_short_packet(u8 type);
bool mipi_dsi_type_is_long_packet(u8 type);
// -EINVAL for a null argument, a type that is neither short nor long, or a
// channel above 3; the packet is then untouched.
[[nodiscard]] int mipi_dsi_build_packet(mipi_dsi_wire_packet* packet, const mipi_dsi_message* msg);

// The host's transfer result; a low-power peripheral marks the message so.
long mipi_dsi_send_via_host(mipi_dsi_peripheral* dsi, mipi_dsi_message* msg);

// Writes and reads by parameter count; the transfer result unchanged.
long mipi_dsi_generic_send(mipi_dsi_peripheral* dsi, const void* data, usize len);
long mipi_dsi_generic_fetch(mipi_dsi_peripheral* dsi, const void* params, usize count, void* rx, usize rx_len);
// data begins with the DCS command byte; an empty buffer gives -EINVAL.
long mipi_dsi_dcs_send_buffer(mipi_dsi_peripheral* dsi, const void* data, usize len);
// The command and count parameter bytes (params may be null: none copied).
long mipi_dsi_dcs_send_cmd(mipi_dsi_peripheral* dsi, u8 cmd, const void* params, usize count);
long mipi_dsi_dcs_fetch(mipi_dsi_peripheral* dsi, u8 cmd, void* rx, usize rx_len);

// Fixed commands: 0 or the transfer's error. The readers give -ENODATA
// when nothing came back.
int mipi_dsi_send_shutdown_peripheral(mipi_dsi_peripheral* dsi);
int mipi_dsi_send_turn_on_peripheral(mipi_dsi_peripheral* dsi);
int mipi_dsi_max_return_size_set(mipi_dsi_peripheral* dsi, u16 size);
int mipi_dsi_compression_mode_set(mipi_dsi_peripheral* dsi, bool enable);
// The 128-byte picture parameter set as is.
int mipi_dsi_send_pps(mipi_dsi_peripheral* dsi, const void* pps);
int mipi_dsi_dcs_send_nop(mipi_dsi_peripheral* dsi);
int mipi_dsi_dcs_send_soft_reset(mipi_dsi_peripheral* dsi);
int mipi_dsi_dcs_query_power_mode(mipi_dsi_peripheral* dsi, u8* mode);
int mipi_dsi_dcs_query_pixel_format(mipi_dsi_peripheral* dsi, u8* format);
int mipi_dsi_dcs_sleep_in(mipi_dsi_peripheral* dsi);
int mipi_dsi_dcs_sleep_out(mipi_dsi_peripheral* dsi);
int mipi_dsi_dcs_send_display_off(mipi_dsi_peripheral* dsi);
int mipi_dsi_dcs_send_display_on(mipi_dsi_peripheral* dsi);
int mipi_dsi_dcs_send_column_range(mipi_dsi_peripheral* dsi, u16 start, u16 end);
int mipi_dsi_dcs_send_page_range(mipi_dsi_peripheral* dsi, u16 start, u16 end);
int mipi_dsi_dcs_send_tear_off(mipi_dsi_peripheral* dsi);
int mipi_dsi_dcs_send_tear_on(mipi_dsi_peripheral* dsi, u8 mode);
int mipi_dsi_dcs_send_pixel_format(mipi_dsi_peripheral* dsi, u8 format);
int mipi_dsi_dcs_send_tear_scanline(mipi_dsi_peripheral* dsi, u16 line);
// The plain brightness goes low byte first, the wide one high byte first.
int mipi_dsi_dcs_send_brightness(mipi_dsi_peripheral* dsi, u16 level);
int mipi_dsi_dcs_query_brightness(mipi_dsi_peripheral* dsi, u16* level);
int mipi_dsi_dcs_send_brightness_wide(mipi_dsi_peripheral* dsi, u16 level);
int mipi_dsi_dcs_query_brightness_wide(mipi_dsi_peripheral* dsi, u16* level);

}  // namespace vmod

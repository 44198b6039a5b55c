// The MIPI DSI bus: the host list, peripherals and DSI drivers on the bus,
// the packet format, and the command helpers.
#include <drm/drm_mipi_dsi.h>
#include <vantu/devres.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/shims.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Connects DSI hosts, the peripherals on their channels and the drivers that match them by name,
// and turns command helpers into messages for the host. Hosts sit on one list under
// mipi_dsi_host_lock; peripherals are device records whose memory is freed by the release hook of
// their device type. A helper picks a data type and lays out its parameter bytes, send wraps them
// in a message, and mipi_dsi_send_via_host passes that to the host's transfer operation. Results
// come back as a negative error or a byte count, which most wrappers reduce to 0 or an error.
// mipi_dsi_build_packet stands apart from this path and encodes a message into header bytes and a
// payload pointer.
constinit list_head mipi_dsi_host_list = {&mipi_dsi_host_list, &mipi_dsi_host_list};
// The waiter list starts out pointing at itself, which is an empty list, so the lock works without
// a run-time init call.
constinit mutex mipi_dsi_host_lock = {nullptr, {&mipi_dsi_host_lock.waiters, &mipi_dsi_host_lock.waiters}};

// A command with up to this many parameters is built on the stack.
constexpr usize DCS_STACK_PARAMS = 7;
constexpr usize DSI_PPS_SIZE = 128;

// Packet classes of the MIPI DSI standard, one bit per data type.
template <usize N>
constexpr u64 type_bits(const u8 (&types)[N])
{
    // Type 0x05 sets bit 5 and type 0x39 sets bit 57. Every listed type must be below 64 to have a
    // bit in the mask.
    u64 bits = 0;
    for (u8 t : types)
        bits |= 1ull << t;
    return bits;
}
constexpr u8 short_types[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13,
                              0x14, 0x15, 0x16, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x37};
constexpr u8 long_types[] = {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x19, 0x1c, 0x1d, 0x1e, 0x29, 0x2c, 0x2e, 0x39, 0x3d, 0x3e};
constexpr u64 short_packet_types = type_bits(short_types);
constexpr u64 long_packet_types = type_bits(long_types);
// A type in both tables would be built as a long packet, since mipi_dsi_build_packet asks for that
// class first.
static_assert((short_packet_types & long_packet_types) == 0);

mipi_dsi_peripheral_driver* to_dsi_driver(zuv_device_driver* drv)
{
    return container_of(drv, &mipi_dsi_peripheral_driver::driver);
}

// Installed only for a driver that has its own probe, which is why the pointer is called
// unchecked; the remove and shutdown hooks rely on the same rule in mipi_dsi_driver_add.
int mipi_dsi_driver_probe_hook(zuv_device* dev)
{
    return to_dsi_driver(dev->driver)->probe(to_mipi_dsi_peripheral(dev));
}

int mipi_dsi_driver_remove_hook(zuv_device* dev)
{
    to_dsi_driver(dev->driver)->remove(to_mipi_dsi_peripheral(dev));
    return 0;
}

void mipi_dsi_driver_shutdown_hook(zuv_device* dev)
{
    to_dsi_driver(dev->driver)->shutdown(to_mipi_dsi_peripheral(dev));
}

// The peripheral embeds its device record, so the whole allocation goes when the record is
// released. Nothing else here frees it directly.
void mipi_dsi_peripheral_release(zuv_device* dev) { kfree(to_mipi_dsi_peripheral(dev)); }

int mipi_dsi_host_remove_child(zuv_device* dev, void*)
{
    mipi_dsi_peripheral* dsi = to_mipi_dsi_peripheral(dev);
    // Detaching must come first, because the host's detach operation is given the peripheral and
    // destroying it may free the memory. A detach error is dropped and the removal goes on.
    if (dsi->attached)
        (void)mipi_dsi_detach_from_host(dsi);
    mipi_dsi_peripheral_destroy(dsi);
    return 0;
}

void mipi_dsi_peripheral_devm_release(void* data) { mipi_dsi_peripheral_destroy(static_cast<mipi_dsi_peripheral*>(data)); }

void mipi_dsi_detach_action(void* data) { (void)mipi_dsi_detach_from_host(static_cast<mipi_dsi_peripheral*>(data)); }

const char* host_device_name(const zuv_device* dev) { return dev->kobj.name ? dev->kobj.name : dev->init_name; }

// A message to the peripheral's channel.
mipi_dsi_message dsi_message(const mipi_dsi_peripheral* dsi, u8 type, const void* tx, usize tx_len, void* rx = nullptr,
                             usize rx_len = 0)
{
    // Starting from zero leaves the flags clear; mipi_dsi_send_via_host adds the low-power flag
    // later if the peripheral's mode asks for it.
    mipi_dsi_message msg = {};
    msg.channel = static_cast<u8>(dsi->channel);
    msg.type = type;
    msg.tx_len = static_cast<u32>(tx_len);
    msg.tx_buf = tx;
    msg.rx_len = static_cast<u32>(rx_len);
    msg.rx_buf = rx;
    return msg;
}

// The message holds its lengths in 32 bits, so a longer buffer has to be refused before the casts
// in dsi_message cut its length.
bool fits_message(usize len) { return len <= 0xffffffffu; }

long send(mipi_dsi_peripheral* dsi, u8 type, const void* tx, usize tx_len, void* rx = nullptr, usize rx_len = 0)
{
    if (!fits_message(tx_len) || !fits_message(rx_len))
        return -EINVAL;
    mipi_dsi_message msg = dsi_message(dsi, type, tx, tx_len, rx, rx_len);
    return mipi_dsi_send_via_host(dsi, &msg);
}

// Commands whose count of bytes does not matter to the caller.
int clamped(long result) { return result < 0 ? static_cast<int>(result) : 0; }

// Reads: nothing back is -ENODATA.
int read_result(long result)
{
    // A result of -EINVAL stays as it is, 0 becomes -ENODATA, and 1 or more becomes 0. How many
    // bytes arrived is not passed on.
    if (result < 0)
        return static_cast<int>(result);
    return result == 0 ? -ENODATA : 0;
}

int dcs_command(mipi_dsi_peripheral* dsi, u8 cmd) { return clamped(mipi_dsi_dcs_send_cmd(dsi, cmd, nullptr, 0)); }

int dcs_command_u8(mipi_dsi_peripheral* dsi, u8 cmd, u8 param) { return clamped(mipi_dsi_dcs_send_cmd(dsi, cmd, &param, 1)); }

// A command with two 16-bit parameters, each high byte first.
int dcs_command_range(mipi_dsi_peripheral* dsi, u8 cmd, u16 start, u16 end)
{
    // A range of 0 to 1079 (0x0437) goes out as 00 00 04 37. With the command byte that makes 5
    // bytes, so it is sent as a long write.
    const u8 params[] = {static_cast<u8>(start >> 8), static_cast<u8>(start), static_cast<u8>(end >> 8),
                         static_cast<u8>(end)};
    return clamped(mipi_dsi_dcs_send_cmd(dsi, cmd, params, sizeof(params)));
}

}  // namespace

// The bus has no probe or remove of its own; those calls go through the hooks set on each driver.
zuv_bus_type mipi_dsi_bus_kind = {
    .name = "mipi-dsi",
    .match = mipi_dsi_bus_match,
    .probe = nullptr,
    .remove = nullptr,
};

const zuv_device_type mipi_dsi_peripheral_kind = {
    .name = "mipi-dsi-peripheral",
    .release = mipi_dsi_peripheral_release,
};

// ---------------------------------------------------------------------------
// Bus and registration.

int mipi_dsi_bus_init_call() { return bus_register_nop(&mipi_dsi_bus_kind); }

int mipi_dsi_bus_match(zuv_device* dev, zuv_device_driver* drv)
{
    // The peripheral's name is the type string from its device info, so a driver binds only when
    // its own name is exactly that string.
    return strcmp(to_mipi_dsi_peripheral(dev)->name, drv->name) == 0 ? 1 : 0;
}

int mipi_dsi_bus_uevent(const zuv_device* dev, void* env)
{
    // The runtime keeps no event variables: "MODALIAS=mipi-dsi:<name>" goes nowhere.
    return uevent_modalias_stub(dev, env);
}

int mipi_dsi_host_add(mipi_dsi_bus_host* host)
{
    mutex_guard guard(&mipi_dsi_host_lock);
    list_add_tail(&host->list, &mipi_dsi_host_list);
    return 0;
}

void mipi_dsi_host_remove(mipi_dsi_bus_host* host)
{
    (void)device_children_walk_stub(host->dev, nullptr, mipi_dsi_host_remove_child);
    mutex_guard guard(&mipi_dsi_host_lock);
    // Leaves the entry pointing at itself, so the host does not keep links into the list.
    list_del_init(&host->list);
}

// The lock is dropped on return and no reference is taken here, so the caller must make sure the
// host stays registered while it uses the result.
mipi_dsi_bus_host* mipi_dsi_host_find_by_node(const void* node)
{
    mutex_guard guard(&mipi_dsi_host_lock);
    for (list_head* pos = mipi_dsi_host_list.next; pos != &mipi_dsi_host_list; pos = pos->next) {
        mipi_dsi_bus_host* host = list_entry(pos, &mipi_dsi_bus_host::list);
        // Hosts without a device are skipped, as they have no node to compare.
        if (host->dev && host->dev->fwnode == node)
            return host;
    }
    return nullptr;
}

// Compares nodes by address, and returns null when no device on the bus carries the node.
mipi_dsi_peripheral* mipi_dsi_peripheral_find_by_node(const void* node)
{
    zuv_device* dev = bus_device_find_stub(&mipi_dsi_bus_kind, nullptr, node,
                                           [](zuv_device* d, const void* n) { return d->fwnode == n ? 1 : 0; });
    return dev ? to_mipi_dsi_peripheral(dev) : nullptr;
}

// Failures come back as error pointers, never as null, so callers must test with IS_ERR.
mipi_dsi_peripheral* mipi_dsi_peripheral_create(mipi_dsi_bus_host* host, const mipi_dsi_device_info* info)
{
    zuv_device* host_dev = host->dev;
    if (!info) {
        dev_print_err(host_dev, "[drm] *ERROR* invalid mipi_dsi_device_info pointer\n");
        return ERR_PTR<mipi_dsi_peripheral>(-EINVAL);
    }
    if (info->channel > MIPI_DSI_MAX_CHANNEL) {
        dev_print_err(host_dev, "[drm] *ERROR* invalid virtual channel: %u\n", info->channel);
        return ERR_PTR<mipi_dsi_peripheral>(-EINVAL);
    }
    auto* dsi = static_cast<mipi_dsi_peripheral*>(kzalloc(sizeof(mipi_dsi_peripheral), ALLOC_KERNEL));
    if (!dsi) {
        dev_print_err(host_dev, "[drm] *ERROR* failed to allocate DSI device %ld\n", static_cast<long>(-ENOMEM));
        return ERR_PTR<mipi_dsi_peripheral>(-ENOMEM);
    }
    dsi->host = host;
    dsi->dev.bus = &mipi_dsi_bus_kind;
    dsi->dev.type = &mipi_dsi_peripheral_kind;
    dsi->dev.parent = host_dev;
    device_init_record(&dsi->dev);
    dsi->dev.fwnode = info->node;
    dsi->channel = info->channel;
    // This copy is what mipi_dsi_bus_match compares. The device name set next is a different one:
    // host name and channel, such as "dsi0.1" for channel 1 of a host called "dsi0".
    string_copy_bounded(dsi->name, info->type, sizeof(dsi->name));
    (void)device_name_set(&dsi->dev, "%s.%d", host_device_name(host_dev), static_cast<int>(info->channel));
    int err = device_add_record(&dsi->dev);
    if (err) {
        dev_print_err(host_dev, "[drm] *ERROR* failed to add DSI device %d\n", err);
        // Drops the reference instead of calling kfree, because the record is already initialised
        // and its release hook frees the peripheral.
        device_put_ref(&dsi->dev);
        return ERR_PTR<mipi_dsi_peripheral>(err);
    }
    return dsi;
}

// Ties the peripheral's life to owner: the registered action destroys it, so the caller must not
// also destroy it by hand.
mipi_dsi_peripheral* mipi_dsi_peripheral_create_managed(zuv_device* owner, mipi_dsi_bus_host* host,
                                                        const mipi_dsi_device_info* info)
{
    mipi_dsi_peripheral* dsi = mipi_dsi_peripheral_create(host, info);
    if (IS_ERR(dsi))
        return dsi;
    int err = devm_action_add(owner, mipi_dsi_peripheral_devm_release, dsi);
    if (err) {
        // No action was registered, so nothing else would take the new peripheral down again.
        mipi_dsi_peripheral_destroy(dsi);
        return ERR_PTR<mipi_dsi_peripheral>(err);
    }
    return dsi;
}

void mipi_dsi_peripheral_destroy(mipi_dsi_peripheral* dsi) { device_unregister_record(&dsi->dev); }

// Only a result of 0 from the host sets the attached flag, which mipi_dsi_detach_from_host and the
// removal of a host depend on.
int mipi_dsi_attach_to_host(mipi_dsi_peripheral* dsi)
{
    const mipi_dsi_host_operations* ops = dsi->host->ops;
    if (!ops || !ops->attach)
        return -ENOSYS;
    int ret = ops->attach(dsi->host, dsi);
    if (ret == 0)
        dsi->attached = 1;
    return ret;
}

// Detaching a peripheral that is not attached warns and gives -EINVAL. If the host has no detach
// operation the result is -ENOSYS and the flag stays set.
int mipi_dsi_detach_from_host(mipi_dsi_peripheral* dsi)
{
    const mipi_dsi_host_operations* ops = dsi->host->ops;
    if (WARN_ON(!dsi->attached))
        return -EINVAL;
    if (!ops || !ops->detach)
        return -ENOSYS;
    // Cleared before the host is called, so the peripheral counts as detached even if the host
    // reports an error.
    dsi->attached = 0;
    return ops->detach(dsi->host, dsi);
}

// Once this succeeds, the action on owner does the detaching. A manual detach before then makes
// the action hit the warning in mipi_dsi_detach_from_host.
int mipi_dsi_attach_managed(zuv_device* owner, mipi_dsi_peripheral* dsi)
{
    int ret = mipi_dsi_attach_to_host(dsi);
    if (ret)
        return ret;
    ret = devm_action_add(owner, mipi_dsi_detach_action, dsi);
    // Without the action nobody would detach later, so the attach is undone and the registration
    // error returned.
    if (ret)
        (void)mipi_dsi_detach_from_host(dsi);
    return ret;
}

int mipi_dsi_driver_add(mipi_dsi_peripheral_driver* drv, void* owner)
{
    (void)owner;  // the module is never unloaded under a bound driver
    drv->driver.bus = &mipi_dsi_bus_kind;
    // A hook is set only when the driver supplies the matching callback, because the hooks call it
    // without a null check.
    if (drv->probe)
        drv->driver.probe = mipi_dsi_driver_probe_hook;
    if (drv->remove)
        drv->driver.remove = mipi_dsi_driver_remove_hook;
    if (drv->shutdown)
        drv->driver.shutdown = mipi_dsi_driver_shutdown_hook;
    return driver_register_nop(&drv->driver);
}

void mipi_dsi_driver_remove(mipi_dsi_peripheral_driver* drv) { driver_unregister_nop(&drv->driver); }

// ---------------------------------------------------------------------------
// Packets and transfers.

bool mipi_dsi_type_is_short_packet(u8 type) { return type < 64 && (short_packet_types >> type & 1); }

// The range test must come first: shifting a 64-bit mask by 64 or more is undefined.
bool mipi_dsi_type_is_long_packet(u8 type) { return type < 64 && (long_packet_types >> type & 1); }

// Types in neither class and channels above the maximum give -EINVAL, and the packet is left
// untouched in those cases.
int mipi_dsi_build_packet(mipi_dsi_wire_packet* packet, const mipi_dsi_message* msg)
{
    if (!packet || !msg)
        return -EINVAL;
    bool is_long = mipi_dsi_type_is_long_packet(msg->type);
    if (!is_long && !mipi_dsi_type_is_short_packet(msg->type))
        return -EINVAL;
    if (msg->channel > MIPI_DSI_MAX_CHANNEL)
        return -EINVAL;

    *packet = {};
    // The channel takes the top two bits and the type the low six: channel 1 with type 0x39 gives
    // 0x79.
    packet->header[0] = static_cast<u8>(msg->channel << 6 | (msg->type & 0x3f));
    const u8* tx = static_cast<const u8*>(msg->tx_buf);
    if (is_long) {
        // A long packet's header carries the length, low byte first: 300 bytes (0x012c) gives
        // 0x2c, then 0x01.
        packet->header[1] = static_cast<u8>(msg->tx_len);
        packet->header[2] = static_cast<u8>(msg->tx_len >> 8);
        packet->payload_length = msg->tx_len;
        // The payload is not copied, so the message's buffer must outlive the packet.
        packet->payload = tx;
    } else {
        // A short packet carries up to two parameter bytes in the header itself, with zeros in
        // place of absent ones. The buffer is read only as far as tx_len allows, so it may be null
        // when the length is 0.
        packet->header[1] = msg->tx_len >= 1 ? tx[0] : 0;
        packet->header[2] = msg->tx_len >= 2 ? tx[1] : 0;
    }
    // Four header bytes plus the payload: 304 for a payload of 300, and 4 for every short packet.
    packet->size = packet->payload_length + 4;
    return 0;
}

long mipi_dsi_send_via_host(mipi_dsi_peripheral* dsi, mipi_dsi_message* msg)
{
    const mipi_dsi_host_operations* ops = dsi->host->ops;
    if (!ops || !ops->transfer)
        return -ENOSYS;
    // Changes the caller's message. The flag is only ever added, so a caller can also request low
    // power for a single message.
    if (dsi->mode_flags & MIPI_DSI_MODE_LPM)
        msg->flags |= MIPI_DSI_MSG_USE_LPM;
    return ops->transfer(dsi->host, msg);
}

// The length alone picks the data type: up to two bytes fit a short write, and three or more need
// a long one.
long mipi_dsi_generic_send(mipi_dsi_peripheral* dsi, const void* data, usize len)
{
    u8 type;
    switch (len) {
    case 0:
        type = MIPI_DSI_GENERIC_SHORT_WRITE_0_PARAM;
        break;
    case 1:
        type = MIPI_DSI_GENERIC_SHORT_WRITE_1_PARAM;
        break;
    case 2:
        type = MIPI_DSI_GENERIC_SHORT_WRITE_2_PARAM;
        break;
    default:
        type = MIPI_DSI_GENERIC_LONG_WRITE;
        break;
    }
    return send(dsi, type, data, len);
}

long mipi_dsi_generic_fetch(mipi_dsi_peripheral* dsi, const void* params, usize count, void* rx, usize rx_len)
{
    constexpr u8 types[] = {MIPI_DSI_GENERIC_READ_REQUEST_0_PARAM, MIPI_DSI_GENERIC_READ_REQUEST_1_PARAM,
                            MIPI_DSI_GENERIC_READ_REQUEST_2_PARAM};
    // The count is also the index into the table of three one-byte entries, so 0 to 2 are valid
    // and 3 is refused.
    if (count >= sizeof(types))
        return -EINVAL;
    return send(dsi, types[count], params, count, rx, rx_len);
}

// The first byte of data is the command itself, so an empty buffer is an error here, unlike in
// mipi_dsi_generic_send. A length of 2 means a command with one parameter.
long mipi_dsi_dcs_send_buffer(mipi_dsi_peripheral* dsi, const void* data, usize len)
{
    u8 type;
    switch (len) {
    case 0:
        return -EINVAL;
    case 1:
        type = MIPI_DSI_DCS_SHORT_WRITE;
        break;
    case 2:
        type = MIPI_DSI_DCS_SHORT_WRITE_PARAM;
        break;
    default:
        type = MIPI_DSI_DCS_LONG_WRITE;
        break;
    }
    return send(dsi, type, data, len);
}

long mipi_dsi_dcs_send_cmd(mipi_dsi_peripheral* dsi, u8 cmd, const void* params, usize count)
{
    // The command byte is added to the count, and the sum has to fit in 32 bits as well.
    if (!fits_message(count) || count == 0xffffffffu)
        return -EINVAL;
    u8 stack[DCS_STACK_PARAMS + 1];
    u8* buf = stack;
    // Seven parameters and the command fill the 8-byte stack buffer; an eighth parameter moves the
    // command to the heap.
    if (count > DCS_STACK_PARAMS) {
        buf = static_cast<u8*>(kmalloc(count + 1, ALLOC_KERNEL));
        if (!buf)
            return -ENOMEM;
    }
    buf[0] = cmd;
    // Without parameter bytes the parameters go out as zeros, never as
    // whatever the buffer held.
    if (params)
        memcpy(buf + 1, params, count);
    else
        memset(buf + 1, 0, count);
    long ret = mipi_dsi_dcs_send_buffer(dsi, buf, count + 1);
    // Only a heap buffer is freed, and the result of the send is kept across that.
    if (buf != stack)
        kfree(buf);
    return ret;
}

long mipi_dsi_dcs_fetch(mipi_dsi_peripheral* dsi, u8 cmd, void* rx, usize rx_len)
{
    // The command byte lives in this call's frame, so the host must be done with the transmit
    // buffer when its transfer returns.
    return send(dsi, MIPI_DSI_DCS_READ, &cmd, 1, rx, rx_len);
}

int mipi_dsi_send_shutdown_peripheral(mipi_dsi_peripheral* dsi)
{
    // The two zero bytes fill the parameter places of the short packet.
    const u8 tx[2] = {0, 0};
    return clamped(send(dsi, MIPI_DSI_SHUTDOWN_PERIPHERAL, tx, sizeof(tx)));
}

int mipi_dsi_send_turn_on_peripheral(mipi_dsi_peripheral* dsi)
{
    const u8 tx[2] = {0, 0};
    return clamped(send(dsi, MIPI_DSI_TURN_ON_PERIPHERAL, tx, sizeof(tx)));
}

int mipi_dsi_max_return_size_set(mipi_dsi_peripheral* dsi, u16 size)
{
    // Low byte first, so a size of 0x0400 is sent as 00 04.
    const u8 tx[2] = {static_cast<u8>(size), static_cast<u8>(size >> 8)};
    return clamped(send(dsi, MIPI_DSI_SET_MAXIMUM_RETURN_PACKET_SIZE, tx, sizeof(tx)));
}

int mipi_dsi_compression_mode_set(mipi_dsi_peripheral* dsi, bool enable)
{
    const u8 tx[2] = {static_cast<u8>(enable), 0};
    return clamped(send(dsi, MIPI_DSI_COMPRESSION_MODE, tx, sizeof(tx)));
}

int mipi_dsi_send_pps(mipi_dsi_peripheral* dsi, const void* pps)
{
    // The length is fixed, so pps must point to at least 128 readable bytes.
    return clamped(send(dsi, MIPI_DSI_PICTURE_PARAMETER_SET, pps, DSI_PPS_SIZE));
}

int mipi_dsi_dcs_send_nop(mipi_dsi_peripheral* dsi) { return dcs_command(dsi, MIPI_DCS_NOP); }

int mipi_dsi_dcs_send_soft_reset(mipi_dsi_peripheral* dsi) { return dcs_command(dsi, MIPI_DCS_SOFT_RESET); }

int mipi_dsi_dcs_query_power_mode(mipi_dsi_peripheral* dsi, u8* mode)
{
    // Success means at least one byte came back; an empty reply is -ENODATA.
    return read_result(mipi_dsi_dcs_fetch(dsi, MIPI_DCS_GET_POWER_MODE, mode, sizeof(*mode)));
}

int mipi_dsi_dcs_query_pixel_format(mipi_dsi_peripheral* dsi, u8* format)
{
    return read_result(mipi_dsi_dcs_fetch(dsi, MIPI_DCS_GET_PIXEL_FORMAT, format, sizeof(*format)));
}

int mipi_dsi_dcs_sleep_in(mipi_dsi_peripheral* dsi) { return dcs_command(dsi, MIPI_DCS_ENTER_SLEEP_MODE); }

int mipi_dsi_dcs_sleep_out(mipi_dsi_peripheral* dsi) { return dcs_command(dsi, MIPI_DCS_EXIT_SLEEP_MODE); }

int mipi_dsi_dcs_send_display_off(mipi_dsi_peripheral* dsi) { return dcs_command(dsi, MIPI_DCS_SET_DISPLAY_OFF); }

int mipi_dsi_dcs_send_display_on(mipi_dsi_peripheral* dsi) { return dcs_command(dsi, MIPI_DCS_SET_DISPLAY_ON); }

int mipi_dsi_dcs_send_column_range(mipi_dsi_peripheral* dsi, u16 start, u16 end)
{
    return dcs_command_range(dsi, MIPI_DCS_SET_COLUMN_ADDRESS, start, end);
}

int mipi_dsi_dcs_send_page_range(mipi_dsi_peripheral* dsi, u16 start, u16 end)
{
    return dcs_command_range(dsi, MIPI_DCS_SET_PAGE_ADDRESS, start, end);
}

int mipi_dsi_dcs_send_tear_off(mipi_dsi_peripheral* dsi) { return dcs_command(dsi, MIPI_DCS_SET_TEAR_OFF); }

// The mode goes out as the single parameter, making two bytes with the command and so a short
// write.
int mipi_dsi_dcs_send_tear_on(mipi_dsi_peripheral* dsi, u8 mode) { return dcs_command_u8(dsi, MIPI_DCS_SET_TEAR_ON, mode); }

int mipi_dsi_dcs_send_pixel_format(mipi_dsi_peripheral* dsi, u8 format)
{
    return dcs_command_u8(dsi, MIPI_DCS_SET_PIXEL_FORMAT, format);
}

int mipi_dsi_dcs_send_tear_scanline(mipi_dsi_peripheral* dsi, u16 line)
{
    const u8 params[] = {static_cast<u8>(line >> 8), static_cast<u8>(line)};
    return clamped(mipi_dsi_dcs_send_cmd(dsi, MIPI_DCS_SET_TEAR_SCANLINE, params, sizeof(params)));
}

int mipi_dsi_dcs_send_brightness(mipi_dsi_peripheral* dsi, u16 level)
{
    // Low byte first, so 0x1234 is sent as 34 12. The wide variant uses the same command with the
    // opposite order, so the choice depends on what the panel expects.
    const u8 params[] = {static_cast<u8>(level), static_cast<u8>(level >> 8)};
    return clamped(mipi_dsi_dcs_send_cmd(dsi, MIPI_DCS_SET_DISPLAY_BRIGHTNESS, params, sizeof(params)));
}

int mipi_dsi_dcs_query_brightness(mipi_dsi_peripheral* dsi, u16* level)
{
    // The reply lands in *level byte for byte, so on a little-endian CPU the first byte received
    // is the low one.
    return read_result(mipi_dsi_dcs_fetch(dsi, MIPI_DCS_GET_DISPLAY_BRIGHTNESS, level, sizeof(*level)));
}

int mipi_dsi_dcs_send_brightness_wide(mipi_dsi_peripheral* dsi, u16 level)
{
    // High byte first, so 0x1234 is sent as 12 34.
    const u8 params[] = {static_cast<u8>(level >> 8), static_cast<u8>(level)};
    return clamped(mipi_dsi_dcs_send_cmd(dsi, MIPI_DCS_SET_DISPLAY_BRIGHTNESS, params, sizeof(params)));
}

int mipi_dsi_dcs_query_brightness_wide(mipi_dsi_peripheral* dsi, u16* level)
{
    u8 rx[2] = {};
    int ret = read_result(mipi_dsi_dcs_fetch(dsi, MIPI_DCS_GET_DISPLAY_BRIGHTNESS, rx, sizeof(rx)));
    // The reply is put together high byte first, so 12 34 reads as 0x1234 whatever the CPU's byte
    // order. On an error *level keeps its old value.
    if (ret == 0)
        *level = static_cast<u16>(rx[0] << 8 | rx[1]);
    return ret;
}

}  // namespace vmod

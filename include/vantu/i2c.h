// The I2C core: one adapter object per bus with a bus number from the
// adapter id map, transfers serialised by the adapter's bus lock and checked
// against its quirks, and client devices at bus addresses.
//
// The bus itself belongs to whoever registers the adapter: the core only
// calls the adapter's algorithm table. Results are 0, a count, or a negative
// error number; client creation returns error pointers.
#pragma once

#include <vantu/completion.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/ioport.h>
#include <vantu/jiffies.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct i2c_bus_adapter;
struct i2c_client_record;
struct irq_map;

// ---------------------------------------------------------------------------
// Messages.

// Message flags.
inline constexpr u16 I2C_M_RD = 0x0001;            // read, else write
inline constexpr u16 I2C_M_TEN = 0x0010;           // ten-bit address
inline constexpr u16 I2C_M_DMA_SAFE = 0x0200;      // the buffer may be used for DMA
inline constexpr u16 I2C_M_RECV_LEN = 0x0400;      // the first byte read counts the rest
inline constexpr u16 I2C_M_NO_RD_ACK = 0x0800;     // read bytes are not acknowledged
inline constexpr u16 I2C_M_IGNORE_NAK = 0x1000;    // a NAK does not end the message
inline constexpr u16 I2C_M_REV_DIR_ADDR = 0x2000;  // the address byte's read bit inverted
inline constexpr u16 I2C_M_NOSTART = 0x4000;       // no START or address before it
inline constexpr u16 I2C_M_STOP = 0x8000;          // STOP after it

// The most bytes a receive-length read adds: its buffer holds len + 32.
inline constexpr u16 I2C_BLOCK_MAX = 32;

struct i2c_xfer_msg {
    u16 addr;
    u16 flags;
    u16 len;
    u8* buf;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(i2c_xfer_msg, flags, 2);
VMOD_CHECK_OFFSET(i2c_xfer_msg, len, 4);
VMOD_CHECK_OFFSET(i2c_xfer_msg, buf, 8);
VMOD_CHECK_SIZE(i2c_xfer_msg, 12);
#endif

// An SMBus transaction's data: a byte, a word, or a block whose byte 0 is
// the length.
union i2c_smbus_data {
    u8 byte;
    u16 word;
    u8 block[I2C_BLOCK_MAX + 2];
};

// ---------------------------------------------------------------------------
// Algorithms, locks and quirks.

// Functionality bits.
inline constexpr u32 I2C_FUNC_I2C = 0x1;
inline constexpr u32 I2C_FUNC_10BIT_ADDR = 0x2;
inline constexpr u32 I2C_FUNC_PROTOCOL_MANGLING = 0x4;
inline constexpr u32 I2C_FUNC_SMBUS_PEC = 0x8;
inline constexpr u32 I2C_FUNC_NOSTART = 0x10;
inline constexpr u32 I2C_FUNC_SMBUS_BLOCK_PROC_CALL = 0x8000;
inline constexpr u32 I2C_FUNC_SMBUS_QUICK = 0x10000;
inline constexpr u32 I2C_FUNC_SMBUS_READ_BYTE = 0x20000;
inline constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE = 0x40000;
inline constexpr u32 I2C_FUNC_SMBUS_READ_BYTE_DATA = 0x80000;
inline constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE_DATA = 0x100000;
inline constexpr u32 I2C_FUNC_SMBUS_READ_WORD_DATA = 0x200000;
inline constexpr u32 I2C_FUNC_SMBUS_WRITE_WORD_DATA = 0x400000;
inline constexpr u32 I2C_FUNC_SMBUS_PROC_CALL = 0x800000;
inline constexpr u32 I2C_FUNC_SMBUS_READ_BLOCK_DATA = 0x1000000;
inline constexpr u32 I2C_FUNC_SMBUS_WRITE_BLOCK_DATA = 0x2000000;
inline constexpr u32 I2C_FUNC_SMBUS_READ_I2C_BLOCK = 0x4000000;
inline constexpr u32 I2C_FUNC_SMBUS_WRITE_I2C_BLOCK = 0x8000000;
inline constexpr u32 I2C_FUNC_SMBUS_HOST_NOTIFY = 0x10000000;
// Every SMBus transaction an adapter of plain I2C emulates.
inline constexpr u32 I2C_FUNC_SMBUS_EMUL = 0x0eff0008;

// Slot order fixed.
struct i2c_bus_algorithm {
    // Messages done, or a negative error.
    int (*xfer)(i2c_bus_adapter* adap, i2c_xfer_msg* msgs, int num);
    // The same with interrupts off while the system goes down.
    int (*xfer_atomic)(i2c_bus_adapter* adap, i2c_xfer_msg* msgs, int num);
    int (*smbus_xfer)(i2c_bus_adapter* adap, u16 addr, u16 flags, char read_write, u8 command, int size,
                      i2c_smbus_data* data);
    int (*smbus_xfer_atomic)(i2c_bus_adapter* adap, u16 addr, u16 flags, char read_write, u8 command, int size,
                             i2c_smbus_data* data);
    u32 (*functionality)(i2c_bus_adapter* adap);
};

// The core always locks the segment.
inline constexpr u32 I2C_LOCK_ROOT_ADAPTER = 1;
inline constexpr u32 I2C_LOCK_SEGMENT = 2;

// Slot order fixed.
struct i2c_bus_lock_ops {
    void (*lock_bus)(i2c_bus_adapter* adap, u32 flags);
    int (*trylock_bus)(i2c_bus_adapter* adap, u32 flags);  // 1 when taken
    void (*unlock_bus)(i2c_bus_adapter* adap, u32 flags);
};

// Quirk flags.
inline constexpr u64 I2C_AQ_COMB = 0x1;               // combined messages: a pair
inline constexpr u64 I2C_AQ_COMB_WRITE_FIRST = 0x2;   // the first of the pair writes
inline constexpr u64 I2C_AQ_COMB_READ_SECOND = 0x4;   // the second reads
inline constexpr u64 I2C_AQ_COMB_SAME_ADDR = 0x8;     // both to one address
inline constexpr u64 I2C_AQ_NO_CLK_STRETCH = 0x10;
inline constexpr u64 I2C_AQ_NO_ZERO_LEN_READ = 0x20;
inline constexpr u64 I2C_AQ_NO_ZERO_LEN_WRITE = 0x40;

// Limits of 0 are no limit.
struct i2c_adapter_quirks {
    u64 flags;
    int max_num_msgs;
    u16 max_write_len;
    u16 max_read_len;
    u16 max_comb_1st_msg_len;
    u16 max_comb_2nd_msg_len;
};

// How a stuck bus is freed; no adapter of this driver supplies one.
struct i2c_bus_recovery_info {
    int (*recover_bus)(i2c_bus_adapter* adap);
    int (*get_scl)(i2c_bus_adapter* adap);
    void (*set_scl)(i2c_bus_adapter* adap, int level);
    int (*get_sda)(i2c_bus_adapter* adap);
    void (*set_sda)(i2c_bus_adapter* adap, int level);
    void (*prepare_recovery)(i2c_bus_adapter* adap);
    void (*unprepare_recovery)(i2c_bus_adapter* adap);
};

// ---------------------------------------------------------------------------
// Adapters.

// Class bits: the buses a client driver may probe.
inline constexpr u32 I2C_CLASS_DDC = 0x8;

// Locked-flag bits.
inline constexpr u32 I2C_ALF_IS_SUSPENDED = 0;
inline constexpr u32 I2C_ALF_SUSPEND_REPORTED = 1;

inline constexpr u32 I2C_NAME_SIZE = 20;
inline constexpr u32 I2C_ADAPTER_NAME_SIZE = 48;

struct i2c_bus_adapter {
    u32 class_bits;
    const i2c_bus_algorithm* algo;
    void* algo_data;
    const i2c_bus_lock_ops* lock_ops;  // the default set when none is given
    poll_lock bus_lock;
    poll_lock mux_lock;
    s32 timeout;  // jiffies; one second when 0 at registration
    s32 retries;
    zuv_device dev;
    u32 locked_flags;
    s32 nr;  // the bus number; -1 asks a numbered add for a dynamic one
    char name[I2C_ADAPTER_NAME_SIZE];
    completion dev_released;
    mutex userspace_clients_lock;
    list_head userspace_clients;  // clients made through "new_device"
    i2c_bus_recovery_info* bus_recovery_info;
    const i2c_adapter_quirks* quirks;
    irq_map* host_notify_domain;
    u32 addrs_in_instantiation[4];  // 7-bit addresses being instantiated
    list_head clients;  // every client, unregistered with the adapter
};

inline i2c_bus_adapter* i2c_adapter_of(zuv_device* dev) { return container_of(dev, &i2c_bus_adapter::dev); }

// Registers the I2C bus type and its dummy driver: an init call of start-up.
[[nodiscard]] int i2c_subsystem_init();

// Set while the system goes down: with interrupts off too, transfers use
// the atomic slots and only try the bus lock. Nothing sets it today.
extern bool i2c_system_stopping;
// Transfers while the system goes down with interrupts off may not sleep.
bool i2c_in_atomic_xfer_mode();

// The lowest free bus number from the first dynamic one on.
[[nodiscard]] int i2c_adapter_add_dynamic(i2c_bus_adapter* adap);
// The adapter's own number (-1: dynamic); -EBUSY when it is taken.
[[nodiscard]] int i2c_adapter_add_numbered(i2c_bus_adapter* adap);
// For an adapter whose number is already in the id map.
[[nodiscard]] int i2c_register_adapter(i2c_bus_adapter* adap);
// Waits until the last reference to the adapter's device is gone; an
// adapter the map does not hold is left alone.
void i2c_adapter_remove(i2c_bus_adapter* adap);

// The adapter with a device reference, or null.
i2c_bus_adapter* i2c_adapter_get_by_number(int nr);
void i2c_adapter_put(i2c_bus_adapter* adap);

// Transfers are refused with -ESHUTDOWN while the adapter is suspended.
void i2c_adapter_mark_suspended(i2c_bus_adapter* adap);
void i2c_adapter_mark_resumed(i2c_bus_adapter* adap);

// The adapter's functionality bits (0 without the slot).
u32 i2c_adapter_functionality(i2c_bus_adapter* adap);

// Takes the bus lock (in atomic mode only tries it: -EAGAIN when busy).
[[nodiscard]] int i2c_lock_bus_for_xfer(i2c_bus_adapter* adap);
void i2c_unlock_bus(i2c_bus_adapter* adap);

// -ESHUTDOWN while the adapter is suspended, with a warning the first time.
[[nodiscard]] int i2c_check_suspended(i2c_bus_adapter* adap);

// Runs attempt up to retries + 1 times while it answers -EAGAIN (the bus
// was busy or arbitration lost) and the adapter's time-out has not passed.
// Attempts busy-wait, so the tick count is read afresh, not from the cache.
template <typename Attempt>
int i2c_retry_while_busy(const i2c_bus_adapter* adap, Attempt attempt)
{
    u32 start = static_cast<u32>(zuv_jiffies64_read());
    int ret = 0;
    for (int i = 0; i <= adap->retries; i++) {
        ret = attempt();
        if (ret != -EAGAIN)
            break;
        if (time_after(static_cast<u32>(zuv_jiffies64_read()), start + static_cast<u32>(adap->timeout)))
            break;
    }
    return ret;
}

// Messages done, or a negative error. i2c_xfer_core is for callers that
// hold the bus lock.
[[nodiscard]] int i2c_xfer_msgs(i2c_bus_adapter* adap, i2c_xfer_msg* msgs, int num);
[[nodiscard]] int i2c_xfer_core(i2c_bus_adapter* adap, i2c_xfer_msg* msgs, int num);

// Prints the violated limit (rate-limited); -EOPNOTSUPP.
int i2c_quirk_error(i2c_bus_adapter* adap, const i2c_xfer_msg* msg, const char* err_msg);

// ---------------------------------------------------------------------------
// Clients.

// Client flags.
inline constexpr u16 I2C_CLIENT_TEN = 0x10;
inline constexpr u16 I2C_CLIENT_SLAVE = 0x20;

struct i2c_client_record {
    u16 flags;
    u16 addr;
    char name[I2C_NAME_SIZE];
    i2c_bus_adapter* adapter;
    zuv_device dev;
    int init_irq;
    int irq;
    list_head detected;  // in the adapter's "new_device" list
    list_head adapter_link;  // in the adapter's list of every client
    void* platform_data;
};

inline i2c_client_record* i2c_client_of(zuv_device* dev) { return container_of(dev, &i2c_client_record::dev); }

struct i2c_board_info_record {
    char type[I2C_NAME_SIZE];
    u16 flags;
    u16 addr;
    const char* dev_name;
    void* platform_data;
    void* fwnode;
    void* swnode;
    const io_resource* resources;
    u32 num_resources;
    int irq;
};

// A registered client device, or an error pointer.
[[nodiscard]] i2c_client_record* i2c_client_create(i2c_bus_adapter* adap, const i2c_board_info_record* info);
// Null and error pointers pass.
void i2c_client_unregister(i2c_client_record* client);
// A client named "dummy" that only reserves the address.
[[nodiscard]] i2c_client_record* i2c_client_create_dummy(i2c_bus_adapter* adap, u16 address);
// The SMBus alert client at 0x0c; setup is its platform data.
[[nodiscard]] i2c_client_record* i2c_client_create_smbus_alert(i2c_bus_adapter* adap, void* setup);

// The end of an address list.
inline constexpr u16 I2C_CLIENT_END = 0xfffe;

// Whether a device answers at a 7-bit address: an SMBus quick write, or a
// byte read where a quick write could corrupt (EEPROMs, 0x30-0x37 and
// 0x50-0x5f).
bool i2c_probe_address_default(i2c_bus_adapter* adap, u16 addr);
// A client at the first address of addr_list (ended by I2C_CLIENT_END) that
// no client holds and that answers probe (i2c_probe_address_default when
// null); -ENODEV when none does. Sets info's address.
[[nodiscard]] i2c_client_record* i2c_client_create_scanned(i2c_bus_adapter* adap, i2c_board_info_record* info,
                                                           const u16* addr_list,
                                                           bool (*probe)(i2c_bus_adapter* adap, u16 addr));

// Board descriptions for bus busnum, instantiated when that bus registers;
// dynamic numbers then start above it.
[[nodiscard]] int i2c_register_board_info(int busnum, const i2c_board_info_record* info, u32 len);

// One buffer to or from the client's address: the bytes moved or an error.
[[nodiscard]] int i2c_transfer_buffer_flags(const i2c_client_record* client, u8* buf, int count, u16 flags);

// Drivers of client devices.
struct i2c_client_driver {
    u32 class_bits;
    int (*probe)(i2c_client_record* client);
    void (*remove)(i2c_client_record* client);
    void (*shutdown)(i2c_client_record* client);
    zuv_device_driver driver;
};
[[nodiscard]] int i2c_client_driver_register(i2c_client_driver* drv);
void i2c_client_driver_unregister(i2c_client_driver* drv);

// ---------------------------------------------------------------------------
// Attribute files of adapters and clients. Stores return count or an error.

[[nodiscard]] long i2c_adapter_new_device_store(i2c_bus_adapter* adap, const char* buf, usize count);
[[nodiscard]] long i2c_adapter_delete_device_store(i2c_bus_adapter* adap, const char* buf, usize count);
// buf holds a page; the length written.
int i2c_name_show(zuv_device* dev, char* buf);
int i2c_modalias_show(zuv_device* dev, char* buf);

// ---------------------------------------------------------------------------
// DMA-safe message buffers.

// Null for an empty message or one shorter than threshold; the message's
// own buffer when it is flagged DMA-safe; else a zeroed block for a read or
// a copy for a write (null without memory).
[[nodiscard]] u8* i2c_msg_dma_buffer_get(i2c_xfer_msg* msg, u32 threshold);
// Copies read data back when transferred, then frees a block of its own.
void i2c_msg_dma_buffer_put(u8* buf, i2c_xfer_msg* msg, bool transferred);

// ---------------------------------------------------------------------------
// Bus recovery and timings.

// Clocks SCL up to nine times until SDA is free.
[[nodiscard]] int i2c_generic_scl_recovery(i2c_bus_adapter* adap);
// -EOPNOTSUPP without recovery information.
[[nodiscard]] int i2c_recover_bus(i2c_bus_adapter* adap);

struct i2c_bus_timings {
    u32 bus_freq_hz;
    u32 scl_rise_ns;
    u32 scl_fall_ns;
    u32 scl_int_delay_ns;
    u32 sda_fall_ns;
    u32 sda_hold_ns;
    u32 digital_filter_width_ns;
    u32 analog_filter_cutoff_freq_hz;
};

// Fills what the device's firmware properties give, and the defaults for
// the rest when use_defaults (else leaves those fields as they were).
void i2c_parse_fw_timings(const zuv_device* dev, i2c_bus_timings* t, bool use_defaults);
// "Standard Mode (100 kHz)" and its siblings; "Unknown Mode".
const char* i2c_freq_mode_string(u32 bus_freq_hz);

}  // namespace vmod

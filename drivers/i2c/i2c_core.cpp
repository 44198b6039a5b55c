// The I2C core: adapters and their bus numbers, transfers with quirk checks
// and retries, clients, static board descriptions, attribute files and the
// small helpers around them.
#include <vantu/i2c.h>

#include <vantu/cpu.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/i2c_smbus.h>
#include <vantu/idr.h>
#include <vantu/interrupt.h>
#include <vantu/jiffies.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/ratelimit.h>
#include <vantu/rwsem.h>
#include <vantu/shims.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

// Transfers switch to the atomic path only when this is set and the CPU also has interrupts off;
// either condition alone keeps the normal locking path.
bool i2c_system_stopping;

namespace {

// Bus numbers -> adapters, under core_lock.
idr_map adapter_idr = idr_map_initial();
// Statically initialised with an empty, self-linked waiter list, so the lock can be taken before
// i2c_subsystem_init has run.
constinit mutex core_lock = {nullptr, {&core_lock.waiters, &core_lock.waiters}};
// Adapter and driver registration refuse with -EAGAIN while this is false.
bool bus_registered;

// Static board descriptions and the first dynamic bus number, under
// board_lock.
struct board_entry {
    list_head link;
    // Matched against the number of an adapter being registered; several entries may carry the
    // same one.
    int busnum;
    // A copy of the caller's record in which the resource array is duplicated too; other pointers
    // still refer to the caller's data.
    i2c_board_info_record info;
};
constinit rw_sleep_lock board_lock = {0, nullptr, {&board_lock.waiters, &board_lock.waiters}};
constinit list_head board_list = {&board_list, &board_list};
// Kept one above the highest bus number that has a static description: records for bus 2 raise it
// to 3, and dynamic adapters then get 3 or more.
int first_dynamic_bus_num;

// One host-notify interrupt per 7-bit address.
constexpr u32 seven_bit_addresses = 128;

// A ten-bit address reaches at most 0x3ff, so neither this offset nor the slave one overlaps the
// address bits.
constexpr u32 address_offset_ten_bit = 0xa000;
constexpr u32 address_offset_slave = 0x1000;

// Recovery clocks SCL at 100 kHz, nine pulses at most.
constexpr u32 recovery_half_period_ns = 2500;
constexpr int recovery_clock_count = 9;

// Adapters and clients share this bus type; their device type pointers tell them apart.
zuv_bus_type i2c_bus_type = {"i2c", nullptr, nullptr, nullptr};
zuv_device_driver dummy_driver = {"dummy", &i2c_bus_type, nullptr, nullptr, nullptr, nullptr};

// The adapter's memory belongs to whoever registered it, so the release frees nothing and just
// wakes the thread waiting in removal or in a failed registration.
void adapter_dev_release(zuv_device* dev) { completion_signal(&i2c_adapter_of(dev)->dev_released); }
// The client is freed here, so once its device record is initialised it must be given up by
// dropping the reference, not with kfree.
void client_dev_release(zuv_device* dev) { kfree(i2c_client_of(dev)); }

// The address of this object doubles as the test for "is an adapter" in i2c_name_show.
const zuv_device_type adapter_type = {"i2c_adapter", adapter_dev_release};
const zuv_device_type client_type = {"i2c_client", client_dev_release};

// The default lock operations: the adapter's bus lock.
void lock_bus_default(i2c_bus_adapter* adap, u32) { poll_lock_acquire(&adap->bus_lock); }
// Nonzero means the lock was taken. The ignored argument selects segment or root locking; both are
// the same lock in these defaults.
int trylock_bus_default(i2c_bus_adapter* adap, u32) { return poll_lock_try_acquire(&adap->bus_lock); }
void unlock_bus_default(i2c_bus_adapter* adap, u32) { poll_lock_release(&adap->bus_lock); }

// Installed at registration when an adapter brings no lock operations of its own.
constexpr i2c_bus_lock_ops default_lock_ops = {lock_bus_default, trylock_bus_default, unlock_bus_default};


// Holds core_lock until the enclosing scope ends. That is why users wrap it in a bare block when
// they go on to add, drop or wait for devices, which must not happen under this lock.
class core_lock_guard : public mutex_guard {
public:
    core_lock_guard() : mutex_guard(&core_lock) {}
};

// The address as names and "delete_device" show it: flags folded in.
u32 encoded_address(const i2c_client_record* client)
{
    // A plain client at 0x50 stays 0x50, a slave one becomes 0x1050 and a ten-bit client at 0x150
    // becomes 0xa150.
    u32 addr = client->addr;
    if (client->flags & I2C_CLIENT_TEN)
        addr |= address_offset_ten_bit;
    if (client->flags & I2C_CLIENT_SLAVE)
        addr |= address_offset_slave;
    return addr;
}

// Ten-bit addresses may be 0 to 0x3ff, 7-bit ones 1 to 0x7f. It must run before lock_address,
// which uses the address as a bitmap index without checking it.
int check_address_validity(u16 addr, u16 flags)
{
    if (flags & I2C_CLIENT_TEN)
        return addr > 0x3ff ? -EINVAL : 0;
    return addr == 0 || addr > 0x7f ? -EINVAL : 0;
}

// Marks a 7-bit address as being instantiated; -EBUSY when it already is.
int lock_address(i2c_bus_adapter* adap, u16 addr, u16 flags)
{
    // The bitmap tracks 7-bit addresses, so a ten-bit one is never refused here.
    if (flags & I2C_CLIENT_TEN)
        return 0;
    // The guard has to cover both the test and the set; if they were split, two callers could each
    // find the bit clear and go on with the same address.
    irq_lock_guard irq;
    // Address 0x50 is 80, which lands in word 2, bit 16.
    u32* word = &adap->addrs_in_instantiation[addr / 32];
    u32 bit = 1u << (addr % 32);
    if (*word & bit)
        return -EBUSY;
    *word |= bit;
    return 0;
}

// The bit marks a creation in progress, not a live client, so i2c_client_create clears it after
// success as well as after failure.
void unlock_address(i2c_bus_adapter* adap, u16 addr, u16 flags)
{
    if (flags & I2C_CLIENT_TEN)
        return;
    irq_lock_guard irq;
    adap->addrs_in_instantiation[addr / 32] &= ~(1u << (addr % 32));
}

// Off every list of its adapter; the caller holds the clients lock.
void client_unlink(i2c_client_record* client)
{
    // Both links are reset to point at themselves, so unlinking a client that was never on the
    // detected list, or is already off both, does no harm.
    list_del_init(&client->detected);
    list_del_init(&client->adapter_link);
}

// The next client of the adapter taken off its lists, or null.
i2c_client_record* client_take_first(i2c_bus_adapter* adap, list_head* list, list_head i2c_client_record::*member)
{
    // The lock covers just the removal from the lists; the caller unregisters the device after it
    // is dropped. A client taken here can't be picked up by a concurrent delete_device.
    mutex_guard guard(&adap->userspace_clients_lock);
    // The member pointer has to name the link that threads the given list, as a client has a
    // separate link for each of the two.
    auto* client = list_first_entry_or_null(list, member);
    if (client)
        client_unlink(client);
    return client;
}

// ---------------------------------------------------------------------------
// Quirks.

bool quirk_exceeded(u32 value, u32 limit) { return limit && value > limit; }

// Returns 0 or the -EOPNOTSUPP that i2c_quirk_error hands back. The caller guarantees at least one
// message, since msgs[0] is used for reporting.
int check_for_quirks(i2c_bus_adapter* adap, const i2c_xfer_msg* msgs, int num)
{
    const i2c_adapter_quirks* q = adap->quirks;
    // Zero means no limit on the number of messages.
    int max_num = q->max_num_msgs;
    bool do_len_check = true;

    // A combined-only adapter takes at most two messages, whatever max_num_msgs says. The pair
    // rules apply to exactly two; a single message falls through to the ordinary length limits.
    if (q->flags & I2C_AQ_COMB) {
        max_num = 2;
        // A valid pair is limited by the combined lengths alone.
        if (num == 2) {
            if ((q->flags & I2C_AQ_COMB_WRITE_FIRST) && (msgs[0].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[0], "1st comb msg must be write");
            if ((q->flags & I2C_AQ_COMB_READ_SECOND) && !(msgs[1].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[1], "2nd comb msg must be read");
            if ((q->flags & I2C_AQ_COMB_SAME_ADDR) && msgs[0].addr != msgs[1].addr)
                return i2c_quirk_error(adap, &msgs[0], "comb msg only to same addr");
            if (quirk_exceeded(msgs[0].len, q->max_comb_1st_msg_len))
                return i2c_quirk_error(adap, &msgs[0], "msg too long");
            if (quirk_exceeded(msgs[1].len, q->max_comb_2nd_msg_len))
                return i2c_quirk_error(adap, &msgs[1], "msg too long");
            do_len_check = false;
        }
    }

    // With I2C_AQ_COMB set, three messages are refused here because the limit was lowered to 2.
    if (max_num > 0 && num > max_num)
        return i2c_quirk_error(adap, &msgs[0], "too many messages");

    for (int i = 0; i < num; i++) {
        bool read = msgs[i].flags & I2C_M_RD;
        u16 len = msgs[i].len;
        // A limit of 0 means none. With max_read_len 32, a 32-byte read passes and a 33-byte one
        // is refused.
        if (do_len_check && quirk_exceeded(len, read ? q->max_read_len : q->max_write_len))
            return i2c_quirk_error(adap, &msgs[i], "msg too long");
        // This also applies to a combined pair, for which the ordinary length check above is
        // switched off.
        if (len == 0 && (q->flags & (read ? I2C_AQ_NO_ZERO_LEN_READ : I2C_AQ_NO_ZERO_LEN_WRITE)))
            return i2c_quirk_error(adap, &msgs[i], "no zero length");
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Registration helpers.

void scan_static_board_info(i2c_bus_adapter* adap)
{
    // The read side stays held while clients are created, so nothing reached from there may
    // register board records, which needs the write side.
    rwsem_acquire_read(&board_lock);
    list_head *pos, *next;
    list_for_each_safe(pos, next, &board_list) {
        auto* entry = list_entry(pos, &board_entry::link);
        if (entry->busnum != adap->nr)
            continue;
        // A failed device is logged and the loop goes on, so one bad record does not keep the
        // others on that bus from being created.
        if (IS_ERR(i2c_client_create(adap, &entry->info)))
            dev_print_err(&adap->dev, "Can't create device at 0x%02x\n", entry->info.addr);
    }
    rwsem_read_release(&board_lock);
}

// Drops recovery information the adapter cannot use.
void init_recovery(i2c_bus_adapter* adap)
{
    i2c_bus_recovery_info* bri = adap->bus_recovery_info;
    const char* err = nullptr;
    if (!bri)
        return;
    // Without a recovery function there is nothing to call, so the information is dropped without
    // a message.
    if (!bri->recover_bus) {
        adap->bus_recovery_info = nullptr;
        return;
    }
    // The line callbacks are checked for the generic routine alone; an adapter with its own
    // recover_bus keeps its information as it is.
    if (bri->recover_bus == i2c_generic_scl_recovery) {
        // The generic routine calls set_scl and get_scl without testing them, so both are
        // required. For SDA one callback is enough, because each is tested before use.
        if (!bri->set_scl || !bri->get_scl)
            err = "no {get|set}_scl() found";
        else if (!bri->set_sda && !bri->get_sda)
            err = "either get_sda() or set_sda() needed";
    }
    if (err) {
        dev_print_err(&adap->dev, "Not using recovery: %s\n", err);
        // With the pointer cleared, i2c_recover_bus answers -EOPNOTSUPP; the adapter itself still
        // registers.
        adap->bus_recovery_info = nullptr;
    }
}

// Takes core_lock itself, so the caller must not already hold it.
void idr_remove_locked(int nr)
{
    core_lock_guard guard;
    idr_remove_id(&adapter_idr, static_cast<u32>(nr));
}

// ---------------------------------------------------------------------------
// Attribute text.

// Parses "<address>" with an optional newline, as "%hi%c" does: 0 and the
// address, -1 when there is no number, -2 when more text follows.
int parse_attr_address(const char* text, u16* addr)
{
    s16 value = 0;
    char end = 0;
    // "0x50" converts one item and "0x50" with a newline two, and both are accepted. "0x50 1" also
    // converts two, but the second is a space, so it yields -2.
    int n = str_scanf(text, "%hi%c", &value, &end);
    if (n < 1)
        return -1;
    if (n > 1 && end != '\n')
        return -2;
    *addr = static_cast<u16>(value);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up.

// No firmware aliases exist here, so the first dynamic number stays where
// static board descriptions left it.
int i2c_subsystem_init()
{
    int err = bus_register_nop(&i2c_bus_type);
    if (err)
        return err;
    // Set as soon as the bus type exists, since adapters and drivers depend on that and not on the
    // dummy driver.
    bus_registered = true;
    err = driver_register_nop(&dummy_driver);
    if (err) {
        // Undone in reverse order: registrations are turned away again before the bus type goes.
        bus_registered = false;
        bus_unregister_nop(&i2c_bus_type);
    }
    return err;
}

// ---------------------------------------------------------------------------
// Adapters.

int i2c_register_adapter(i2c_bus_adapter* adap)
{
    // The caller has already reserved adap->nr, and each failure below ends at the label that
    // frees it. Checks that jump without setting err report this -EINVAL.
    int err = -EINVAL;

    if (WARN_ON(!bus_registered)) {
        err = -EAGAIN;
        goto err_remove_id;
    }
    if (WARN(!adap->name[0], "i2c adapter has no name"))
        goto err_remove_id;
    if (!adap->algo) {
        zuv_printk(KERN_ERR "i2c-core: adapter '%s': no algo supplied!\n", adap->name);
        goto err_remove_id;
    }

    // Locks, lists and the completion must be ready before the device is added, because other code
    // can reach the adapter from then on.
    if (!adap->lock_ops)
        adap->lock_ops = &default_lock_ops;
    // Clears a suspended mark and the already-warned mark left from an earlier registration of the
    // same adapter.
    adap->locked_flags = 0;
    poll_lock_init(&adap->bus_lock, "i2c_register_adapter", nullptr);
    poll_lock_init(&adap->mux_lock, "i2c_register_adapter", nullptr);
    mutex_setup(&adap->userspace_clients_lock, "&adap->userspace_clients_lock", nullptr);
    list_init(&adap->userspace_clients);
    list_init(&adap->clients);
    completion_setup(&adap->dev_released);
    // Zero counts as unset; an adapter's own timeout is kept.
    if (adap->timeout == 0)
        adap->timeout = zuv_hz;

    // An adapter without a functionality callback reports 0 and so gets no interrupt domain.
    if (i2c_adapter_functionality(adap) & I2C_FUNC_SMBUS_HOST_NOTIFY) {
        adap->host_notify_domain = irq_map_create_stub(adap, seven_bit_addresses, nullptr, adap);
        if (!adap->host_notify_domain) {
            err = -ENOMEM;
            zuv_printk(KERN_ERR "i2c-core: adapter '%s': can't create Host Notify IRQs (%d)\n", adap->name, err);
            goto err_remove_id;
        }
    }

    device_init_record(&adap->dev);
    adap->dev.bus = &i2c_bus_type;
    adap->dev.type = &adapter_type;
    {
        core_lock_guard guard;
        // Both add functions already stored this adapter under the number, so after them this
        // writes the same pointer again.
        idr_replace_entry(&adapter_idr, adap, static_cast<u32>(adap->nr));
    }
    err = device_name_set(&adap->dev, "i2c-%d", adap->nr);
    if (!err)
        err = device_add_record(&adap->dev);
    if (err) {
        zuv_printk(KERN_ERR "i2c-core: adapter '%s': can't register device (%d)\n", adap->name, err);
        {
            core_lock_guard guard;
            // Lookups by number find nothing from here on, while the number itself stays reserved
            // until the error label.
            idr_replace_entry(&adapter_idr, nullptr, static_cast<u32>(adap->nr));
        }
        device_put_ref(&adap->dev);
        // A lookup may have taken a reference before the entry was cleared. Waiting for the
        // release means nobody still holds the device when the caller gets the error and may free
        // the adapter.
        completion_wait(&adap->dev_released);
        goto err_remove_id;
    }

    init_recovery(adap);

    // Numbers from first_dynamic_bus_num up have no static records, so the scan is skipped for
    // them. With records for buses 0 and 2 the limit is 3: adapter 1 is scanned without a match,
    // adapter 3 is not scanned.
    if (adap->nr < first_dynamic_bus_num)
        scan_static_board_info(adap);
    return 0;

err_remove_id:
    // A refused adapter leaves its number free again.
    idr_remove_locked(adap->nr);
    return err;
}

int i2c_adapter_add_dynamic(i2c_bus_adapter* adap)
{
    int id;
    {
        core_lock_guard guard;
        // Starting at the first dynamic number keeps static bus numbers from being handed out; the
        // end of 0 means no upper bound.
        id = idr_alloc_in_range(&adapter_idr, adap, first_dynamic_bus_num, 0, ALLOC_KERNEL);
    }
    if (WARN(id < 0, "couldn't get idr"))
        return id;
    // The number must be stored before registration, which uses it for the device name, the board
    // scan and the cleanup on failure.
    adap->nr = id;
    return i2c_register_adapter(adap);
}

int i2c_adapter_add_numbered(i2c_bus_adapter* adap)
{
    // A number of -1 asks for any free dynamic one.
    if (adap->nr == -1)
        return i2c_adapter_add_dynamic(adap);
    int id;
    {
        // The range's end would overflow at the largest id; 0 means no end.
        int end = adap->nr >= static_cast<int>(IDR_ID_MAX) ? 0 : adap->nr + 1;
        core_lock_guard guard;
        // The range normally holds a single number: asking for bus 5 searches from 5 up to but not
        // including 6.
        id = idr_alloc_in_range(&adapter_idr, adap, adap->nr, end, ALLOC_KERNEL);
    }
    // No space in a range of one number means that number is taken, hence -EBUSY. Other errors
    // pass through unchanged.
    if (WARN(id < 0, "couldn't get idr"))
        return id == -ENOSPC ? -EBUSY : id;
    return i2c_register_adapter(adap);
}

void i2c_adapter_remove(i2c_bus_adapter* adap)
{
    {
        core_lock_guard guard;
        // An adapter that was not registered, or was already removed, does not match its entry, so
        // the call returns without touching anything.
        if (adap->nr < 0 || idr_lookup(&adapter_idr, static_cast<u32>(adap->nr)) != adap)
            return;
        // Lookups fail from here on; the number stays taken until the end.
        idr_replace_entry(&adapter_idr, nullptr, static_cast<u32>(adap->nr));
    }
    i2c_adapter_remove_step_nop(&adap->dev);

    // Clients made through "new_device" first, then every other one: each
    // holds the adapter's device, whose release the removal waits for.
    while (i2c_client_record* client =
               client_take_first(adap, &adap->userspace_clients, &i2c_client_record::detected)) {
        // Runs without the clients lock. Dropping the last reference frees the client, so it must
        // not be used after this.
        device_unregister_record(&client->dev);
    }
    // Clients made through "new_device" are on this list too, but the first loop took them off
    // both, so none is unregistered twice.
    while (i2c_client_record* client = client_take_first(adap, &adap->clients, &i2c_client_record::adapter_link))
        device_unregister_record(&client->dev);

    if (adap->host_notify_domain) {
        irq_map_remove_nop(adap->host_notify_domain);
        adap->host_notify_domain = nullptr;
    }

    device_unregister_record(&adap->dev);
    // Blocks until everyone who got the adapter from i2c_adapter_get_by_number has put it back. A
    // caller still holding such a reference itself would wait forever.
    completion_wait(&adap->dev_released);

    // The number is freed last, so no new adapter can claim the same "i2c-N" name while the old
    // device still exists.
    idr_remove_locked(adap->nr);
    // The adapter may be added again.
    memset(&adap->dev, 0, sizeof(adap->dev));
}

i2c_bus_adapter* i2c_adapter_get_by_number(int nr)
{
    if (nr < 0)
        return nullptr;
    // Lookup and reference are taken under one lock hold. Removal clears the entry under the same
    // lock, so an adapter found here can't be released before the reference is counted.
    core_lock_guard guard;
    auto* adap = static_cast<i2c_bus_adapter*>(idr_lookup(&adapter_idr, static_cast<u32>(nr)));
    // The entry may be null for a number that is reserved but being removed. On success the caller
    // owns a reference and returns it with i2c_adapter_put.
    if (adap)
        device_get_ref(&adap->dev);
    return adap;
}

void i2c_adapter_put(i2c_bus_adapter* adap)
{
    if (adap)
        device_put_ref(&adap->dev);
}

void i2c_adapter_mark_suspended(i2c_bus_adapter* adap)
{
    // Transfers test the flag while holding the bus lock. With the default lock operations, taking
    // it here waits for a running transfer, and later ones see the mark.
    adap->lock_ops->lock_bus(adap, I2C_LOCK_ROOT_ADAPTER);
    adap->locked_flags |= 1u << I2C_ALF_IS_SUSPENDED;
    adap->lock_ops->unlock_bus(adap, I2C_LOCK_ROOT_ADAPTER);
}

void i2c_adapter_mark_resumed(i2c_bus_adapter* adap)
{
    adap->lock_ops->lock_bus(adap, I2C_LOCK_ROOT_ADAPTER);
    // Only the suspended bit is cleared. The reported bit stays, so the warning appears once per
    // registration, not once per suspend.
    adap->locked_flags &= ~(1u << I2C_ALF_IS_SUSPENDED);
    adap->lock_ops->unlock_bus(adap, I2C_LOCK_ROOT_ADAPTER);
}

u32 i2c_adapter_functionality(i2c_bus_adapter* adap)
{
    return adap->algo && adap->algo->functionality ? adap->algo->functionality(adap) : 0;
}

// ---------------------------------------------------------------------------
// Transfers.

bool i2c_in_atomic_xfer_mode() { return i2c_system_stopping && !cpu_irqs_enabled(); }

int i2c_lock_bus_for_xfer(i2c_bus_adapter* adap)
{
    if (i2c_in_atomic_xfer_mode()) {
        // A missing atomic handler brings a warning and no refusal; i2c_xfer_core then falls back
        // to the ordinary handler.
        WARN(!adap->algo->xfer_atomic && !adap->algo->smbus_xfer_atomic, "No atomic I2C transfer handler for '%s'\n",
             device_name(&adap->dev));
        // With interrupts off during shutdown the lock's holder may never run again, so a taken
        // lock gives -EAGAIN instead of a wait.
        return adap->lock_ops->trylock_bus(adap, I2C_LOCK_SEGMENT) ? 0 : -EAGAIN;
    }
    adap->lock_ops->lock_bus(adap, I2C_LOCK_SEGMENT);
    return 0;
}

void i2c_unlock_bus(i2c_bus_adapter* adap) { adap->lock_ops->unlock_bus(adap, I2C_LOCK_SEGMENT); }

// The locking entry point: code that already holds the bus lock must call i2c_xfer_core instead.
int i2c_xfer_msgs(i2c_bus_adapter* adap, i2c_xfer_msg* msgs, int num)
{
    int err = i2c_lock_bus_for_xfer(adap);
    if (err)
        return err;
    int ret = i2c_xfer_core(adap, msgs, num);
    i2c_unlock_bus(adap);
    return ret;
}

// Expects the bus lock to be held, as the suspend flags and the adapter's handler are used without
// further locking.
int i2c_xfer_core(i2c_bus_adapter* adap, i2c_xfer_msg* msgs, int num)
{
    // The ordinary handler is required even when an atomic one exists, because it is the fallback
    // below.
    if (!adap->algo->xfer)
        return -EOPNOTSUPP;
    // Checked before the quirks, which read msgs[0] without a test of their own.
    if (WARN_ON(!msgs || num < 1))
        return -EINVAL;

    int err = i2c_check_suspended(adap);
    if (err)
        return err;

    // A quirk violation is refused before the hardware is touched and is not retried.
    if (adap->quirks && check_for_quirks(adap, msgs, num))
        return -EOPNOTSUPP;

    auto xfer = i2c_in_atomic_xfer_mode() && adap->algo->xfer_atomic ? adap->algo->xfer_atomic : adap->algo->xfer;
    // Each call of the lambda sends the whole message array from the first message on.
    return i2c_retry_while_busy(adap, [&] { return xfer(adap, msgs, num); });
}

// Runs under the bus lock, since the update of locked_flags below is a plain read and write.
int i2c_check_suspended(i2c_bus_adapter* adap)
{
    if (!(adap->locked_flags & (1u << I2C_ALF_IS_SUSPENDED)))
        return 0;
    if (!(adap->locked_flags & (1u << I2C_ALF_SUSPEND_REPORTED))) {
        // Marks the warning as given, so further transfers in the same state fail quietly with
        // -ESHUTDOWN.
        adap->locked_flags |= 1u << I2C_ALF_SUSPEND_REPORTED;
        zuv_warn(VMOD_FILE_LABEL, __LINE__, taint_warn, "%s %s: Transfer while suspended\n",
                 device_driver_label(&adap->dev), device_name(&adap->dev));
    }
    return -ESHUTDOWN;
}

int i2c_quirk_error(i2c_bus_adapter* adap, const i2c_xfer_msg* msg, const char* err_msg)
{
    // One window serves all adapters, so a noisy one can use up the messages of another. The error
    // is returned whether or not it is logged.
    static ratelimit_window window = ratelimit_default_window;
    if (ratelimit_allow(&window, "i2c_quirk_error"))
        dev_print_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", err_msg, msg->addr, msg->len,
                      (msg->flags & I2C_M_RD) ? "read" : "write");
    return -EOPNOTSUPP;
}

// ---------------------------------------------------------------------------
// Clients.

i2c_client_record* i2c_client_create(i2c_bus_adapter* adap, const i2c_board_info_record* info)
{
    // Fields not set below stay zero. The result is a client or an error pointer, not null.
    auto* client = static_cast<i2c_client_record*>(kzalloc(sizeof(i2c_client_record), ALLOC_KERNEL));
    if (!client)
        return ERR_PTR<i2c_client_record>(-ENOMEM);

    client->adapter = adap;
    client->platform_data = info->platform_data;
    client->flags = info->flags;
    client->addr = info->addr;
    client->init_irq = info->irq;
    // Zero means no interrupt was given directly, so the resources are searched for one.
    if (!client->init_irq)
        client->init_irq = i2c_client_irq_query_stub(info->resources, info->num_resources);
    string_copy_bounded(client->name, info->type, sizeof(client->name));
    // Both links must be valid before anything can unlink the client, even if it never joins the
    // detected list.
    list_init(&client->detected);
    list_init(&client->adapter_link);

    int err = check_address_validity(client->addr, client->flags);
    if (err) {
        dev_print_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", (client->flags & I2C_CLIENT_TEN) ? 10 : 7,
                      client->addr);
        // The device record is not initialised yet, so the memory is freed directly; after
        // device_init_record the release does it.
        kfree(client);
        return ERR_PTR<i2c_client_record>(err);
    }

    // Fails with -EBUSY while another thread is creating a client at the same 7-bit address.
    err = lock_address(adap, client->addr, client->flags);
    if (err) {
        kfree(client);
        return ERR_PTR<i2c_client_record>(err);
    }

    device_init_record(&client->dev);
    client->dev.parent = &adap->dev;
    client->dev.bus = &i2c_bus_type;
    client->dev.type = &client_type;
    // Without an explicit name, 0x50 on adapter 1 gives "1-0050" and ten-bit 0x150 gives "1-a150".
    if (info->dev_name)
        err = device_name_set(&client->dev, "i2c-%s", info->dev_name);
    else
        err = device_name_set(&client->dev, "%d-%04x", adap->nr, encoded_address(client));
    if (!err)
        err = i2c_client_register_step_stub(&client->dev, info->swnode);
    if (!err)
        err = device_add_record(&client->dev);
    if (err) {
        dev_print_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr,
                      err);
        // Must come before the reference is dropped, because that can free the client whose
        // address is read here.
        unlock_address(adap, client->addr, client->flags);
        device_put_ref(&client->dev);  // the release frees it
        return ERR_PTR<i2c_client_record>(err);
    }
    unlock_address(adap, client->addr, client->flags);

    // The client is listed only once its device has been added, so adapter removal does not meet
    // one that is half registered.
    mutex_guard guard(&adap->userspace_clients_lock);
    list_add_tail(&client->adapter_link, &adap->clients);
    return client;
}

void i2c_client_unregister(i2c_client_record* client)
{
    // Takes null and error pointers, so the result of a failed creation can be passed in
    // unchecked.
    if (IS_ERR_OR_NULL(client))
        return;
    {
        // The block ends the lock before the device is unregistered, and the unlink keeps adapter
        // removal from handling this client as well.
        mutex_guard guard(&client->adapter->userspace_clients_lock);
        client_unlink(client);
    }
    device_unregister_record(&client->dev);
}

i2c_client_record* i2c_client_create_dummy(i2c_bus_adapter* adap, u16 address)
{
    // The record can live on the stack, since the type, address and flags are copied into the
    // client.
    i2c_board_info_record info = {};
    string_copy_bounded(info.type, "dummy", sizeof(info.type));
    info.addr = address;
    return i2c_client_create(adap, &info);
}

i2c_client_record* i2c_client_create_smbus_alert(i2c_bus_adapter* adap, void* setup)
{
    i2c_board_info_record info = {};
    string_copy_bounded(info.type, "smbus_alert", sizeof(info.type));
    // 0x0c is the SMBus Alert Response Address, so the caller does not choose one.
    info.addr = 0x0c;
    // The pointer alone is stored in the client, so the setup data must outlive it.
    info.platform_data = setup;
    return i2c_client_create(adap, &info);
}

// ---------------------------------------------------------------------------
// Clients found by probing.

namespace {

// Probing stays off the addresses reserved by the bus standard.
constexpr u16 first_probe_address = 0x08;
constexpr u16 last_probe_address = 0x77;
// On x86 the sensor chip that may sit there locks up on a quick command.
constexpr u16 hwmon_only_read_address = 0x73;
constexpr u32 class_hwmon = 1u << 0;

// A write-protect latch at 0x30-0x37 and EEPROMs at 0x50-0x5f take a quick
// write as a command, so those are probed with a read.
bool quick_write_unsafe(u16 addr) { return (addr & ~0x07) == 0x30 || (addr & ~0x0f) == 0x50; }

bool address_in_use(i2c_bus_adapter* adap, u16 addr)
{
    mutex_guard guard(&adap->userspace_clients_lock);
    list_head *pos, *next;
    list_for_each_safe(pos, next, &adap->clients) {
        auto* client = list_entry(pos, &i2c_client_record::adapter_link);
        // Ten-bit clients are skipped because their addresses are a separate space: a ten-bit
        // 0x050 does not occupy 7-bit 0x50.
        if (!(client->flags & I2C_CLIENT_TEN) && client->addr == addr)
            return true;
    }
    return false;
}

}  // namespace

bool i2c_probe_address_default(i2c_bus_adapter* adap, u16 addr)
{
    u32 func = i2c_adapter_functionality(adap);
    i2c_smbus_data dummy;
    int err;
    // The order matters: the special read comes first, then the quick write where it is harmless,
    // then a byte read. Address 0x50 skips the quick write, so without byte-read support it ends
    // in the warning.
    if (addr == hwmon_only_read_address && (adap->class_bits & class_hwmon) &&
        (func & I2C_FUNC_SMBUS_READ_BYTE_DATA)) {
        err = i2c_smbus_run(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &dummy);
    } else if (!quick_write_unsafe(addr) && (func & I2C_FUNC_SMBUS_QUICK)) {
        err = i2c_smbus_run(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
    } else if (func & I2C_FUNC_SMBUS_READ_BYTE) {
        err = i2c_smbus_run(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &dummy);
    } else {
        dev_print_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n", addr);
        err = -EOPNOTSUPP;
    }
    // Any result that is not an error counts as a device answering; the byte read is discarded.
    return err >= 0;
}

i2c_client_record* i2c_client_create_scanned(i2c_bus_adapter* adap, i2c_board_info_record* info,
                                             const u16* addr_list, bool (*probe)(i2c_bus_adapter* adap, u16 addr))
{
    if (!probe)
        probe = i2c_probe_address_default;
    // The list must end with I2C_CLIENT_END, as no length is passed.
    for (; *addr_list != I2C_CLIENT_END; addr_list++) {
        u16 addr = *addr_list;
        if (addr < first_probe_address || addr > last_probe_address) {
            dev_print_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr);
            continue;
        }
        if (address_in_use(adap, addr))
            continue;
        if (probe(adap, addr)) {
            // The caller's record is changed and keeps the address that answered.
            info->addr = addr;
            // The first address that answers decides the outcome; if creating the client fails,
            // that error is returned and later addresses are not tried.
            return i2c_client_create(adap, info);
        }
    }
    return ERR_PTR<i2c_client_record>(-ENODEV);
}

int i2c_register_board_info(int busnum, const i2c_board_info_record* info, u32 len)
{
    int status = 0;
    rwsem_acquire_write(&board_lock);
    // Raised before any record is copied, and it stays raised if an allocation below fails.
    // Adapters registered earlier are not scanned again for the new records.
    if (busnum >= first_dynamic_bus_num)
        first_dynamic_bus_num = busnum + 1;
    for (; len; len--, info++) {
        auto* entry = static_cast<board_entry*>(kzalloc(sizeof(board_entry), ALLOC_KERNEL));
        if (!entry) {
            status = -ENOMEM;
            // Records linked before the failure stay on the list.
            break;
        }
        entry->busnum = busnum;
        // A shallow copy: platform_data, dev_name and swnode still point at the caller's data,
        // which must stay valid. The resources are replaced by a private copy below.
        entry->info = *info;
        if (info->resources) {
            entry->info.resources = static_cast<const io_resource*>(
                kmalloc_memdup(info->resources, sizeof(io_resource) * info->num_resources, ALLOC_KERNEL));
            if (!entry->info.resources) {
                kfree(entry);
                status = -ENOMEM;
                break;
            }
        }
        list_add_tail(&entry->link, &board_list);
    }
    rwsem_write_release(&board_lock);
    return status;
}

// A count that does not fit the message's 16-bit length is refused rather
// than cut short and reported whole.
int i2c_transfer_buffer_flags(const i2c_client_record* client, u8* buf, int count, u16 flags)
{
    if (count < 0 || count > 0xffff)
        return -EINVAL;
    // The client's ten-bit flag is merged in, so callers pass just the extra message flags.
    i2c_xfer_msg msg = {client->addr, static_cast<u16>(flags | (client->flags & I2C_M_TEN)), static_cast<u16>(count),
                        buf};
    int ret = i2c_xfer_msgs(client->adapter, &msg, 1);
    // One message sent means the whole buffer went out, so the byte count is returned; anything
    // else is passed on unchanged.
    return ret == 1 ? count : ret;
}

int i2c_client_driver_register(i2c_client_driver* drv)
{
    if (WARN_ON(!bus_registered))
        return -EAGAIN;
    drv->driver.bus = &i2c_bus_type;
    return driver_register_nop(&drv->driver);
}

void i2c_client_driver_unregister(i2c_client_driver* drv) { driver_unregister_nop(&drv->driver); }

// ---------------------------------------------------------------------------
// Attribute files.

long i2c_adapter_new_device_store(i2c_bus_adapter* adap, const char* buf, usize count)
{
    zuv_device* dev = &adap->dev;
    i2c_board_info_record info = {};
    long ret = -EINVAL;

    // The private copy is zero-terminated, which the string search and the number parser need.
    char* text = kmalloc_memdup_terminated(buf, count, ALLOC_KERNEL);
    if (!text)
        return -ENOMEM;

    const char* blank = strchr(text, ' ');
    if (!blank) {
        dev_print_err(dev, "%s: Missing parameters\n", "new_device");
        goto out;
    }
    // At most I2C_NAME_SIZE - 1 characters fit, which leaves the last byte of the zeroed type
    // field as terminator for the copy below.
    if (static_cast<usize>(blank - text) > I2C_NAME_SIZE - 1) {
        dev_print_err(dev, "%s: Invalid device name\n", "new_device");
        goto out;
    }
    memcpy(info.type, text, static_cast<usize>(blank - text));

    switch (parse_attr_address(blank + 1, &info.addr)) {
    case -1:
        dev_print_err(dev, "%s: Can't parse I2C address\n", "new_device");
        goto out;
    case -2:
        dev_print_err(dev, "%s: Extra parameters\n", "new_device");
        goto out;
    default:
        break;
    }

    {
        // The flags stay 0, so only 7-bit clients can be made this way; an encoded ten-bit address
        // such as 0xa150 is refused as invalid.
        i2c_client_record* client = i2c_client_create(adap, &info);
        if (IS_ERR(client)) {
            ret = PTR_ERR(client);
            goto out;
        }
        // i2c_client_create has already released this lock. Joining this second list is what lets
        // delete_device find the client.
        mutex_guard guard(&adap->userspace_clients_lock);
        list_add_tail(&client->detected, &adap->userspace_clients);
    }
    dev_print_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
    ret = static_cast<long>(count);
out:
    kfree(text);
    return ret;
}

long i2c_adapter_delete_device_store(i2c_bus_adapter* adap, const char* buf, usize count)
{
    zuv_device* dev = &adap->dev;
    u16 addr = 0;

    char* text = kmalloc_memdup_terminated(buf, count, ALLOC_KERNEL);
    if (!text)
        return -ENOMEM;
    int parsed = parse_attr_address(text, &addr);
    kfree(text);
    if (parsed == -1) {
        dev_print_err(dev, "%s: Can't parse I2C address\n", "delete_device");
        return -EINVAL;
    }
    if (parsed == -2) {
        dev_print_err(dev, "%s: Extra parameters\n", "delete_device");
        return -EINVAL;
    }

    i2c_client_record* found = nullptr;
    {
        mutex_guard guard(&adap->userspace_clients_lock);
        list_head *pos, *next;
        // Just the clients made through "new_device" are searched, so those from drivers or board
        // records can't be deleted here.
        list_for_each_safe(pos, next, &adap->userspace_clients) {
            auto* client = list_entry(pos, &i2c_client_record::detected);
            if (encoded_address(client) == addr) {
                // Unlinking under the lock makes this caller the sole one to unregister the
                // client, even if two deletes name the same address.
                client_unlink(client);
                found = client;
                break;
            }
        }
    }
    if (!found) {
        dev_print_err(dev, "%s: Can't find device in list\n", "delete_device");
        return -ENOENT;
    }
    // Logged before unregistering, which may free the client and its name.
    dev_print_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", found->name, found->addr);
    device_unregister_record(&found->dev);
    return static_cast<long>(count);
}

int i2c_name_show(zuv_device* dev, char* buf)
{
    // The device type decides which enclosing structure the device belongs to, so any device that
    // is not an adapter must be a client.
    const char* name = dev->type == &adapter_type ? i2c_adapter_of(dev)->name : i2c_client_of(dev)->name;
    return str_printf_clamped(buf, PAGE_SIZE, "%s\n", name);
}

int i2c_modalias_show(zuv_device* dev, char* buf)
{
    return str_printf_clamped(buf, PAGE_SIZE, "i2c:%s\n", i2c_client_of(dev)->name);
}

// ---------------------------------------------------------------------------
// DMA-safe buffers.

u8* i2c_msg_dma_buffer_get(i2c_xfer_msg* msg, u32 threshold)
{
    // Null means no DMA buffer, here as well as after a failed allocation below. With a threshold
    // of 8, a 7-byte message gets null and an 8-byte one a buffer.
    if (msg->len == 0 || msg->len < threshold)
        return nullptr;
    if (msg->flags & I2C_M_DMA_SAFE)
        return msg->buf;
    // Zeroed because i2c_msg_dma_buffer_put copies back the full length, including bytes the
    // transfer may not have filled.
    if (msg->flags & I2C_M_RD)
        return static_cast<u8*>(kzalloc(msg->len, ALLOC_KERNEL));
    return static_cast<u8*>(kmalloc_memdup(msg->buf, msg->len, ALLOC_KERNEL));
}

void i2c_msg_dma_buffer_put(u8* buf, i2c_xfer_msg* msg, bool transferred)
{
    // Nothing to copy or free when no buffer was given or the message's own was used.
    if (!buf || buf == msg->buf)
        return;
    // Data goes back only for a read that took place; a failed one leaves the message's buffer
    // untouched.
    if (transferred && (msg->flags & I2C_M_RD))
        memcpy(msg->buf, buf, msg->len);
    kfree(buf);
}

// ---------------------------------------------------------------------------
// Bus recovery.

// Up to nine clocks at 100 kHz: a device stuck in the middle of sending a
// byte shifts it out and lets SDA go at its acknowledge bit.
int i2c_generic_scl_recovery(i2c_bus_adapter* adap)
{
    i2c_bus_recovery_info* bri = adap->bus_recovery_info;
    int ret = 0;

    if (bri->prepare_recovery)
        bri->prepare_recovery(adap);
    // SCL is let go high first, so that the check at the top of the loop can tell a line held low
    // from outside.
    bri->set_scl(adap, 1);
    ndelay_ns(recovery_half_period_ns);
    for (int i = 0; i < recovery_clock_count; i++) {
        if (!bri->get_scl(adap)) {
            dev_print_err(&adap->dev, "SCL is stuck low, exit recovery\n");
            ret = -EBUSY;
            // Leaves the loop instead of returning, so that unprepare_recovery still runs.
            break;
        }
        bri->set_scl(adap, 0);
        ndelay_ns(recovery_half_period_ns);
        bri->set_scl(adap, 1);
        // SDA is released while SCL is high, so a line that still reads low is being held by a
        // device.
        if (bri->set_sda)
            bri->set_sda(adap, 1);
        ndelay_ns(recovery_half_period_ns);
        // Stops at the first clock after which SDA reads high. Without get_sda all nine clocks are
        // sent.
        if (bri->get_sda && bri->get_sda(adap))
            break;
    }
    if (bri->unprepare_recovery)
        bri->unprepare_recovery(adap);
    return ret;
}

int i2c_recover_bus(i2c_bus_adapter* adap)
{
    if (!adap->bus_recovery_info)
        return -EOPNOTSUPP;
    // No test of recover_bus is needed, since init_recovery drops information that lacks it.
    return adap->bus_recovery_info->recover_bus(adap);
}

// ---------------------------------------------------------------------------
// Bus speeds and timings.

namespace {

constexpr u32 standard_mode_hz = 100000;
constexpr u32 fast_mode_hz = 400000;

struct freq_mode {
    u32 hz;
    const char* name;
};

// Looked up by exact frequency: 400000 finds Fast Mode, while 390000 gives "Unknown Mode".
constexpr freq_mode freq_modes[] = {
    {standard_mode_hz, "Standard Mode (100 kHz)"},
    {fast_mode_hz, "Fast Mode (400 kHz)"},
    {1000000, "Fast Mode Plus (1.0 MHz)"},
    {1400000, "Turbo Mode (1.4 MHz)"},
    {3400000, "High Speed Mode (3.4 MHz)"},
    {5000000, "Ultra Fast Mode (5.0 MHz)"},
};

void parse_timing(const zuv_device* dev, const char* prop, u32* value, u32 def, bool use_defaults)
{
    // A nonzero result means the property could not be read; the default is then stored only if
    // the caller asked for defaults.
    if (device_property_read_u32_stub(dev, prop, value) && use_defaults)
        *value = def;
}

}  // namespace

const char* i2c_freq_mode_string(u32 bus_freq_hz)
{
    for (const auto& mode : freq_modes)
        if (mode.hz == bus_freq_hz)
            return mode.name;
    return "Unknown Mode";
}

void i2c_parse_fw_timings(const zuv_device* dev, i2c_bus_timings* t, bool use_defaults)
{
    bool u = use_defaults;
    // The frequency must be read first, because the default rise and fall times depend on it.
    parse_timing(dev, "clock-frequency", &t->bus_freq_hz, standard_mode_hz, u);
    // Defaults by speed: 100000 Hz gives 1000 ns rise and 300 ns fall, 400000 Hz gives 300 and
    // 300, and 1000000 Hz gives 120 and 120.
    u32 rise = t->bus_freq_hz <= standard_mode_hz ? 1000 : t->bus_freq_hz <= fast_mode_hz ? 300 : 120;
    parse_timing(dev, "i2c-scl-rising-time-ns", &t->scl_rise_ns, rise, u);
    parse_timing(dev, "i2c-scl-falling-time-ns", &t->scl_fall_ns, t->bus_freq_hz <= fast_mode_hz ? 300 : 120, u);
    parse_timing(dev, "i2c-scl-internal-delay-ns", &t->scl_int_delay_ns, 0, u);
    // Defaults to the SCL fall time just settled above, so it has to come after that line.
    parse_timing(dev, "i2c-sda-falling-time-ns", &t->sda_fall_ns, t->scl_fall_ns, u);
    parse_timing(dev, "i2c-sda-hold-time-ns", &t->sda_hold_ns, 0, u);
    parse_timing(dev, "i2c-digital-filter-width-ns", &t->digital_filter_width_ns, 0, u);
    parse_timing(dev, "i2c-analog-filter-cutoff-frequency", &t->analog_filter_cutoff_freq_hz, 0, u);
}

}  // namespace vmod

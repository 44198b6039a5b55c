// The DisplayPort AUX channel: native DPCD accesses with their retries,
// I2C over AUX (the channel's DDC adapter), the adapter's registration and
// the sink CRC capture.
#include <drm/drm_dp_helper.h>

#include "drm_dp_helper_internal.h"

#include <drm/drm_device.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/printk.h>
#include <vantu/ratelimit.h>
#include <vantu/string.h>

namespace vmod {

int zuv515_dp_aux_i2c_transfer_size = DP_AUX_MAX_PAYLOAD_BYTES;
int zuv515_dp_aux_i2c_speed_khz = 10;

namespace {

constexpr int native_attempts = 32;
constexpr u32 aux_retry_min_us = 500;
constexpr u32 aux_retry_max_us = 600;
constexpr u32 crc_retry_min_us = 1000;
constexpr u32 crc_retry_max_us = 2000;

// Most bytes of a DPCD access the traffic log shows.
constexpr int dpcd_log_bytes = 20;

constexpr int add_without_device_warn_line = 1804;
constexpr int crc_not_started_warn_line = 1666;
constexpr int crc_without_crtc_warn_line = 1698;

// I2C over AUX: an I2C DEFER earns one more attempt, this many at most.
constexpr int i2c_max_extra_retries = 7;
constexpr int i2c_min_retries = 7;
// The durations an I2C-over-AUX attempt is measured with, in microseconds:
// the request and reply on the AUX wire (preamble, sync, header, stop),
// 8 per data byte, and the sink's turnaround.
constexpr int aux_request_us = 66;
constexpr int aux_reply_us = 42;
constexpr int aux_byte_us = 8;
constexpr int aux_turnaround_us = 500;
// The I2C side: the address byte and the stop (11 bit times) and 9 bit
// times per data byte, at the assumed DDC speed.
constexpr int i2c_address_bit_times = 11000;
constexpr int i2c_byte_bit_times = 9000;

constexpr int adapter_retries = 3;
constexpr u32 crc_bytes = 6;

constexpr u32 aux_i2c_functionality = I2C_FUNC_I2C | I2C_FUNC_10BIT_ADDR | I2C_FUNC_SMBUS_EMUL |
                                      I2C_FUNC_SMBUS_READ_BLOCK_DATA | I2C_FUNC_SMBUS_BLOCK_PROC_CALL;
static_assert(aux_i2c_functionality == 0x0fff800b);

bool add_without_device_warned;

ratelimit_window i2c_timeout_ratelimit = ratelimit_default_window;

dp_aux_channel* aux_of_adapter(i2c_bus_adapter* adapter)
{
    return container_of(adapter, &dp_aux_channel::ddc_adapter);
}

void aux_retry_sleep() { zuv_delay_us(aux_retry_min_us, aux_retry_max_us); }

// The traffic log line of one DPCD access, with up to 20 of its bytes.
void log_dpcd_access(const dp_aux_channel* aux, u32 address, const char* direction, int ret, const void* buffer)
{
    if (ret > 0)
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_DP, "%s: 0x%05x AUX %s (ret=%3d) %*ph\n", dp_aux_name(aux),
                         address, direction, ret, ret < dpcd_log_bytes ? ret : dpcd_log_bytes, buffer);
    else
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_DP, "%s: 0x%05x AUX %s (ret=%3d)\n", dp_aux_name(aux), address,
                         direction, ret);
}

// ---------------------------------------------------------------------------
// I2C over AUX.

bool i2c_msg_is_read(const dp_aux_message* msg) { return (msg->req & ~DP_AUX_I2C_MOT) == DP_AUX_I2C_READ; }

// How many attempts one message gets: enough to cover the time the sink
// needs on a slow DDC bus, and never fewer than seven.
int i2c_retry_budget(const dp_aux_message* msg)
{
    int bytes = static_cast<int>(msg->len);
    bool read = i2c_msg_is_read(msg);
    int request_us = aux_request_us + (read ? 0 : aux_byte_us * bytes);
    int reply_us = aux_reply_us + (read ? aux_byte_us * bytes : 0);
    int aux_time_us = request_us + reply_us + aux_turnaround_us;
    int speed = zuv515_dp_aux_i2c_speed_khz;
    int i2c_time_us = (i2c_address_bit_times + i2c_byte_bit_times * bytes + speed - 1) / speed;
    int budget = (i2c_time_us + aux_time_us - 1) / aux_time_us;
    return budget > i2c_min_retries ? budget : i2c_min_retries;
}

// A deferred or short write goes on as write-status-update polls, so that
// the sink reports how far the write got.
void i2c_write_status_update(dp_aux_message* msg)
{
    if ((msg->req & ~DP_AUX_I2C_MOT) == DP_AUX_I2C_WRITE)
        msg->req = static_cast<u8>((msg->req & DP_AUX_I2C_MOT) | DP_AUX_I2C_WRITE_STATUS_UPDATE);
}

// The request of an I2C message: MOT keeps the transaction open until the
// message that asks for STOP.
void i2c_set_request(dp_aux_message* msg, const i2c_xfer_msg* i2c_msg)
{
    msg->req = (i2c_msg->flags & I2C_M_RD) ? DP_AUX_I2C_READ : DP_AUX_I2C_WRITE;
    if (!(i2c_msg->flags & I2C_M_STOP))
        msg->req |= DP_AUX_I2C_MOT;
}

// Moves the whole chunk, asking again for what a short reply left. The
// result is the chunk's size, or the shortest partial reply seen, which
// becomes the chunk size for the rest of the message.
int i2c_drain_chunk(dp_aux_channel* aux, dp_aux_message* chunk)
{
    dp_aux_message msg = *chunk;
    int ret = static_cast<int>(chunk->len);
    while (msg.len > 0) {
        int err = drm_dp_i2c_do_msg(aux, &msg);
        if (err <= 0)
            return err == 0 ? -EPROTO : err;
        if (static_cast<usize>(err) < msg.len && err < ret) {
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS,
                             "%s: Partial I2C reply: requested %zu bytes got %d bytes\n", dp_aux_name(aux), msg.len,
                             err);
            ret = err;
        }
        msg.len -= static_cast<usize>(err);
        msg.data = static_cast<u8*>(msg.data) + err;
    }
    return ret;
}

int clamped_i2c_transfer_size()
{
    int size = zuv515_dp_aux_i2c_transfer_size;
    if (size < 1)
        size = 1;
    if (size > static_cast<int>(DP_AUX_MAX_PAYLOAD_BYTES))
        size = DP_AUX_MAX_PAYLOAD_BYTES;
    zuv515_dp_aux_i2c_transfer_size = size;
    return size;
}

// Every message starts with an address-only transaction, then moves its
// bytes in chunks.
int i2c_transfer_one(dp_aux_channel* aux, dp_aux_message* msg, i2c_xfer_msg* i2c_msg)
{
    msg->addr = i2c_msg->addr;
    i2c_set_request(msg, i2c_msg);
    msg->data = nullptr;
    msg->len = 0;
    int err = drm_dp_i2c_do_msg(aux, msg);
    i2c_set_request(msg, i2c_msg);
    if (err < 0)
        return err;

    usize transfer_size = static_cast<usize>(clamped_i2c_transfer_size());
    for (usize at = 0; at < i2c_msg->len; at += msg->len) {
        usize left = i2c_msg->len - at;
        msg->data = i2c_msg->buf + at;
        msg->len = left < transfer_size ? left : transfer_size;
        err = i2c_drain_chunk(aux, msg);
        i2c_set_request(msg, i2c_msg);
        if (err < 0)
            return err;
        transfer_size = static_cast<usize>(err);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Operation tables.

constexpr i2c_bus_algorithm dp_aux_i2c_algorithm = {
    drm_dp_aux_i2c_transfer, nullptr, nullptr, nullptr, drm_dp_aux_i2c_caps,
};

constexpr i2c_bus_lock_ops dp_aux_lock_ops = {
    drm_dp_aux_bus_lock, drm_dp_aux_bus_trylock, drm_dp_aux_bus_unlock,
};

}  // namespace

void dp_aux_error(const dp_aux_channel* aux, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    if (aux->owner_dev)
        dev_print_err(aux->owner_dev->dev, "[drm] *ERROR* %pV", &vaf);
    else
        zuv_printk(KERN_ERR "[drm] *ERROR* %pV", &vaf);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Native accesses.

// A time-out is tried again at once: the channel already waited for the
// reply. Anything else waits for the sink before the next attempt. The
// first error is what the caller hears: later ones tend to be the sink
// giving up on a transaction it no longer understands.
int drm_dp_aux_native_transfer(dp_aux_channel* aux, u8 request, u32 address, void* buffer, usize size)
{
    dp_aux_message msg = {address, request, 0, buffer, size};
    int first_error = 0;
    mutex_guard guard(&aux->hw_mutex);
    for (int attempt = 1; attempt <= native_attempts; attempt++) {
        int ret = aux->xfer_hook(aux, &msg);
        if (ret >= 0) {
            if ((msg.rep & DP_AUX_NATIVE_REPLY_MASK) != DP_AUX_NATIVE_REPLY_ACK)
                ret = -EIO;
            else if (static_cast<usize>(ret) == size)
                return ret;
            else
                ret = -EPROTO;
        }
        if (!first_error)
            first_error = ret;
        if (attempt < native_attempts && ret != -ETIMEDOUT)
            aux_retry_sleep();
    }
    drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Too many retries, giving up. First error: %d\n",
                     dp_aux_name(aux), first_error);
    return first_error;
}

// Some sinks sleep through the first access after a while idle, so every
// read begins with a throw-away read of the revision byte that wakes them.
// It lands in a byte of its own: the caller's buffer may be empty.
int drm_dp_aux_read_dpcd(dp_aux_channel* aux, u32 address, void* buffer, usize size)
{
    int ret;
    if (aux->remote) {
        ret = drm_dp_mst_remote_dpcd_read(aux, address, buffer, size);
    } else {
        u8 wake;
        ret = drm_dp_aux_native_transfer(aux, DP_AUX_NATIVE_READ, DP_DPCD_REV, &wake, 1);
        if (ret == 1)
            ret = drm_dp_aux_native_transfer(aux, DP_AUX_NATIVE_READ, address, buffer, size);
    }
    log_dpcd_access(aux, address, "->", ret, buffer);
    return ret;
}

int drm_dp_aux_write_dpcd(dp_aux_channel* aux, u32 address, const void* buffer, usize size)
{
    int ret;
    if (aux->remote)
        ret = drm_dp_mst_remote_dpcd_write(aux, address, buffer, size);
    else
        ret = drm_dp_aux_native_transfer(aux, DP_AUX_NATIVE_WRITE, address, const_cast<void*>(buffer), size);
    log_dpcd_access(aux, address, "<-", ret, buffer);
    return ret;
}

// ---------------------------------------------------------------------------
// I2C over AUX.

int drm_dp_i2c_do_msg(dp_aux_channel* aux, dp_aux_message* msg)
{
    const char* name = dp_aux_name(aux);
    int budget = i2c_retry_budget(msg);
    int extra = 0;
    for (int attempt = 0; attempt < budget + extra; attempt++) {
        int ret = aux->xfer_hook(aux, msg);
        if (ret < 0) {
            if (ret == -EBUSY)
                continue;
            if (ret == -ETIMEDOUT) {
                if (drm_debug_enabled(DRM_DBG_CAT_KMS) &&
                    ratelimit_allow(&i2c_timeout_ratelimit, "drm_dp_i2c_do_msg"))
                    drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: transaction timed out\n", name);
                return ret;
            }
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: transaction failed: %d\n", name, ret);
            return ret;
        }

        switch (msg->rep & DP_AUX_NATIVE_REPLY_MASK) {
        case DP_AUX_NATIVE_REPLY_ACK:
            break;
        case DP_AUX_NATIVE_REPLY_NACK:
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: native nack (result=%d, size=%zu)\n", name, ret,
                             msg->len);
            return -EREMOTEIO;
        case DP_AUX_NATIVE_REPLY_DEFER:
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: native defer\n", name);
            aux_retry_sleep();
            continue;
        default:
            dp_aux_error(aux, "%s: invalid native reply %#04x\n", name, msg->rep);
            return -EREMOTEIO;
        }

        switch (msg->rep & DP_AUX_I2C_REPLY_MASK) {
        case DP_AUX_I2C_REPLY_ACK:
            if (static_cast<usize>(ret) != msg->len)
                i2c_write_status_update(msg);
            return ret;
        case DP_AUX_I2C_REPLY_NACK:
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: I2C nack (result=%d, size=%zu)\n", name, ret,
                             msg->len);
            aux->i2c_nacks++;
            return -EREMOTEIO;
        case DP_AUX_I2C_REPLY_DEFER:
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: I2C defer\n", name);
            aux->i2c_defers++;
            if (extra < i2c_max_extra_retries)
                extra++;
            aux_retry_sleep();
            i2c_write_status_update(msg);
            continue;
        default:
            dp_aux_error(aux, "%s: invalid I2C reply %#04x\n", name, msg->rep);
            return -EREMOTEIO;
        }
    }
    drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Too many retries, giving up\n", name);
    return -EREMOTEIO;
}

// However a message ends, the transfer ends with an address-only
// transaction without MOT, so that the sink closes the I2C transaction.
int drm_dp_aux_i2c_transfer(i2c_bus_adapter* adapter, i2c_xfer_msg* msgs, int count)
{
    dp_aux_channel* aux = aux_of_adapter(adapter);
    dp_aux_message msg = {};
    int err = 0;
    for (int i = 0; i < count && err >= 0; i++)
        err = i2c_transfer_one(aux, &msg, &msgs[i]);

    msg.req &= static_cast<u8>(~DP_AUX_I2C_MOT);
    msg.data = nullptr;
    msg.len = 0;
    (void)drm_dp_i2c_do_msg(aux, &msg);
    return err < 0 ? err : count;
}

u32 drm_dp_aux_i2c_caps(i2c_bus_adapter*) { return aux_i2c_functionality; }

void drm_dp_aux_bus_lock(i2c_bus_adapter* adapter, u32) { zuv_mutex_acquire(&aux_of_adapter(adapter)->hw_mutex); }

int drm_dp_aux_bus_trylock(i2c_bus_adapter* adapter, u32)
{
    return zuv_mutex_try_acquire(&aux_of_adapter(adapter)->hw_mutex);
}

void drm_dp_aux_bus_unlock(i2c_bus_adapter* adapter, u32) { zuv_mutex_release(&aux_of_adapter(adapter)->hw_mutex); }

// ---------------------------------------------------------------------------
// Set-up and registration.

void drm_dp_aux_setup(dp_aux_channel* aux)
{
    mutex_setup(&aux->hw_mutex, "&aux->hw_mutex", nullptr);
    mutex_setup(&aux->cec_state.lock, "&aux->cec.lock", nullptr);
    work_item_setup(&aux->crc_poll_work, drm_dp_aux_crc_poll_work);
    aux->ddc_adapter.algo = &dp_aux_i2c_algorithm;
    aux->ddc_adapter.algo_data = aux;
    aux->ddc_adapter.retries = adapter_retries;
    aux->ddc_adapter.lock_ops = &dp_aux_lock_ops;
}

void drm_dp_aux_setup_remote(dp_aux_channel* aux) { work_item_setup(&aux->crc_poll_work, drm_dp_aux_crc_poll_work); }

int drm_dp_aux_add(dp_aux_channel* aux)
{
    if (!aux->owner_dev)
        zuv_warn_once(&add_without_device_warned, dp_helper_label, add_without_device_warn_line);
    if (!aux->ddc_adapter.algo)
        drm_dp_aux_setup(aux);
    i2c_bus_adapter* adapter = &aux->ddc_adapter;
    adapter->class_bits = I2C_CLASS_DDC;
    adapter->dev.parent = aux->parent_dev;
    const char* name = aux->label && aux->label[0] ? aux->label
                       : aux->parent_dev            ? device_name(aux->parent_dev)
                                                    : nullptr;
    string_copy_bounded(adapter->name, name ? name : "", sizeof(adapter->name));
    return i2c_adapter_add_dynamic(adapter);
}

void drm_dp_aux_remove(dp_aux_channel* aux) { i2c_adapter_remove(&aux->ddc_adapter); }

// ---------------------------------------------------------------------------
// Sink CRC capture.

int drm_dp_aux_crc_begin(dp_aux_channel* aux, drm_kms_crtc* crtc)
{
    u8 test_sink;
    int ret = dp_dpcd_readb(aux, DP_TEST_SINK, &test_sink);
    if (ret)
        return ret;
    ret = dp_dpcd_writeb(aux, DP_TEST_SINK, test_sink | DP_TEST_SINK_START);
    if (ret)
        return ret;
    aux->sink_crc_seq = 0;
    aux->crc_crtc = crtc;
    aux->crc_capture_open = true;
    queue_work_item(WORK_CPU_ANY, system_events_wq, &aux->crc_poll_work);
    return 0;
}

// The poll work ends at its next look at the capture, which is closed
// before the wait for it.
int drm_dp_aux_crc_end(dp_aux_channel* aux)
{
    u8 test_sink;
    int ret = dp_dpcd_readb(aux, DP_TEST_SINK, &test_sink);
    if (ret)
        return ret;
    ret = dp_dpcd_writeb(aux, DP_TEST_SINK, test_sink & static_cast<u8>(~DP_TEST_SINK_START));
    if (ret)
        return ret;
    __atomic_store_n(&aux->crc_capture_open, false, __ATOMIC_RELAXED);
    flush_work(&aux->crc_poll_work);
    aux->crc_crtc = nullptr;
    return 0;
}

int drm_dp_aux_read_sink_crc(dp_aux_channel* aux, u8* crc)
{
    u8 value;
    int ret = dp_dpcd_readb(aux, DP_TEST_SINK, &value);
    if (ret)
        return ret;
    if (!(value & DP_TEST_SINK_START))
        zuv_warn(dp_helper_label, crc_not_started_warn_line, taint_warn, nullptr);
    ret = dp_dpcd_readb(aux, DP_TEST_SINK_MISC, &value);
    if (ret)
        return ret;
    u8 count = value & DP_TEST_COUNT_MASK;
    if (count == aux->sink_crc_seq)
        return -EAGAIN;
    aux->sink_crc_seq = count;
    ret = drm_dp_aux_read_dpcd(aux, DP_TEST_CRC_R_CR, crc, crc_bytes);
    return ret == static_cast<int>(crc_bytes) ? 0 : dp_short_transfer_error(ret);
}

// One CRC per frame while the capture is open; the sink computes it a
// little after the vertical blank, so a count that has not moved yet gets
// one more look.
void drm_dp_aux_crc_poll_work(work_item* work)
{
    dp_aux_channel* aux = container_of(work, &dp_aux_channel::crc_poll_work);
    drm_kms_crtc* crtc = aux->crc_crtc;
    if (!crtc) {
        zuv_warn(dp_helper_label, crc_without_crtc_warn_line, taint_warn, nullptr);
        return;
    }
    u8 crc[crc_bytes];
    while (__atomic_load_n(&aux->crc_capture_open, __ATOMIC_RELAXED)) {
        drm_crtc_wait_next_vblank(crtc);
        if (!__atomic_load_n(&aux->crc_capture_open, __ATOMIC_RELAXED))
            break;
        int ret = drm_dp_aux_read_sink_crc(aux, crc);
        if (ret == -EAGAIN) {
            zuv_delay_us(crc_retry_min_us, crc_retry_max_us);
            ret = drm_dp_aux_read_sink_crc(aux, crc);
            if (ret == -EAGAIN)
                drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Get CRC failed after retrying: %d\n",
                                 dp_aux_name(aux), ret);
        } else if (ret) {
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Failed to get a CRC: %d\n", dp_aux_name(aux),
                             ret);
        }
    }
}

}  // namespace vmod

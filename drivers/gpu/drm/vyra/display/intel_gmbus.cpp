// GMBUS: an I2C adapter per DDC pin, transfers through the engine (with the
// index cycle for a short register write followed by an access) and the
// fall-back to bit-banging the pin's GPIO pad.
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus_regs.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// Gives each valid DDC pin an I2C adapter backed by one shared engine, with bit-banging of the
// pin's GPIO pad as the other path. A transfer takes the power reference, then goes through the
// engine unless force_bitbang is set. An engine timeout returns -EAGAIN and sets a bit there, so
// the next attempt is bit-banged. All adapters share one mutex, because the engine's registers
// serve a single pin at a time. The register base must be set before any other access, which
// adapter creation does first.
struct gmbus_pin_row {
    const char* name;
    u8 gpio;
};

struct gmbus_pin_table {
    const gmbus_pin_row* rows;
    u32 size;
};

// The index is the pin number, and a row without a name means the pin does not exist. The name has
// to be the test because GPIO 0 is valid: pin 2 here is "vga" on GPIO 0.
constexpr gmbus_pin_row gmbus_pins_default[] = {
    {}, {"ssc", 1}, {"vga", 0}, {"panel", 2}, {"dpc", 3}, {"dpb", 4}, {"dpd", 5},
};
constexpr gmbus_pin_row gmbus_pins_bdw[] = {
    {}, {}, {"vga", 0}, {}, {"dpc", 3}, {"dpb", 4}, {"dpd", 5},
};
constexpr gmbus_pin_row gmbus_pins_skl[] = {
    {}, {}, {}, {}, {"dpc", 3}, {"dpb", 4}, {"dpd", 5},
};
constexpr gmbus_pin_row gmbus_pins_bxt[] = {
    {}, {"dpb", 1}, {"dpc", 2}, {"misc", 3},
};
constexpr gmbus_pin_row gmbus_pins_cnp[] = {
    {}, {"dpb", 1}, {"dpc", 2}, {"misc", 3}, {"dpd", 4},
};
// The empty rows keep the later entries at their pin numbers, so that "tc1" sits at index 9.
constexpr gmbus_pin_row gmbus_pins_icp[] = {
    {},           {"dpa", 1},   {"dpb", 2},   {"dpc", 3},   {},           {},           {},           {},
    {},           {"tc1", 9},   {"tc2", 10},  {"tc3", 11},  {"tc4", 12},  {"tc5", 13},  {"tc6", 14},
};
constexpr gmbus_pin_row gmbus_pins_dg1[] = {
    {}, {"dpa", 1}, {"dpb", 2}, {"dpc", 3}, {"dpd", 4},
};

template <usize N>
constexpr gmbus_pin_table gmbus_table(const gmbus_pin_row (&rows)[N])
{
    return {rows, static_cast<u32>(N)};
}

// The first match wins. The south display checks run from newest to oldest since two of them are
// open-ended, and they precede the platform checks, so a display version 9 device with a Cannon
// Lake PCH gets that PCH's table.
gmbus_pin_table gmbus_table_of(const vyra_device* dev)
{
    if (dev->pch_type >= PCH_DG1)
        return gmbus_table(gmbus_pins_dg1);
    if (dev->pch_type >= PCH_ICELAKE)
        return gmbus_table(gmbus_pins_icp);
    if (dev->pch_type == PCH_CANNONLAKE)
        return gmbus_table(gmbus_pins_cnp);
    if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        return gmbus_table(gmbus_pins_bxt);
    if (DISPLAY_VER(dev) == 9)
        return gmbus_table(gmbus_pins_skl);
    if (IS_PLATFORM(dev, INTEL_BROADWELL))
        return gmbus_table(gmbus_pins_bdw);
    return gmbus_table(gmbus_pins_default);
}

const gmbus_pin_row* intel_gmbus_pin_row(const vyra_device* dev, u32 pin)
{
    gmbus_pin_table t = gmbus_table_of(dev);
    // The bound is tested before the row is read. Pin 1 is in range for the Broadwell table, but
    // its row is empty and gives null.
    if (pin >= t.size || !t.rows[pin].name)
        return nullptr;
    return &t.rows[pin];
}

// Kept in the top bit of force_bitbang, apart from the count that intel_gmbus_set_force_bitbang
// maintains in the low bits, so either can change without disturbing the other.
constexpr u32 gmbus_force_after_timeout = 1u << 31;
constexpr u32 gmbus_status_wait_ms = 50;
constexpr u32 gmbus_idle_wait_ms = 10;
// The longest read whose reduced count stays within 511: 767 % 256 + 256 is 511, while 768 would
// give 256 again.
constexpr u32 gmbus_max_read_burst = 767;

gmbus_adapter* to_gmbus(i2c_bus_adapter* adapter) { return container_of(adapter, &gmbus_adapter::adapter); }

u32 gmbus_base(vyra_device* dev) { return dev->gmbus_gpio_base; }

u32 gmbus_max_xfer(vyra_device* dev) { return DISPLAY_VER(dev) >= 9 ? 511 : 256; }

bool gmbus_has_burst_read(vyra_device* dev)
{
    return GRAPHICS_VER(dev) >= 11 || IS_PLATFORM(dev, INTEL_KABYLAKE) || IS_PLATFORM(dev, INTEL_GEMINILAKE);
}

u32 gmbus_raw_read(vyra_device* dev, gmbus_reg reg) { return intel_uncore_read_fw(&dev->uncore, reg); }
void gmbus_raw_write(vyra_device* dev, gmbus_reg reg, u32 v) { intel_uncore_write_fw(&dev->uncore, reg, v); }

// ---------------------------------------------------------------------------
// Bit-banging through the pin's GPIO pad.

u32 gpio_reserved(gmbus_adapter* bus)
{
    // A pad write replaces the whole register, so the pull-up bits are read back and carried into
    // each new value. Two platforms are exempt and get zero.
    vyra_device* dev = bus->dev;
    if (IS_PLATFORM(dev, INTEL_I830) || IS_PLATFORM(dev, INTEL_I845G))
        return 0;
    return gmbus_raw_read(dev, GPIO_CTL_AT(bus->gpio_ctl_reg)) & (GPIO_DATA_PULLUP_DISABLE | GPIO_CLOCK_PULLUP_DISABLE);
}

void gpio_put(gmbus_adapter* bus, u32 v)
{
    // The read back pushes the write out to the pad, so the delays of the bit-banging code start
    // from the real edge.
    gmbus_raw_write(bus->dev, GPIO_CTL_AT(bus->gpio_ctl_reg), v);
    (void)gmbus_raw_read(bus->dev, GPIO_CTL_AT(bus->gpio_ctl_reg));
}

// The first write, with the mask bit set and the direction bit clear, turns the clock line into an
// input; the second drops the mask, and then the level is sampled.
int intel_gpio_get_clock(void* data)
{
    auto* bus = static_cast<gmbus_adapter*>(data);
    u32 reserved = gpio_reserved(bus);
    gmbus_raw_write(bus->dev, GPIO_CTL_AT(bus->gpio_ctl_reg), reserved | GPIO_CLOCK_DIR_MASK);
    gmbus_raw_write(bus->dev, GPIO_CTL_AT(bus->gpio_ctl_reg), reserved);
    return (gmbus_raw_read(bus->dev, GPIO_CTL_AT(bus->gpio_ctl_reg)) & GPIO_CLOCK_VAL_IN) != 0;
}

int intel_gpio_get_data(void* data)
{
    auto* bus = static_cast<gmbus_adapter*>(data);
    u32 reserved = gpio_reserved(bus);
    gmbus_raw_write(bus->dev, GPIO_CTL_AT(bus->gpio_ctl_reg), reserved | GPIO_DATA_DIR_MASK);
    gmbus_raw_write(bus->dev, GPIO_CTL_AT(bus->gpio_ctl_reg), reserved);
    return (gmbus_raw_read(bus->dev, GPIO_CTL_AT(bus->gpio_ctl_reg)) & GPIO_DATA_VAL_IN) != 0;
}

void intel_gpio_set_clock(void* data, int high)
{
    auto* bus = static_cast<gmbus_adapter*>(data);
    // The lines are open-drain: high means letting go of the line so that the pull-up raises it,
    // low means driving it. The value mask without a value bit drives a zero.
    u32 v = high ? GPIO_CLOCK_DIR_MASK : GPIO_CLOCK_DIR_MASK | GPIO_CLOCK_DIR_OUT | GPIO_CLOCK_VAL_MASK;
    gpio_put(bus, gpio_reserved(bus) | v);
}

void intel_gpio_set_data(void* data, int high)
{
    auto* bus = static_cast<gmbus_adapter*>(data);
    u32 v = high ? GPIO_DATA_DIR_MASK : GPIO_DATA_DIR_MASK | GPIO_DATA_DIR_OUT | GPIO_DATA_VAL_MASK;
    gpio_put(bus, gpio_reserved(bus) | v);
}

void pnv_gmbus_clock_gating(vyra_device* dev, bool enable)
{
    gmbus_reg reg = DSPCLK_GATE_D(INTEL_INFO(dev)->display_mmio_offset);
    u32 v = intel_de_read(dev, reg);
    // The register bit disables gating, so enabling gating clears it.
    intel_de_write(dev, reg, enable ? v & ~PNV_GMBUSUNIT_CLOCK_GATE_DISABLE : v | PNV_GMBUSUNIT_CLOCK_GATE_DISABLE);
}

int intel_gpio_bitbang_begin(i2c_bus_adapter* adapter)
{
    gmbus_adapter* bus = to_gmbus(adapter);
    // Takes the engine off the pins first, as it would otherwise compete with the pad for the same
    // lines.
    intel_gmbus_regs_reset(bus->dev);
    if (IS_PLATFORM(bus->dev, INTEL_PINEVIEW))
        pnv_gmbus_clock_gating(bus->dev, false);
    intel_gpio_set_data(bus, 1);
    intel_gpio_set_clock(bus, 1);
    // Leaves the released lines time to rise before the first start condition.
    udelay_us(10);
    return 0;
}

void intel_gpio_bitbang_end(i2c_bus_adapter* adapter)
{
    gmbus_adapter* bus = to_gmbus(adapter);
    // Both lines are released before the clock gating returns, leaving the bus idle for the next
    // user.
    intel_gpio_set_data(bus, 1);
    intel_gpio_set_clock(bus, 1);
    if (IS_PLATFORM(bus->dev, INTEL_PINEVIEW))
        pnv_gmbus_clock_gating(bus->dev, true);
}

// ---------------------------------------------------------------------------
// The engine.

void bxt_gmbus_clock_gating(vyra_device* dev, bool enable)
{
    intel_de_rmw(dev, GEN9_CLKGATE_DIS_4, BXT_GMBUS_GATING_DIS, enable ? 0 : BXT_GMBUS_GATING_DIS);
}

void pch_gmbus_clock_gating(vyra_device* dev, bool enable)
{
    intel_de_rmw(dev, SOUTH_DSPCLK_GATE_D, PCH_GMBUSUNIT_CLOCK_GATE_DISABLE,
                 enable ? 0 : PCH_GMBUSUNIT_CLOCK_GATE_DISABLE);
}

// The argument is the reverse of the helpers' one: true keeps the clock running. The calls come in
// pairs around a transfer, and other platforms do nothing.
void gmbus_clock_gating_workaround(vyra_device* dev, bool gating_off)
{
    if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        bxt_gmbus_clock_gating(dev, !gating_off);
    else if (dev->pch_type == PCH_SUNRISEPOINT || dev->pch_type == PCH_CANNONLAKE)
        pch_gmbus_clock_gating(dev, !gating_off);
}

int intel_gmbus_wait_status(vyra_device* dev, u32 status_bit, u32 irq_enable)
{
    u32 base = gmbus_base(dev);
    // On the queue, the engine's interrupt marks the caller runnable.
    waitq_entry entry;
    wait_entry_setup(&entry, 0);
    wait_queue_entry_add(&dev->gmbus_wait_queue, &entry);
    // Graphics versions below 4 leave the interrupt off and depend on the polling alone.
    gmbus_raw_write(dev, GMBUS4(base), GRAPHICS_VER(dev) >= 4 ? irq_enable : 0);
    u64 deadline = zuv_clock_ns() + static_cast<u64>(gmbus_status_wait_ms) * 1000000;
    u32 status;
    u32 sleep_us = 10;
    bool fast = true;
    for (;;) {
        // The status is read before the deadline is tested, so a bit that is already set counts
        // even if the caller was held up past the limit.
        status = gmbus_raw_read(dev, GMBUS2(base));
        if (status & (status_bit | GMBUS_SATOER))
            break;
        if (zuv_clock_ns() > deadline)
            break;
        // One short spin catches a quick answer. After that the sleep doubles from 10 us through
        // 640 to 1280, where it stays.
        if (fast) {
            udelay_us(2);
            fast = false;
            continue;
        }
        zuv_delay_us(sleep_us, sleep_us * 2);
        if (sleep_us < 1000)
            sleep_us *= 2;
    }
    gmbus_raw_write(dev, GMBUS4(base), 0);
    // The entry lives on this stack and must leave the queue before the function returns.
    wait_queue_entry_remove(&dev->gmbus_wait_queue, &entry);
    // A NAK takes precedence, even when the awaited bit is set as well.
    if (status & GMBUS_SATOER)
        return -ENXIO;
    return (status & status_bit) ? 0 : -ETIMEDOUT;
}

int intel_gmbus_wait_idle(vyra_device* dev)
{
    u32 base = gmbus_base(dev);
    gmbus_raw_write(dev, GMBUS4(base), GRAPHICS_VER(dev) >= 4 ? GMBUS_IDLE_EN : 0);
    int ret = intel_uncore_poll_reg_fw(&dev->uncore, GMBUS2(base), GMBUS_ACTIVE, 0, 2, gmbus_idle_wait_ms, nullptr);
    gmbus_raw_write(dev, GMBUS4(base), 0);
    // Any polling failure is reported as -ETIMEDOUT, which the callers merely test for being
    // non-zero.
    return ret ? -ETIMEDOUT : 0;
}

int gmbus_read_chunk(gmbus_adapter* bus, u16 addr, u8* buf, u32 len, u32 gmbus1_index)
{
    vyra_device* dev = bus->dev;
    u32 base = gmbus_base(dev);
    // Happens only on devices with burst reads, since the caller caps the length at gmbus_max_xfer
    // on the others.
    bool burst = len > gmbus_max_xfer(dev);
    u32 count = len;
    u32 extra = 0;
    if (burst) {
        // The engine cannot count 512: read one more and drop it.
        if (len == 512) {
            // The read grows to 513 bytes, for which the count below becomes 257.
            extra = 1;
            len++;
        }
        // The count field cannot hold the full length, so a reduced one is programmed with the
        // override set. A read of 600 bytes gives 88 + 256 = 344.
        count = len % 256 + 256;
        gmbus_raw_write(dev, GMBUS0(base), bus->gmbus0_value | GMBUS_BYTE_CNT_OVERRIDE);
    }
    // This write starts the cycle, so the override in GMBUS0 has to be in place already.
    gmbus_raw_write(dev, GMBUS1(base),
                    gmbus1_index | GMBUS_CYCLE_WAIT | GMBUS_SW_RDY | field_prep(GMBUS_BYTE_COUNT, count) |
                        field_prep(GMBUS_SLAVE_ADDR, addr) | GMBUS_SLAVE_READ);
    u32 left = len;
    while (left) {
        int ret = intel_gmbus_wait_status(dev, GMBUS_HW_RDY, GMBUS_HW_RDY_EN);
        if (ret)
            return ret;
        u32 v = gmbus_raw_read(dev, GMBUS3(base));
        // Bytes arrive lowest first, four to a word. In the 513-byte case the last one has left
        // equal to extra, so it is shifted past and not stored in a buffer that has room for 512.
        for (u32 i = 0; i < 4 && left; i++, left--) {
            if (left > extra)
                *buf++ = static_cast<u8>(v);
            v >>= 8;
        }
        // The override is dropped one word into the final counted stretch. For 600 bytes that is
        // at left == 340, after 65 words; the excess over the count is a multiple of 256, so the
        // test is met exactly.
        if (burst && left == count - 4)
            gmbus_raw_write(dev, GMBUS0(base), bus->gmbus0_value);
    }
    return 0;
}

// A long read is cut into several cycles: 1000 bytes with burst reads become 767 and 233. The body
// runs at least once, so an empty message still puts its address on the bus.
int intel_gmbus_read_message(gmbus_adapter* bus, const i2c_xfer_msg* msg, u32 gmbus1_index)
{
    vyra_device* dev = bus->dev;
    u32 left = msg->len;
    u8* buf = msg->buf;
    u32 max = gmbus_has_burst_read(dev) ? gmbus_max_read_burst : gmbus_max_xfer(dev);
    do {
        u32 len = left < max ? left : max;
        int ret = gmbus_read_chunk(bus, msg->addr, buf, len, gmbus1_index);
        if (ret)
            return ret;
        left -= len;
        buf += len;
    } while (left);
    return 0;
}

int gmbus_write_chunk(gmbus_adapter* bus, u16 addr, const u8* buf, u32 len, u32 gmbus1_index)
{
    vyra_device* dev = bus->dev;
    u32 base = gmbus_base(dev);
    u32 left = len;
    // Takes up to four bytes, lowest first, and moves buf and left along. Six bytes 01 to 06
    // become 0x04030201 and then 0x00000605.
    auto pack = [&] {
        u32 v = 0;
        for (u32 shift = 0; left && shift < 32; shift += 8, left--)
            v |= static_cast<u32>(*buf++) << shift;
        return v;
    };
    // The first word must be in the data register before the cycle starts, or the engine would
    // have nothing to send.
    gmbus_raw_write(dev, GMBUS3(base), pack());
    gmbus_raw_write(dev, GMBUS1(base),
                    gmbus1_index | GMBUS_CYCLE_WAIT | GMBUS_SW_RDY | field_prep(GMBUS_BYTE_COUNT, len) |
                        field_prep(GMBUS_SLAVE_ADDR, addr));
    // Writes of up to four bytes skip this loop, so a NAK to them shows up in the caller's wait
    // for the wait phase.
    while (left) {
        gmbus_raw_write(dev, GMBUS3(base), pack());
        int ret = intel_gmbus_wait_status(dev, GMBUS_HW_RDY, GMBUS_HW_RDY_EN);
        if (ret)
            return ret;
    }
    return 0;
}

// With a limit of 256, a write of 600 bytes goes out as 256, 256 and 88, each a cycle of its own.
int intel_gmbus_write_message(gmbus_adapter* bus, const i2c_xfer_msg* msg, u32 gmbus1_index)
{
    u32 left = msg->len;
    const u8* buf = msg->buf;
    u32 max = gmbus_max_xfer(bus->dev);
    do {
        u32 len = left < max ? left : max;
        int ret = gmbus_write_chunk(bus, msg->addr, buf, len, gmbus1_index);
        if (ret)
            return ret;
        left -= len;
        buf += len;
    } while (left);
    return 0;
}

// Matches a one or two byte write followed by a non-empty message, read or write, to the same
// address. The test of i + 1 comes first, so the next message is not read past the end of the
// array.
bool gmbus_is_index_xfer(const i2c_xfer_msg* msgs, int i, int num)
{
    return i + 1 < num && msgs[i].addr == msgs[i + 1].addr && !(msgs[i].flags & I2C_M_RD) &&
           (msgs[i].len == 1 || msgs[i].len == 2) && msgs[i + 1].len > 0;
}

int gmbus_index_xfer(gmbus_adapter* bus, const i2c_xfer_msg* msgs)
{
    vyra_device* dev = bus->dev;
    u32 base = gmbus_base(dev);
    u32 gmbus1_index = 0;
    u32 gmbus5 = 0;
    // A single index byte fits into GMBUS1, while two need GMBUS5, high byte first: 0x12, 0x34
    // becomes 0x1234 plus the enable bit. That bit also keeps gmbus5 non-zero for an index of 0,
    // so the tests below still hold.
    if (msgs[0].len == 2)
        gmbus5 = GMBUS_2BYTE_INDEX_EN | static_cast<u32>(msgs[0].buf[0]) << 8 | msgs[0].buf[1];
    else
        gmbus1_index = GMBUS_CYCLE_INDEX | field_prep(GMBUS_SLAVE_INDEX, msgs[0].buf[0]);
    if (gmbus5)
        gmbus_raw_write(dev, GMBUS5(base), gmbus5);
    int ret = (msgs[1].flags & I2C_M_RD) ? intel_gmbus_read_message(bus, &msgs[1], gmbus1_index)
                                         : intel_gmbus_write_message(bus, &msgs[1], gmbus1_index);
    // Cleared after a failure too, or the next transfer would send this index again.
    if (gmbus5)
        gmbus_raw_write(dev, GMBUS5(base), 0);
    return ret;
}

// Returns num on success, -EAGAIN when the engine hung and bit-banging should take over, -ENXIO
// for a NAK and -ETIMEDOUT when the bus does not go idle.
int intel_gmbus_do_transfer(gmbus_adapter* bus, i2c_xfer_msg* msgs, int num)
{
    vyra_device* dev = bus->dev;
    u32 base = gmbus_base(dev);
    const char* name = bus->adapter.name;
    bool retried = false;
    int ret;

    gmbus_clock_gating_workaround(dev, true);
retry:
    // Selects the pin and the rate. It is repeated on a retry because the NAK path has written
    // zero here.
    gmbus_raw_write(dev, GMBUS0(base), bus->gmbus0_value);
    {
        int i = 0;
        int err = 0;
        for (; i < num; i++) {
            bool index = gmbus_is_index_xfer(msgs, i, num);
            if (index)
                err = gmbus_index_xfer(bus, &msgs[i]);
            else if (msgs[i].flags & I2C_M_RD)
                err = intel_gmbus_read_message(bus, &msgs[i], 0);
            else
                err = intel_gmbus_write_message(bus, &msgs[i], 0);
            // The engine must have reached its wait phase before the next message is started; this
            // also brings out a late NAK of the current one.
            if (!err)
                err = intel_gmbus_wait_status(dev, GMBUS_HW_WAIT_PHASE, GMBUS_HW_WAIT_EN);
            if (err)
                break;
            // An index transfer is two messages; a failed one is named by
            // its index write.
            if (index)
                i++;
        }
        // A timeout from any step ends the transfer here, with the pin deselected so that the pad
        // can be driven by hand.
        if (err == -ETIMEDOUT) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "GMBUS [%s] timed out, falling back to bit banging on pin %d\n",
                             name, static_cast<int>(bus->gmbus0_value & 0xff));
            gmbus_raw_write(dev, GMBUS0(base), 0);
            ret = -EAGAIN;
            goto out;
        }
        if (err) {
            ret = -ENXIO;
            // The engine is given the chance to finish before the error is cleared. If it does not
            // go idle, the NAK turns into a timeout and is not retried.
            if (intel_gmbus_wait_idle(dev)) {
                drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "GMBUS [%s] timed out after NAK\n", name);
                ret = -ETIMEDOUT;
            }
            // Setting and then clearing this bit resets the error, which would otherwise make the
            // next status wait fail at once.
            gmbus_raw_write(dev, GMBUS1(base), GMBUS_SW_CLR_INT);
            gmbus_raw_write(dev, GMBUS1(base), 0);
            gmbus_raw_write(dev, GMBUS0(base), 0);
            if (i >= num)
                i = num - 1;
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "GMBUS [%s] NAK for addr: %04x %c(%d)\n", name,
                             msgs[i].addr, (msgs[i].flags & I2C_M_RD) ? 'r' : 'w', msgs[i].len);
            // A retry is limited to the first message, when no earlier one has had an effect on
            // the device, and retried keeps it to a single one. The whole list then starts over.
            if (ret == -ENXIO && i == 0 && !retried) {
                drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "GMBUS [%s] NAK on first message, retry\n", name);
                retried = true;
                goto retry;
            }
            goto out;
        }
    }
    // The messages so far left the bus held between cycles, so a separate stop cycle ends the
    // transaction.
    gmbus_raw_write(dev, GMBUS1(base), GMBUS_CYCLE_STOP | GMBUS_SW_RDY);
    ret = num;
    if (intel_gmbus_wait_idle(dev)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "GMBUS [%s] timed out waiting for idle\n", name);
        ret = -ETIMEDOUT;
    }
    gmbus_raw_write(dev, GMBUS0(base), 0);
// Each way here has already written zero to GMBUS0; what remains is to restore the clock gating.
out:
    gmbus_clock_gating_workaround(dev, false);
    return ret;
}

int intel_gmbus_i2c_xfer(i2c_bus_adapter* adapter, i2c_xfer_msg* msgs, int num)
{
    gmbus_adapter* bus = to_gmbus(adapter);
    vyra_device* dev = bus->dev;
    intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::GMBUS);
    int ret;
    // Non-zero for a forced count as well as for an earlier engine timeout.
    if (bus->force_bitbang) {
        ret = i2c_bit_xfer(adapter, msgs, num);
        // If bit-banging fails too, the timeout mark is dropped and the next transfer tries the
        // engine again. A success keeps the mark.
        if (ret < 0)
            bus->force_bitbang &= ~gmbus_force_after_timeout;
    } else {
        ret = intel_gmbus_do_transfer(bus, msgs, num);
        // The I2C core repeats a transfer that returned -EAGAIN, and with the mark set that
        // attempt takes the bit-banging path.
        if (ret == -EAGAIN)
            bus->force_bitbang |= gmbus_force_after_timeout;
    }
    intel_display_power_release(dev, power_domain::GMBUS, wakeref);
    return ret;
}

u32 intel_gmbus_i2c_functionality(i2c_bus_adapter* adapter)
{
    return i2c_bit_functionality(adapter) & 0x0fff8009u;
}

// The mutex is the device's, not the adapter's, so transfers on different pins exclude each other
// too. The I2C core takes it around a transfer, hence the transfer function does not lock.
void intel_gmbus_bus_lock(i2c_bus_adapter* adapter, u32) { zuv_mutex_acquire(&to_gmbus(adapter)->dev->gmbus_mutex); }
int intel_gmbus_bus_trylock(i2c_bus_adapter* adapter, u32)
{
    return zuv_mutex_try_acquire(&to_gmbus(adapter)->dev->gmbus_mutex);
}
void intel_gmbus_bus_unlock(i2c_bus_adapter* adapter, u32) { zuv_mutex_release(&to_gmbus(adapter)->dev->gmbus_mutex); }

const i2c_bus_algorithm gmbus_algorithm = [] {
    i2c_bus_algorithm a{};
    a.xfer = intel_gmbus_i2c_xfer;
    a.functionality = intel_gmbus_i2c_functionality;
    return a;
}();

const i2c_bus_lock_ops gmbus_lock_ops = {intel_gmbus_bus_lock, intel_gmbus_bus_trylock, intel_gmbus_bus_unlock};

}  // namespace

bool intel_gmbus_is_valid_pin(const vyra_device* dev, u32 pin) { return intel_gmbus_pin_row(dev, pin) != nullptr; }

void intel_gmbus_regs_reset(vyra_device* dev)
{
    // Zero deselects the pin, and the second write masks the engine's interrupts.
    gmbus_raw_write(dev, GMBUS0(gmbus_base(dev)), 0);
    gmbus_raw_write(dev, GMBUS4(gmbus_base(dev)), 0);
}

// On failure nothing stays registered and dev->gmbus is null, which the removal and the lookup
// both accept.
int intel_gmbus_create_adapters(vyra_device* dev)
{
    if (IS_VLV_OR_CHV(dev))
        dev->gmbus_gpio_base = VLV_GMBUS_GPIO_BASE;
    else if (!INTEL_INFO(dev)->display.has_gmch)
        dev->gmbus_gpio_base = PCH_GMBUS_GPIO_BASE;
    else
        dev->gmbus_gpio_base = 0;
    mutex_setup(&dev->gmbus_mutex, "&dev_priv->gmbus_mutex", nullptr);
    wait_queue_head_setup(&dev->gmbus_wait_queue, "&dev_priv->gmbus_wait_queue", nullptr);

    // Indexed by pin number with room for each possible pin; the entries of absent pins stay
    // zeroed and are not registered.
    dev->gmbus = static_cast<gmbus_adapter*>(kzalloc(sizeof(gmbus_adapter) * GMBUS_NUM_PINS, ALLOC_KERNEL));
    if (!dev->gmbus)
        return -ENOMEM;
    for (u32 pin = 0; pin < GMBUS_NUM_PINS; pin++) {
        const gmbus_pin_row* row = intel_gmbus_pin_row(dev, pin);
        if (!row)
            continue;
        gmbus_adapter* bus = &dev->gmbus[pin];
        bus->dev = dev;
        bus->adapter.class_bits = I2C_CLASS_DDC;
        bus->adapter.algo = &gmbus_algorithm;
        bus->adapter.lock_ops = &gmbus_lock_ops;
        bus->adapter.retries = 1;
        bus->adapter.dev.parent = &dev->pdev->dev;
        bus->adapter.algo_data = &bus->bitbang_data;
        str_printf(bus->adapter.name, sizeof(bus->adapter.name), "vyra gmbus %s", row->name);
        bus->force_bitbang = IS_PLATFORM(dev, INTEL_I830) ? 1 : 0;
        // The pin number alone, so the rate field is zero until intel_gmbus_set_rate fills it.
        bus->gmbus0_value = pin;
        bus->gpio_ctl_reg = GPIO_CTL(dev->gmbus_gpio_base, row->gpio).offset;
        i2c_bitbang_data* bb = &bus->bitbang_data;
        bb->data = bus;
        bb->setsda = intel_gpio_set_data;
        bb->setscl = intel_gpio_set_clock;
        bb->getsda = intel_gpio_get_data;
        bb->getscl = intel_gpio_get_clock;
        bb->pre_xfer = intel_gpio_bitbang_begin;
        bb->post_xfer = intel_gpio_bitbang_end;
        bb->udelay = 10;
        bb->timeout = static_cast<int>(zuv_us_to_jiffies(2200));
        // Comes last because the adapter can be used as soon as it is registered.
        int ret = i2c_adapter_add_dynamic(&bus->adapter);
        if (ret) {
            // The decrement happens before the body, so a failure at pin 4 removes pins 3 down to
            // 0 where they exist and leaves out the one that failed.
            while (pin-- > 0)
                if (intel_gmbus_is_valid_pin(dev, pin))
                    i2c_adapter_remove(&dev->gmbus[pin].adapter);
            kfree(dev->gmbus);
            dev->gmbus = nullptr;
            return ret;
        }
    }
    intel_gmbus_regs_reset(dev);
    return 0;
}

void intel_gmbus_remove_adapters(vyra_device* dev)
{
    if (!dev->gmbus)
        return;
    // The same validity test as at creation picks out the adapters that were registered. The null
    // pointer set below makes a second call harmless.
    for (u32 pin = 0; pin < GMBUS_NUM_PINS; pin++)
        if (intel_gmbus_is_valid_pin(dev, pin))
            i2c_adapter_remove(&dev->gmbus[pin].adapter);
    kfree(dev->gmbus);
    dev->gmbus = nullptr;
}

i2c_bus_adapter* intel_gmbus_adapter_for_pin(vyra_device* dev, u32 pin)
{
    if (vyra_warn_on(dev, !intel_gmbus_is_valid_pin(dev, pin), "drm_WARN_ON(!intel_gmbus_is_valid_pin(dev_priv, pin))") ||
        !dev->gmbus)
        return nullptr;
    return &dev->gmbus[pin].adapter;
}

void intel_gmbus_set_force_bitbang(i2c_bus_adapter* adapter, bool force)
{
    gmbus_adapter* bus = to_gmbus(adapter);
    vyra_device* dev = bus->dev;
    // The bus lock itself, so the path cannot change in the middle of a transfer.
    zuv_mutex_acquire(&dev->gmbus_mutex);
    // Adding the unsigned form of -1 subtracts one, so nested requests are counted and each enable
    // needs its disable. With the timeout mark set, 0x80000001 becomes 0x80000000 and bit-banging
    // stays on.
    bus->force_bitbang += force ? 1 : static_cast<u32>(-1);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%sabling bit-banging on %s. force bit now %d\n", force ? "en" : "dis",
                     adapter->name, static_cast<int>(bus->force_bitbang));
    zuv_mutex_release(&dev->gmbus_mutex);
}

bool intel_gmbus_bitbang_forced(i2c_bus_adapter* adapter) { return to_gmbus(adapter)->force_bitbang != 0; }

void intel_gmbus_set_rate(i2c_bus_adapter* adapter, u32 rate)
{
    gmbus_adapter* bus = to_gmbus(adapter);
    // Replaces the rate field and keeps the pin. The new value reaches the hardware when a
    // transfer next writes GMBUS0.
    bus->gmbus0_value = field_replace(GMBUS_RATE, bus->gmbus0_value, rate);
}

}  // namespace vmod

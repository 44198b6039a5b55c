// The bit-banging I2C algorithm. Every step of the protocol is a line change
// followed by a busy wait of the half period d, d / 2 (rounded down) or
// (d + 1) / 2 (rounded up), so that one clock is 2d whatever the rounding.
#include <vantu/i2c_algo_bit.h>

#include <vantu/cpu.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/printk.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

i2c_bitbang_data* bit_data(i2c_bus_adapter* adap) { return static_cast<i2c_bitbang_data*>(adap->algo_data); }

void wait_us(int us) { udelay_us(static_cast<u32>(us)); }

void setsda(i2c_bitbang_data* b, int level) { b->setsda(b->data, level); }
int getsda(i2c_bitbang_data* b) { return b->getsda(b->data); }
void setscl(i2c_bitbang_data* b, int level) { b->setscl(b->data, level); }

void sdalo(i2c_bitbang_data* b)
{
    setsda(b, 0);
    wait_us((b->udelay + 1) / 2);
}

void sdahi(i2c_bitbang_data* b)
{
    setsda(b, 1);
    wait_us((b->udelay + 1) / 2);
}

void scllo(i2c_bitbang_data* b)
{
    setscl(b, 0);
    wait_us(b->udelay / 2);
}

// Releases SCL and, when it can be read, waits while a device holds it low:
// -ETIMEDOUT once the time-out has passed and one more look still finds it
// low.
int sclhi(i2c_bitbang_data* b)
{
    setscl(b, 1);
    if (b->getscl) {
        u32 start = static_cast<u32>(zuv_jiffies64_read());
        while (!b->getscl(b->data)) {
            if (time_after(static_cast<u32>(zuv_jiffies64_read()), start + static_cast<u32>(b->timeout))) {
                if (b->getscl(b->data))
                    break;
                return -ETIMEDOUT;
            }
            cpu_pause();
        }
    }
    wait_us(b->udelay);
    return 0;
}

// With SCL and SDA high.
void i2c_start(i2c_bitbang_data* b)
{
    setsda(b, 0);
    wait_us(b->udelay);
    scllo(b);
}

// With SCL low: both lines up, then a START. A stretched SCL here shows in
// the address byte that follows.
void i2c_repstart(i2c_bitbang_data* b)
{
    sdahi(b);
    (void)sclhi(b);
    i2c_start(b);
}

// With SCL low.
void i2c_stop(i2c_bitbang_data* b)
{
    sdalo(b);
    (void)sclhi(b);
    setsda(b, 1);
    wait_us(b->udelay);
}

// 1 when the byte was acknowledged, 0 for a NAK, or -ETIMEDOUT.
int i2c_outb(i2c_bitbang_data* b, u8 c)
{
    for (int i = 7; i >= 0; i--) {
        setsda(b, (c >> i) & 1);
        wait_us((b->udelay + 1) / 2);
        if (sclhi(b) < 0)
            return -ETIMEDOUT;
        scllo(b);
    }
    sdahi(b);
    if (sclhi(b) < 0)
        return -ETIMEDOUT;
    int ack = !getsda(b);
    scllo(b);
    return ack;
}

// The byte, or -ETIMEDOUT. The acknowledge is the caller's.
int i2c_inb(i2c_bitbang_data* b)
{
    int value = 0;
    sdahi(b);
    for (int i = 0; i < 8; i++) {
        if (sclhi(b) < 0)
            return -ETIMEDOUT;
        value = value << 1 | (getsda(b) ? 1 : 0);
        setscl(b, 0);
        wait_us(i == 7 ? b->udelay / 2 : b->udelay);
    }
    return value;
}

int acknak(i2c_bus_adapter* adap, bool ack)
{
    i2c_bitbang_data* b = bit_data(adap);
    if (ack)
        setsda(b, 0);
    wait_us((b->udelay + 1) / 2);
    if (sclhi(b) < 0) {
        dev_print_err(&adap->dev, "readbytes: ack/nak timeout\n");
        return -ETIMEDOUT;
    }
    scllo(b);
    return 0;
}

// The address byte, sent again after a STOP and a pause while nobody
// answers: the result of the last try.
int try_address(i2c_bus_adapter* adap, u8 addr, int retries)
{
    i2c_bitbang_data* b = bit_data(adap);
    int ret = 0;
    for (int i = 0; i <= retries; i++) {
        ret = i2c_outb(b, addr);
        if (ret == 1 || i == retries)
            break;
        i2c_stop(b);
        wait_us(b->udelay);
        zuv_yield();
        i2c_start(b);
    }
    return ret;
}

void bit_debug(i2c_bus_adapter* adap, const char* text) { dev_print_level(KERN_DEBUG, &adap->dev, "%s", text); }

int do_address(i2c_bus_adapter* adap, const i2c_xfer_msg* msg)
{
    bool nak_ok = msg->flags & I2C_M_IGNORE_NAK;
    int retries = nak_ok ? 0 : adap->retries;

    if (msg->flags & I2C_M_TEN) {
        // 11110 with address bits 9 and 8, then the low byte; a read turns
        // around with a repeated START and the first byte again.
        u8 addr = static_cast<u8>(0xf0 | ((msg->addr >> 7) & 0x06));
        int ret = try_address(adap, addr, retries);
        if (ret != 1 && !nak_ok) {
            bit_debug(adap, "died at extended address code\n");
            return -ENXIO;
        }
        ret = i2c_outb(bit_data(adap), static_cast<u8>(msg->addr & 0xff));
        if (ret != 1 && !nak_ok) {
            bit_debug(adap, "died at 2nd address code\n");
            return -ENXIO;
        }
        if (msg->flags & I2C_M_RD) {
            i2c_repstart(bit_data(adap));
            ret = try_address(adap, addr | 1, retries);
            if (ret != 1 && !nak_ok) {
                bit_debug(adap, "died at repeated address code\n");
                return -EIO;
            }
        }
        return 0;
    }

    u8 addr = static_cast<u8>(msg->addr << 1 | ((msg->flags & I2C_M_RD) ? 1 : 0));
    if (msg->flags & I2C_M_REV_DIR_ADDR)
        addr ^= 1;
    int ret = try_address(adap, addr, retries);
    if (ret != 1 && !nak_ok)
        return -ENXIO;
    return 0;
}

// Bytes sent, or a negative error.
int sendbytes(i2c_bus_adapter* adap, const i2c_xfer_msg* msg)
{
    bool nak_ok = msg->flags & I2C_M_IGNORE_NAK;
    int sent = 0;
    for (u16 i = 0; i < msg->len; i++) {
        int ret = i2c_outb(bit_data(adap), msg->buf[i]);
        if (ret > 0 || (nak_ok && ret == 0)) {
            sent++;
        } else if (ret == 0) {
            dev_print_err(&adap->dev, "sendbytes: NAK bailout.\n");
            return -EIO;
        } else {
            dev_print_err(&adap->dev, "sendbytes: error %d\n", ret);
            return ret;
        }
    }
    return sent;
}

// Bytes read, or a negative error. A receive-length read grows the message
// by its first byte; the caller's buffer holds len + I2C_BLOCK_MAX bytes.
int readbytes(i2c_bus_adapter* adap, i2c_xfer_msg* msg)
{
    bool ack_bytes = !(msg->flags & I2C_M_NO_RD_ACK);
    int count = msg->len;
    int got = 0;
    u8* at = msg->buf;

    while (count > 0) {
        int value = i2c_inb(bit_data(adap));
        if (value < 0)
            break;
        *at++ = static_cast<u8>(value);
        got++;
        count--;
        if (got == 1 && (msg->flags & I2C_M_RECV_LEN)) {
            if (value == 0 || value > I2C_BLOCK_MAX) {
                if (ack_bytes)
                    (void)acknak(adap, false);
                dev_print_err(&adap->dev, "readbytes: invalid block length (%d)\n", value);
                return -EPROTO;
            }
            count += value;
            msg->len = static_cast<u16>(msg->len + value);
        }
        if (ack_bytes) {
            int ret = acknak(adap, count > 0);
            if (ret < 0)
                return ret;
        }
    }
    return got;
}

}  // namespace

const i2c_adapter_quirks i2c_bit_quirk_no_clk_stretch = {I2C_AQ_NO_CLK_STRETCH, 0, 0, 0, 0, 0};

const i2c_bus_algorithm i2c_bit_algo = {i2c_bit_xfer, i2c_bit_xfer_atomic, nullptr, nullptr, i2c_bit_functionality};

int i2c_bit_xfer(i2c_bus_adapter* adap, i2c_xfer_msg* msgs, int num)
{
    i2c_bitbang_data* b = bit_data(adap);
    int ret = 0;
    int i;

    if (b->pre_xfer) {
        ret = b->pre_xfer(adap);
        if (ret < 0)
            return ret;
    }

    i2c_start(b);
    for (i = 0; i < num; i++) {
        i2c_xfer_msg* msg = &msgs[i];
        if (!(msg->flags & I2C_M_NOSTART)) {
            if (i) {
                if (msgs[i - 1].flags & I2C_M_STOP) {
                    i2c_stop(b);
                    i2c_start(b);
                } else {
                    i2c_repstart(b);
                }
            }
            ret = do_address(adap, msg);
            if (ret && !(msg->flags & I2C_M_IGNORE_NAK))
                goto out;
        }
        if (msg->flags & I2C_M_RD)
            ret = readbytes(adap, msg);
        else
            ret = sendbytes(adap, msg);
        if (ret < msg->len) {
            if (ret >= 0)
                ret = -EIO;
            goto out;
        }
    }
    ret = i;

out:
    i2c_stop(b);
    if (b->post_xfer)
        b->post_xfer(adap);
    return ret;
}

int i2c_bit_xfer_atomic(i2c_bus_adapter* adap, i2c_xfer_msg* msgs, int num)
{
    if (!bit_data(adap)->can_do_atomic)
        dev_print_warn(&adap->dev, "not flagged for atomic transfers\n");
    return i2c_bit_xfer(adap, msgs, num);
}

u32 i2c_bit_functionality(i2c_bus_adapter*)
{
    constexpr u32 smbus_emulated = I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE |
                                   I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA |
                                   I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_WRITE_WORD_DATA |
                                   I2C_FUNC_SMBUS_PROC_CALL | I2C_FUNC_SMBUS_WRITE_BLOCK_DATA |
                                   I2C_FUNC_SMBUS_READ_I2C_BLOCK | I2C_FUNC_SMBUS_WRITE_I2C_BLOCK |
                                   I2C_FUNC_SMBUS_PEC;
    constexpr u32 functionality = I2C_FUNC_I2C | I2C_FUNC_10BIT_ADDR | I2C_FUNC_PROTOCOL_MANGLING |
                                  I2C_FUNC_NOSTART | smbus_emulated | I2C_FUNC_SMBUS_READ_BLOCK_DATA |
                                  I2C_FUNC_SMBUS_BLOCK_PROC_CALL;
    static_assert(functionality == 0x0fff801f);
    return functionality;
}

int i2c_bit_add_adapter(i2c_bus_adapter* adap, int (*add)(i2c_bus_adapter* adap))
{
    i2c_bitbang_data* b = bit_data(adap);
    adap->algo = &i2c_bit_algo;
    adap->retries = 3;
    if (!b->getscl)
        adap->quirks = &i2c_bit_quirk_no_clk_stretch;

    int ret = add(adap);
    if (ret < 0)
        return ret;
    if (!b->getscl) {
        dev_print_warn(&adap->dev, "Not I2C compliant: can't read SCL\n");
        dev_print_warn(&adap->dev, "Bus may be unreliable\n");
    }
    return 0;
}

}  // namespace vmod

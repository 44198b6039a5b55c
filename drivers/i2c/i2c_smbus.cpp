// SMBus transactions: the adapter's SMBus slot or their emulation as I2C
// messages, the packet error code, and the client-level helpers.
#include <vantu/i2c_smbus.h>

#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Runs SMBus transactions, either through the algorithm's own SMBus slot or by building one or two
// I2C messages. The client helpers fill an i2c_smbus_data and call i2c_smbus_run, which holds the
// bus lock around i2c_smbus_emulate; that one checks the request, picks the slot and falls back to
// emulate_with_messages. i2c_smbus_emulate takes no lock itself, so a direct caller must already
// hold the bus. The data record carries the request in and the answer out, with block[0] as the
// byte count of a block. Failures come back as a negative errno.
constexpr u8 crc8_polynomial = 0x07;  // x^8 + x^2 + x + 1

// Only these client flags reach the messages.
constexpr u16 message_flags = I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB;

// A block with its command, length and PEC bytes; a read with its length
// and PEC bytes.
constexpr usize write_buffer_size = I2C_BLOCK_MAX + 3;
constexpr usize read_buffer_size = I2C_BLOCK_MAX + 2;

bool block_length_valid(u8 length) { return length >= 1 && length <= I2C_BLOCK_MAX; }

// Moves a block message onto a DMA-safe buffer with first as its first
// byte. Without memory the message keeps its own buffer, which serves for
// every adapter that does not do DMA.
void use_dma_buffer(i2c_xfer_msg* msg, u8 first)
{
    // The size follows the direction, not msg->len: a length-prefixed read starts with len 1 and
    // grows during the transfer, and a PEC byte may be added later.
    bool read = msg->flags & I2C_M_RD;
    auto* buf = static_cast<u8*>(kzalloc(read ? read_buffer_size : write_buffer_size, ALLOC_KERNEL));
    if (!buf)
        return;
    msg->buf = buf;
    // The new buffer is zeroed, so a command already stored in the stack buffer has to be written
    // again.
    msg->buf[0] = first;
    // This flag also marks the buffer as owned by the message, which is how put_dma_buffer knows
    // to free it.
    msg->flags |= I2C_M_DMA_SAFE;
}

void put_dma_buffer(const i2c_xfer_msg* msg)
{
    // A message still on its stack buffer lacks the flag and must not reach kfree.
    if (msg->flags & I2C_M_DMA_SAFE)
        kfree(msg->buf);
}

// Bytes of a write after its command byte.
void copy_block_out(i2c_xfer_msg* msg, const u8* from, u8 count)
{
    for (u8 i = 0; i < count; i++)
        msg->buf[i + 1] = from[i];
}

// Builds the messages of the transaction, runs them and copies the answer.
int emulate_with_messages(i2c_bus_adapter* adap, u16 addr, u16 flags, char read_write, u8 command, int size,
                          i2c_smbus_data* data)
{
    u8 buf0[write_buffer_size];
    u8 buf1[read_buffer_size];
    // msg[0] starts as a write of the command byte and msg[1] as an empty read, so the cases below
    // only adjust what differs.
    i2c_xfer_msg msg[2] = {{addr, flags, 1, buf0}, {addr, static_cast<u16>(flags | I2C_M_RD), 0, buf1}};
    int num = read_write == I2C_SMBUS_READ ? 2 : 1;
    u8 partial_pec = 0;
    int status;

    buf0[0] = command;
    switch (size) {
    case I2C_SMBUS_QUICK:
        // There are no data bytes; the read/write bit sent with the address is the whole content.
        msg[0].len = 0;
        msg[0].flags = static_cast<u16>(flags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0));
        num = 1;
        break;
    case I2C_SMBUS_BYTE:
        // A write sends the value as its command byte; a read takes one.
        if (read_write == I2C_SMBUS_READ) {
            // There is no command to send, so msg[0] itself becomes the read and the answer lands
            // in its buffer.
            msg[0].flags = static_cast<u16>(flags | I2C_M_RD);
            num = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = 1;
        } else {
            msg[0].len = 2;
            buf0[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = 2;
        } else {
            msg[0].len = 3;
            // Words go low byte first: 0x1234 is sent as 0x34, 0x12.
            buf0[1] = static_cast<u8>(data->word);
            buf0[2] = static_cast<u8>(data->word >> 8);
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        num = 2;
        // A process call writes a word and then reads one whatever direction was passed in; the
        // copy of the answer below runs only for reads.
        read_write = I2C_SMBUS_READ;
        msg[0].len = 3;
        msg[1].len = 2;
        buf0[1] = static_cast<u8>(data->word);
        buf0[2] = static_cast<u8>(data->word >> 8);
        break;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
        if (size == I2C_SMBUS_BLOCK_PROC_CALL) {
            num = 2;
            read_write = I2C_SMBUS_READ;
        }
        if (size == I2C_SMBUS_BLOCK_PROC_CALL || read_write == I2C_SMBUS_WRITE) {
            // Bounds the copy below: 32 data bytes with command, length and PEC fill the 35-byte
            // buffer exactly.
            if (data->block[0] > I2C_BLOCK_MAX) {
                dev_print_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
                return -EINVAL;
            }
            // Command and length bytes come on top: 4 data bytes give len 6, and the copy moves 5
            // bytes starting with the length.
            msg[0].len = static_cast<u16>(data->block[0] + 2);
            use_dma_buffer(&msg[0], command);
            copy_block_out(&msg[0], data->block, static_cast<u8>(data->block[0] + 1));
        }
        if (read_write == I2C_SMBUS_READ) {
            // The adapter adds the length byte's count.
            msg[1].flags |= I2C_M_RECV_LEN;
            msg[1].len = 1;
            use_dma_buffer(&msg[1], 0);
        }
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (data->block[0] > I2C_BLOCK_MAX) {
            dev_print_err(&adap->dev, "Invalid block %s size %d\n", read_write == I2C_SMBUS_READ ? "read" : "write",
                          data->block[0]);
            return -EINVAL;
        }
        if (read_write == I2C_SMBUS_READ) {
            // An I2C block has no length byte on the wire, so the requested count fixes the size
            // of the read.
            msg[1].len = data->block[0];
            use_dma_buffer(&msg[1], 0);
        } else {
            msg[0].len = static_cast<u16>(data->block[0] + 1);
            use_dma_buffer(&msg[0], command);
            // Starts past block[0], since the length is not sent: 4 data bytes give len 5 with the
            // command.
            copy_block_out(&msg[0], data->block + 1, data->block[0]);
        }
        break;
    default:
        dev_print_err(&adap->dev, "Unsupported transaction %d\n", size);
        // Like the other early returns in this switch, this one comes before any heap buffer is
        // attached, so it can bypass the cleanup at out.
        return -EOPNOTSUPP;
    }

    bool pec = (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    // Taken after the switch because the cases can change num.
    i2c_xfer_msg* last = &msg[num - 1];
    if (pec) {
        if (!(msg[0].flags & I2C_M_RD)) {
            if (num == 1) {
                // Computed before len grows, so the PEC covers the address and data bytes but not
                // itself.
                msg[0].buf[msg[0].len] = smbus_pec_of_msg(0, &msg[0]);
                msg[0].len++;
            } else {
                // The write half carries no PEC of its own; its CRC is continued over the read
                // message when the answer is checked.
                partial_pec = smbus_pec_of_msg(0, &msg[0]);
            }
        }
        if (last->flags & I2C_M_RD)
            last->len++;
    }

    status = i2c_xfer_core(adap, msg, num);
    if (status < 0)
        goto out;
    // Success is the number of messages run, so a smaller count is an I/O error.
    if (status != num) {
        status = -EIO;
        goto out;
    }
    status = 0;

    if (pec && (last->flags & I2C_M_RD)) {
        // Taking the PEC byte off len first leaves just the data for the CRC. In a length-prefixed
        // read the adapter has raised len by then.
        u8 received = last->buf[--last->len];
        if (received != smbus_pec_of_msg(partial_pec, last)) {
            status = -EBADMSG;
            goto out;
        }
    }

    if (read_write == I2C_SMBUS_READ) {
        switch (size) {
        case I2C_SMBUS_BYTE:
            data->byte = msg[0].buf[0];
            break;
        case I2C_SMBUS_BYTE_DATA:
            data->byte = msg[1].buf[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            data->word = static_cast<u16>(msg[1].buf[0] | msg[1].buf[1] << 8);
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            // block[0] still holds the requested count, which was also the length of the read.
            memcpy(data->block + 1, msg[1].buf, data->block[0]);
            break;
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
            // The device chose this length, so it must be checked before it sizes the copy into
            // data->block.
            if (msg[1].buf[0] > I2C_BLOCK_MAX) {
                dev_print_err(&adap->dev, "Invalid block size returned: %d\n", msg[1].buf[0]);
                status = -EPROTO;
                goto out;
            }
            // The length byte is copied too: a reply of 5 bytes copies 6 and leaves 5 in block[0].
            memcpy(data->block, msg[1].buf, msg[1].buf[0] + 1u);
            break;
        default:
            break;
        }
    }

out:
    put_dma_buffer(&msg[0]);
    put_dma_buffer(&msg[1]);
    return status;
}

int smbus_client_run(const i2c_client_record* client, char read_write, u8 command, int size, i2c_smbus_data* data)
{
    return i2c_smbus_run(client->adapter, client->addr, client->flags, read_write, command, size, data);
}

// A transaction's value, or its error.
int byte_or_error(int status, const i2c_smbus_data& data) { return status < 0 ? status : data.byte; }
int word_or_error(int status, const i2c_smbus_data& data) { return status < 0 ? status : data.word; }

u8 clamp_block(u8 length) { return length > I2C_BLOCK_MAX ? static_cast<u8>(I2C_BLOCK_MAX) : length; }

// A block read of either kind (length: what a plain I2C block asks for):
// the count read, its bytes in values.
int read_block(const i2c_client_record* client, u8 command, u8 length, u8* values, int kind)
{
    i2c_smbus_data data;
    // Counts for a plain I2C block only; a length-prefixed read replaces it with the device's
    // count.
    data.block[0] = length;
    int status = smbus_client_run(client, I2C_SMBUS_READ, command, kind, &data);
    if (status < 0)
        return status;
    // For a length-prefixed read the caller's array needs room for 32 bytes, since the device
    // picks the count.
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}

// A block write of either kind, cut to 32 bytes.
int write_block(const i2c_client_record* client, u8 command, u8 length, const u8* values, int kind)
{
    i2c_smbus_data data;
    // A longer request is shortened without an error: of 40 bytes the first 32 are sent.
    length = clamp_block(length);
    data.block[0] = length;
    memcpy(&data.block[1], values, length);
    return smbus_client_run(client, I2C_SMBUS_WRITE, command, kind, &data);
}

}  // namespace

// ---------------------------------------------------------------------------
// PEC.

u8 smbus_crc8_update(u8 crc, const u8* bytes, usize count)
{
    // Works bit by bit, highest bit first. From crc 0, the byte 0x01 reaches 0x80 after seven
    // shifts, and the eighth gives 0x100 ^ 0x07, cut to 0x07. The result can be passed back in to
    // continue over more bytes.
    for (usize i = 0; i < count; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<u8>(crc & 0x80 ? (crc << 1) ^ crc8_polynomial : crc << 1);
    }
    return crc;
}

// The address byte counts as well: address 0x50 enters as 0xa0 for a write and 0xa1 for a read.
// Pass 0 to start, or the previous message's result to continue.
u8 smbus_pec_of_msg(u8 crc, const i2c_xfer_msg* msg)
{
    u8 address = static_cast<u8>(msg->addr << 1 | (msg->flags & I2C_M_RD));
    crc = smbus_crc8_update(crc, &address, 1);
    return smbus_crc8_update(crc, msg->buf, msg->len);
}

// ---------------------------------------------------------------------------
// Transactions.

int i2c_smbus_run(i2c_bus_adapter* adap, u16 addr, u16 flags, char read_write, u8 command, int size,
                  i2c_smbus_data* data)
{
    // One lock covers the whole transaction, including a fallback from the slot to messages.
    int err = i2c_lock_bus_for_xfer(adap);
    if (err)
        return err;
    int ret = i2c_smbus_emulate(adap, addr, flags, read_write, command, size, data);
    i2c_unlock_bus(adap);
    return ret;
}

int i2c_smbus_emulate(i2c_bus_adapter* adap, u16 addr, u16 flags, char read_write, u8 command, int size,
                      i2c_smbus_data* data)
{
    int err = i2c_check_suspended(adap);
    if (err)
        return err;

    // A read of I2C_SMBUS_BLOCK_DATA is left out because its length comes from the device. data
    // can be null, as it is for i2c_smbus_write_byte.
    if (data && (size == I2C_SMBUS_I2C_BLOCK_DATA || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                 (size == I2C_SMBUS_BLOCK_DATA && read_write == I2C_SMBUS_WRITE))) {
        if (!block_length_valid(data->block[0]))
            return -EINVAL;
    }

    flags &= message_flags;

    // In atomic mode an algorithm with an atomic transfer slot but no atomic
    // SMBus slot is driven through the emulation.
    const i2c_bus_algorithm* algo = adap->algo;
    auto slot = algo->smbus_xfer;
    if (i2c_in_atomic_xfer_mode()) {
        if (algo->smbus_xfer_atomic)
            slot = algo->smbus_xfer_atomic;
        else if (algo->xfer_atomic)
            slot = nullptr;
    }
    if (slot) {
        int ret = i2c_retry_while_busy(
            adap, [&] { return slot(adap, addr, flags, read_write, command, size, data); });
        if (ret != -EOPNOTSUPP || !algo->xfer)
            return ret;
        // The slot does not do this kind: emulate it.
    }
    return emulate_with_messages(adap, addr, flags, read_write, command, size, data);
}

// ---------------------------------------------------------------------------
// Client helpers.

int i2c_smbus_read_byte(const i2c_client_record* client)
{
    i2c_smbus_data data;
    // data is passed on by reference, so byte_or_error reads it after the transaction has filled
    // it.
    return byte_or_error(smbus_client_run(client, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), data);
}

int i2c_smbus_write_byte(const i2c_client_record* client, u8 value)
{
    // The value travels as the command byte, so no data record is needed.
    return smbus_client_run(client, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE, nullptr);
}

int i2c_smbus_read_byte_data(const i2c_client_record* client, u8 command)
{
    i2c_smbus_data data;
    return byte_or_error(smbus_client_run(client, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data), data);
}

int i2c_smbus_write_byte_data(const i2c_client_record* client, u8 command, u8 value)
{
    i2c_smbus_data data;
    data.byte = value;
    return smbus_client_run(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &data);
}

int i2c_smbus_read_word_data(const i2c_client_record* client, u8 command)
{
    i2c_smbus_data data;
    return word_or_error(smbus_client_run(client, I2C_SMBUS_READ, command, I2C_SMBUS_WORD_DATA, &data), data);
}

int i2c_smbus_write_word_data(const i2c_client_record* client, u8 command, u16 value)
{
    i2c_smbus_data data;
    data.word = value;
    return smbus_client_run(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_WORD_DATA, &data);
}

int i2c_smbus_read_block_data(const i2c_client_record* client, u8 command, u8* values)
{
    return read_block(client, command, 0, values, I2C_SMBUS_BLOCK_DATA);
}

int i2c_smbus_write_block_data(const i2c_client_record* client, u8 command, u8 length, const u8* values)
{
    return write_block(client, command, length, values, I2C_SMBUS_BLOCK_DATA);
}

int i2c_smbus_read_i2c_block_data(const i2c_client_record* client, u8 command, u8 length, u8* values)
{
    return read_block(client, command, clamp_block(length), values, I2C_SMBUS_I2C_BLOCK_DATA);
}

int i2c_smbus_write_i2c_block_data(const i2c_client_record* client, u8 command, u8 length, const u8* values)
{
    return write_block(client, command, length, values, I2C_SMBUS_I2C_BLOCK_DATA);
}

int i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client_record* client, u8 command, u8 length, u8* values)
{
    u32 func = i2c_adapter_functionality(client->adapter);
    length = clamp_block(length);
    if (func & I2C_FUNC_SMBUS_READ_I2C_BLOCK)
        return i2c_smbus_read_i2c_block_data(client, command, length, values);
    // Byte reads are required even where word reads exist, because an odd length ends with one.
    if (!(func & I2C_FUNC_SMBUS_READ_BYTE_DATA))
        return -EOPNOTSUPP;

    u8 i = 0;
    if (func & I2C_FUNC_SMBUS_READ_WORD_DATA) {
        // Length 5 reads words at command and command + 2, then one byte at command + 4. The
        // device must therefore treat the command as a register number that counts bytes.
        for (; i + 2 <= length; i = static_cast<u8>(i + 2)) {
            int word = i2c_smbus_read_word_data(client, static_cast<u8>(command + i));
            // An error midway leaves the values read so far in the caller's array.
            if (word < 0)
                return word;
            values[i] = static_cast<u8>(word);
            values[i + 1] = static_cast<u8>(word >> 8);
        }
    }
    for (; i < length; i++) {
        int byte = i2c_smbus_read_byte_data(client, static_cast<u8>(command + i));
        if (byte < 0)
            return byte;
        values[i] = static_cast<u8>(byte);
    }
    // Equal to length here. A length of 0 returns 0 without a transfer, whereas the block read
    // above refuses it with -EINVAL.
    return i;
}

}  // namespace vmod

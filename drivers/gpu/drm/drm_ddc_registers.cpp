// Register reads and writes on the DDC bus.
#include <drm/drm_ddc_registers.h>

#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// A message length is 16 bits; the write adds the offset byte.
constexpr usize max_message_bytes = 0xffff;

}  // namespace

int ddc_register_read(i2c_bus_adapter* adapter, u16 address, u8 offset, void* buffer, usize size)
{
    // Checked before the cast to 16 bits, which would turn 0x10000 bytes into a length of 0.
    if (size > max_message_bytes)
        return -EINVAL;
    i2c_xfer_msg msgs[2] = {
        {address, 0, 1, &offset},
        {address, I2C_M_RD, static_cast<u16>(size), static_cast<u8*>(buffer)},
    };
    // Offset write and data read go as one transfer, so no other bus user can move the offset in
    // between.
    int ret = i2c_xfer_msgs(adapter, msgs, 2);
    if (ret < 0)
        return ret;
    return ret == 2 ? 0 : -EPROTO;
}

int ddc_register_write(i2c_bus_adapter* adapter, u16 address, u8 offset, const void* buffer, usize size)
{
    // One byte is kept for the offset: 0xfffe data bytes make a message of 0xffff.
    if (size > max_message_bytes - 1)
        return -EINVAL;
    // Offset and data must be contiguous to travel in one message. A size of zero sends the offset
    // alone.
    auto* data = static_cast<u8*>(kmalloc(size + 1, ALLOC_KERNEL));
    if (!data)
        return -ENOMEM;
    data[0] = offset;
    if (size)
        memcpy(data + 1, buffer, size);
    i2c_xfer_msg msg = {address, 0, static_cast<u16>(size + 1), data};
    int ret = i2c_xfer_msgs(adapter, &msg, 1);
    kfree(data);
    if (ret < 0)
        return ret;
    return ret == 1 ? 0 : -EPROTO;
}

}  // namespace vmod

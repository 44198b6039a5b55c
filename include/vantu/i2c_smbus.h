// SMBus transactions on an I2C adapter: the adapter's own SMBus slot when it
// has one, else one or two I2C messages, with the optional packet error code
// (PEC, a CRC-8 over the address byte and the data).
//
// Results are 0, a value read (byte, word, block length), or a negative
// error number.
#pragma once

#include <vantu/i2c.h>

namespace vmod {

// Direction.
inline constexpr char I2C_SMBUS_WRITE = 0;
inline constexpr char I2C_SMBUS_READ = 1;

// Transaction kinds. 6 is not one.
inline constexpr int I2C_SMBUS_QUICK = 0;
inline constexpr int I2C_SMBUS_BYTE = 1;
inline constexpr int I2C_SMBUS_BYTE_DATA = 2;
inline constexpr int I2C_SMBUS_WORD_DATA = 3;
inline constexpr int I2C_SMBUS_PROC_CALL = 4;
inline constexpr int I2C_SMBUS_BLOCK_DATA = 5;
inline constexpr int I2C_SMBUS_BLOCK_PROC_CALL = 7;
inline constexpr int I2C_SMBUS_I2C_BLOCK_DATA = 8;

// Client flags a transaction takes into its messages.
inline constexpr u16 I2C_CLIENT_PEC = 0x04;
inline constexpr u16 I2C_CLIENT_SCCB = 0x9000;

// Takes the bus lock as a transfer does (only tries it in atomic mode:
// -EAGAIN when busy), runs the transaction, unlocks.
[[nodiscard]] int i2c_smbus_run(i2c_bus_adapter* adap, u16 addr, u16 flags, char read_write, u8 command, int size,
                                i2c_smbus_data* data);
// The same for a caller that holds the bus lock.
[[nodiscard]] int i2c_smbus_emulate(i2c_bus_adapter* adap, u16 addr, u16 flags, char read_write, u8 command,
                                    int size, i2c_smbus_data* data);

// Transactions with a client. Reads give the value or a negative error;
// words are little-endian on the bus.
[[nodiscard]] int i2c_smbus_read_byte(const i2c_client_record* client);
[[nodiscard]] int i2c_smbus_write_byte(const i2c_client_record* client, u8 value);
[[nodiscard]] int i2c_smbus_read_byte_data(const i2c_client_record* client, u8 command);
[[nodiscard]] int i2c_smbus_write_byte_data(const i2c_client_record* client, u8 command, u8 value);
[[nodiscard]] int i2c_smbus_read_word_data(const i2c_client_record* client, u8 command);
[[nodiscard]] int i2c_smbus_write_word_data(const i2c_client_record* client, u8 command, u16 value);
// The device says how many bytes follow; values holds 32. The count read.
[[nodiscard]] int i2c_smbus_read_block_data(const i2c_client_record* client, u8 command, u8* values);
// At most 32 bytes go out.
[[nodiscard]] int i2c_smbus_write_block_data(const i2c_client_record* client, u8 command, u8 length,
                                             const u8* values);
// Plain I2C blocks after the command byte, at most 32 bytes; the count read.
[[nodiscard]] int i2c_smbus_read_i2c_block_data(const i2c_client_record* client, u8 command, u8 length, u8* values);
[[nodiscard]] int i2c_smbus_write_i2c_block_data(const i2c_client_record* client, u8 command, u8 length,
                                                 const u8* values);
// The same read on an adapter without I2C block reads: word reads, then
// byte reads, each at the next command. -EOPNOTSUPP without byte reads.
[[nodiscard]] int i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client_record* client, u8 command, u8 length,
                                                            u8* values);

// CRC-8 with the polynomial x^8 + x^2 + x + 1, unreflected, from crc.
u8 smbus_crc8_update(u8 crc, const u8* bytes, usize count);
// The PEC of a message from crc: its address byte (read bit included), then
// its bytes.
u8 smbus_pec_of_msg(u8 crc, const i2c_xfer_msg* msg);

}  // namespace vmod

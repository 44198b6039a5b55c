// The bit-banging I2C algorithm: drives SCL and SDA through its user's line
// callbacks, with busy waits of the user's half period between the steps,
// and lets devices stretch the clock when SCL can be read back.
#pragma once

#include <vantu/i2c.h>

namespace vmod {

// The adapter's algorithm data. A line set to 1 is released (pulled up by
// the bus), 0 is driven low.
struct i2c_bitbang_data {
    void* data;  // passed to every line callback
    void (*setsda)(void* data, int level);
    void (*setscl)(void* data, int level);
    int (*getsda)(void* data);
    int (*getscl)(void* data);  // optional: without it SCL is never stretched
    int (*pre_xfer)(i2c_bus_adapter* adap);  // optional; an error ends the transfer unstarted
    void (*post_xfer)(i2c_bus_adapter* adap);  // optional
    int udelay;   // the half period in microseconds
    int timeout;  // jiffies a device may stretch SCL
    bool can_do_atomic;
};

// What adapters without an SCL read-back may do: no clock stretching.
extern const i2c_adapter_quirks i2c_bit_quirk_no_clk_stretch;
extern const i2c_bus_algorithm i2c_bit_algo;

// The count of messages, or a negative error.
[[nodiscard]] int i2c_bit_xfer(i2c_bus_adapter* adap, i2c_xfer_msg* msgs, int num);
// The same transfer; warns when the adapter is not flagged for it.
[[nodiscard]] int i2c_bit_xfer_atomic(i2c_bus_adapter* adap, i2c_xfer_msg* msgs, int num);
u32 i2c_bit_functionality(i2c_bus_adapter* adap);

// Sets the algorithm, 3 retries and the quirks, then adds the adapter with
// add (i2c_adapter_add_dynamic or i2c_adapter_add_numbered).
[[nodiscard]] int i2c_bit_add_adapter(i2c_bus_adapter* adap, int (*add)(i2c_bus_adapter* adap));

}  // namespace vmod

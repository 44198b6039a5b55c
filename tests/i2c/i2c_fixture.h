// What the I2C tests share: a machine on which the I2C core has started,
// adapters that the test removes again, and a bit-banging adapter whose
// line callbacks drive a party of the simulated two-wire bus.
#pragma once

#include "support/sim_test.h"

#include "devices/i2c_bus.h"
#include "devices/i2c_devices.h"

#include <runtime/printk_file.h>
#include <vantu/delay.h>
#include <vantu/i2c.h>
#include <vantu/i2c_algo_bit.h>
#include <vantu/radix-tree.h>
#include <vantu/timer.h>
#include <vantu/string.h>

#include <functional>
#include <string>
#include <vector>

class I2cTest : public SimTest {
protected:
    // Runs body with the clock and the id map's node cache set up, after
    // the I2C core's start-up, then removes the adapters listed in added_
    // (they must outlive the body).
    void run_i2c(std::function<void()> body)
    {
        run([&] {
            ASSERT_EQ(vmod::zuv_time_init(), 0);
            vmod::radix_tree_setup();
            ASSERT_EQ(vmod::i2c_subsystem_init(), 0);
            body();
            for (auto* adap : added_)
                vmod::i2c_adapter_remove(adap);
            added_.clear();
        });
    }

    // Lets the rate-limited messages of the core through again.
    static void next_ratelimit_window() { vmod::msleep(5100); }

    std::vector<vmod::i2c_bus_adapter*> added_;
};

// An adapter whose algorithm the test scripts. Its SMBus slot answers
// through smbus_behaviour once a test sets algo.smbus_xfer = smbus_xfer.
struct fake_bus {
    vmod::i2c_bus_adapter adap = {};
    vmod::i2c_bus_algorithm algo = {};
    std::function<int(vmod::i2c_xfer_msg*, int)> behaviour;  // none: every message done
    std::function<int(vmod::u16 addr, char read_write, vmod::u8 command, int size, vmod::i2c_smbus_data*)>
        smbus_behaviour;
    vmod::u32 functionality = vmod::I2C_FUNC_I2C;
    int calls = 0;
    int atomic_calls = 0;
    int smbus_calls = 0;

    explicit fake_bus(const char* name = "fake bus")
    {
        algo.xfer = xfer;
        algo.functionality = func;
        adap.algo = &algo;
        adap.algo_data = this;
        vmod::string_copy_bounded(adap.name, name, sizeof(adap.name));
    }
    fake_bus(const fake_bus&) = delete;
    // Leaves no adapter in the id map: removal ignores one it does not hold.
    ~fake_bus() { vmod::i2c_adapter_remove(&adap); }

    static fake_bus* of(vmod::i2c_bus_adapter* a) { return static_cast<fake_bus*>(a->algo_data); }
    static int xfer(vmod::i2c_bus_adapter* a, vmod::i2c_xfer_msg* msgs, int num)
    {
        fake_bus* f = of(a);
        f->calls++;
        return f->behaviour ? f->behaviour(msgs, num) : num;
    }
    static int xfer_atomic(vmod::i2c_bus_adapter* a, vmod::i2c_xfer_msg*, int num)
    {
        of(a)->atomic_calls++;
        return num;
    }
    static int smbus_xfer(vmod::i2c_bus_adapter* a, vmod::u16 addr, vmod::u16, char read_write, vmod::u8 command,
                          int size, vmod::i2c_smbus_data* data)
    {
        fake_bus* f = of(a);
        f->smbus_calls++;
        return f->smbus_behaviour ? f->smbus_behaviour(addr, read_write, command, size, data) : 0;
    }
    static vmod::u32 func(vmod::i2c_bus_adapter* a) { return of(a)->functionality; }
};

// A bit-banging adapter on a party of a simulated bus.
struct bitbang_master {
    sim::i2c_bus* bus = nullptr;
    int party = -1;
    vmod::i2c_bus_adapter adap = {};
    vmod::i2c_bitbang_data bit = {};
    int post_calls = 0;
    int (*pre)(vmod::i2c_bus_adapter*) = nullptr;

    static bitbang_master* of(void* data) { return static_cast<bitbang_master*>(data); }
    static void setsda(void* data, int level) { of(data)->bus->set(of(data)->party, sim::i2c_line::sda, level); }
    static void setscl(void* data, int level) { of(data)->bus->set(of(data)->party, sim::i2c_line::scl, level); }
    static int getsda(void* data) { return of(data)->bus->get(sim::i2c_line::sda); }
    static int getscl(void* data) { return of(data)->bus->get(sim::i2c_line::scl); }
    static void post(vmod::i2c_bus_adapter* adap)
    {
        of(static_cast<vmod::i2c_bitbang_data*>(adap->algo_data)->data)->post_calls++;
    }

    // udelay is the half period in microseconds, timeout the stretch limit
    // in jiffies.
    void wire(sim::i2c_bus& b, int udelay = 5, int timeout = 2, bool read_scl = true)
    {
        bus = &b;
        party = b.add_party("master");
        bit.data = this;
        bit.setsda = setsda;
        bit.setscl = setscl;
        bit.getsda = getsda;
        bit.getscl = read_scl ? getscl : nullptr;
        bit.post_xfer = post;
        bit.udelay = udelay;
        bit.timeout = timeout;
        adap.algo_data = &bit;
        vmod::string_copy_bounded(adap.name, "bit-bang test bus", sizeof(adap.name));
    }
};

// A bit-banging adapter on a simulated bus with an analyser attached.
class BitBangTest : public I2cTest {
protected:
    void SetUp() override
    {
        I2cTest::SetUp();
        bus.attach(monitor);
    }

    // Wires the master to the bus and adds its adapter.
    void start(int udelay = 5, int timeout = 2, bool read_scl = true)
    {
        master.wire(bus, udelay, timeout, read_scl);
        master.bit.pre_xfer = master.pre;
        ASSERT_EQ(vmod::i2c_bit_add_adapter(&master.adap, vmod::i2c_adapter_add_dynamic), 0);
        added_.push_back(&master.adap);
    }

    int xfer(std::vector<vmod::i2c_xfer_msg> msgs)
    {
        return vmod::i2c_xfer_msgs(&master.adap, msgs.data(), static_cast<int>(msgs.size()));
    }

    sim::i2c_bus bus;
    sim::i2c_monitor monitor;
    bitbang_master master;
};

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

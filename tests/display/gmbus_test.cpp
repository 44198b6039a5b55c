// GMBUS on the Tiger Lake laptop: an EDID read over pin 2 (port B's DDC)
// with the index cycle, a refused address retried once, the same read
// bit-banged through the pin's GPIO pad, and a hung engine's time-out
// falling back to bit-banging.
#include "sink_support.h"

#include "gpu/gmbus.h"

#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"

#include <vantu/errno.h>
#include <vantu/i2c.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using namespace sink_test;
namespace greg = sim::gpu::gmbus_reg;

constexpr u32 gmbus_base = 0xc0000;
constexpr u32 dpb_pin = 2;

class GmbusTest : public SinkTest {
protected:
    sim::machine_config config() override { return irq_test::named("laptop-tgl"); }

    void run_gmbus(std::function<void(vmod::vyra_device*, vmod::i2c_bus_adapter*)> body)
    {
        run_sinks([&](vmod::vyra_device* dev) {
            ASSERT_EQ(vmod::i2c_subsystem_init(), 0);
            ASSERT_EQ(vmod::intel_gmbus_create_adapters(dev), 0);
            vmod::i2c_bus_adapter* adapter = vmod::intel_gmbus_adapter_for_pin(dev, dpb_pin);
            ASSERT_NE(adapter, nullptr);
            EXPECT_STREQ(adapter->name, "vyra gmbus dpb");
            gpu().regs().record_trace(true, true);
            body(dev, adapter);
            vmod::intel_gmbus_remove_adapters(dev);
        });
    }

    std::vector<sim::gpu::reg_access> writes_to(u32 offset)
    {
        std::vector<sim::gpu::reg_access> out;
        for (const auto& a : gpu().regs().trace())
            if (a.write && a.offset == offset)
                out.push_back(a);
        return out;
    }
};

TEST_F(GmbusTest, EdidReadWithTheIndexCycle)
{
    run_gmbus([&](vmod::vyra_device* dev, vmod::i2c_bus_adapter* adapter) {
        // The status polls run with the caller on the GMBUS wait queue,
        // which the engine's interrupt wakes; the queue is empty again after
        // them. Seen at each register read the transfer makes.
        int reads = 0, queued = 0;
        machine().sched().on_cost([&](const sim::thread*, const char* kind, u64, u64) {
            if (std::string_view(kind) != "mmio_read")
                return;
            reads++;
            queued += vmod::wait_queue_active(&dev->gmbus_wait_queue);
        });
        u8 offset = 0;
        std::vector<u8> edid(256, 0xee);
        vmod::i2c_xfer_msg msgs[] = {
            {0x50, 0, 1, &offset},
            {0x50, vmod::I2C_M_RD, 256, edid.data()},
        };
        ASSERT_EQ(vmod::i2c_xfer_msgs(adapter, msgs, 2), 2);
        const u8 header[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
        EXPECT_TRUE(std::equal(header, header + 8, edid.begin()));
        for (int block = 0; block < 2 && block <= edid[126]; block++) {
            u8 sum = 0;
            for (int i = 0; i < 128; i++)
                sum = static_cast<u8>(sum + edid[128 * block + i]);
            EXPECT_EQ(sum, 0) << "block " << block;
        }
        // One read command: index cycle with offset 0, 256 bytes from 0x50.
        auto cmds = writes_to(gmbus_base + greg::gmbus1);
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_EQ(cmds[0].value, 0x46000000u | 256u << 16 | 0x50u << 1 | 1u);
        EXPECT_EQ(cmds.back().value, 0x48000000u);
        // The pin selected at the start, released at the end.
        auto sel = writes_to(gmbus_base + greg::gmbus0);
        ASSERT_GE(sel.size(), 2u);
        EXPECT_EQ(sel.front().value, dpb_pin);
        EXPECT_EQ(sel.back().value, 0u);
        machine().sched().on_cost(nullptr);
        EXPECT_GT(queued, 0);
        EXPECT_LT(queued, reads);
        EXPECT_FALSE(vmod::wait_queue_active(&dev->gmbus_wait_queue));
    });
}

TEST_F(GmbusTest, RefusedAddressIsRetriedOnceThenNxio)
{
    run_gmbus([&](vmod::vyra_device*, vmod::i2c_bus_adapter* adapter) {
        u8 b = 0;
        vmod::i2c_xfer_msg msg = {0x51, vmod::I2C_M_RD, 1, &b};
        EXPECT_EQ(vmod::i2c_xfer_msgs(adapter, &msg, 1), -ENXIO);
        size_t starts = 0;
        for (const auto& a : writes_to(gmbus_base + greg::gmbus1))
            if (a.value & greg::sw_rdy)
                starts++;
        EXPECT_EQ(starts, 2u);
        EXPECT_TRUE(board_has("GMBUS [vyra gmbus dpb] NAK on first message, retry")) << board();
        EXPECT_EQ(reg(gmbus_base + greg::gmbus0), 0u);
        EXPECT_FALSE(vmod::intel_gmbus_bitbang_forced(adapter));
    });
}

// A refused index read (a register offset written, then read back) is a NAK
// on the first message too: retried once, and named by its offset write.
TEST_F(GmbusTest, RefusedIndexReadIsRetriedOnceThenNxio)
{
    run_gmbus([&](vmod::vyra_device*, vmod::i2c_bus_adapter* adapter) {
        u8 offset = 0, b = 0;
        vmod::i2c_xfer_msg msgs[] = {
            {0x51, 0, 1, &offset},
            {0x51, vmod::I2C_M_RD, 1, &b},
        };
        EXPECT_EQ(vmod::i2c_xfer_msgs(adapter, msgs, 2), -ENXIO);
        size_t starts = 0;
        for (const auto& a : writes_to(gmbus_base + greg::gmbus1))
            if (a.value & greg::sw_rdy) {
                starts++;
                EXPECT_EQ(a.value & 0x0400ff00u, 0x04000000u) << std::hex << a.value;
            }
        EXPECT_EQ(starts, 2u);
        EXPECT_TRUE(board_has("GMBUS [vyra gmbus dpb] NAK for addr: 0051 w(1)")) << board();
        EXPECT_TRUE(board_has("GMBUS [vyra gmbus dpb] NAK on first message, retry")) << board();
        EXPECT_EQ(reg(gmbus_base + greg::gmbus0), 0u);
    });
}

// Forced bit-banging reads the same EDID bytes through the pin's GPIO pad,
// without touching the engine.
TEST_F(GmbusTest, ForcedBitBangingReadsThroughTheGpioPad)
{
    run_gmbus([&](vmod::vyra_device*, vmod::i2c_bus_adapter* adapter) {
        u8 offset = 0;
        std::vector<u8> engine(128), banged(128);
        vmod::i2c_xfer_msg msgs[] = {
            {0x50, 0, 1, &offset},
            {0x50, vmod::I2C_M_RD, 128, engine.data()},
        };
        ASSERT_EQ(vmod::i2c_xfer_msgs(adapter, msgs, 2), 2);
        vmod::intel_gmbus_set_force_bitbang(adapter, true);
        EXPECT_TRUE(vmod::intel_gmbus_bitbang_forced(adapter));
        size_t mark = gpu().regs().trace().size();
        msgs[1].buf = banged.data();
        ASSERT_EQ(vmod::i2c_xfer_msgs(adapter, msgs, 2), 2);
        EXPECT_EQ(engine, banged);
        bool pad = false, engine_cmd = false;
        const auto& t = gpu().regs().trace();
        for (size_t i = mark; i < t.size(); i++) {
            pad |= t[i].write && t[i].offset == gmbus_base + 0x5010 + 4 * 2;
            engine_cmd |= t[i].write && t[i].offset == gmbus_base + greg::gmbus1;
        }
        EXPECT_TRUE(pad);
        EXPECT_FALSE(engine_cmd);
        vmod::intel_gmbus_set_force_bitbang(adapter, false);
        EXPECT_FALSE(vmod::intel_gmbus_bitbang_forced(adapter));
    });
}

// The engine hangs holding the bus: the wait times out after 50 ms, the
// engine lets go of the pin, and the I2C core's retry bit-bangs the read
// through the GPIO pad. Bit-banging sticks until a bit-banged transfer
// fails; then the engine is used again.
TEST_F(GmbusTest, HungEngineTimesOutAndTheRetryBitBangs)
{
    run_gmbus([&](vmod::vyra_device*, vmod::i2c_bus_adapter* adapter) {
        sim::ddc_eeprom* eeprom = gpu().outputs().eeprom(1);
        ASSERT_NE(eeprom, nullptr);
        gpu().gmbus().hang_next_cycles(1);
        u8 offset = 0;
        std::vector<u8> edid(128, 0xee);
        vmod::i2c_xfer_msg msgs[] = {
            {0x50, 0, 1, &offset},
            {0x50, vmod::I2C_M_RD, 128, edid.data()},
        };
        std::uint64_t t0 = machine().now_ns();
        ASSERT_EQ(vmod::i2c_xfer_msgs(adapter, msgs, 2), 2);
        std::uint64_t took = machine().now_ns() - t0;
        for (u32 i = 0; i < 128; i++)
            ASSERT_EQ(edid[i], eeprom->edid().at(i)) << i;
        EXPECT_TRUE(board_has("GMBUS [vyra gmbus dpb] timed out, falling back to bit banging on pin 2")) << board();
        EXPECT_GE(took, 50'000'000u);
        EXPECT_EQ(reg(gmbus_base + greg::gmbus0), 0u);

        // One engine cycle (the hung one), then the pad only.
        size_t cycles = 0;
        for (const auto& a : writes_to(gmbus_base + greg::gmbus1))
            if (a.value & greg::sw_rdy)
                cycles++;
        EXPECT_EQ(cycles, 1u);
        EXPECT_FALSE(writes_to(gmbus_base + 0x5010 + 4 * 2).empty());
        EXPECT_TRUE(vmod::intel_gmbus_bitbang_forced(adapter));

        // Still bit-banging: a read from an address nobody answers fails on
        // the pad, which hands the next transfer back to the engine.
        size_t mark = writes_to(gmbus_base + greg::gmbus1).size();
        u8 b = 0;
        vmod::i2c_xfer_msg absent = {0x51, vmod::I2C_M_RD, 1, &b};
        EXPECT_LT(vmod::i2c_xfer_msgs(adapter, &absent, 1), 0);
        EXPECT_EQ(writes_to(gmbus_base + greg::gmbus1).size(), mark);
        EXPECT_FALSE(vmod::intel_gmbus_bitbang_forced(adapter));
        ASSERT_EQ(vmod::i2c_xfer_msgs(adapter, msgs, 2), 2);
        EXPECT_GT(writes_to(gmbus_base + greg::gmbus1).size(), mark);
        EXPECT_EQ(edid[0], eeprom->edid().at(0));
    });
}

}  // namespace

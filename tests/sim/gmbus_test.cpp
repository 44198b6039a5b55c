// GMBUS and the GPIO pads driven as the driver drives them: EDID reads
// with the segment pointer and index cycles, a device that does not
// answer, bit-banging through the pads, burst reads with the byte-count
// override, multi-dword writes, the interrupt, the other DDC devices
// (SCDC, DP++ adaptor), a hung engine, and the GMCH layout.
#include "link_support.h"

#include "devices/i2c_devices.h"

using namespace gpu_test;

namespace {

namespace g = sim::gpu::gmbus_reg;

constexpr u32 pch = 0xc0000;
constexpr u32 hdmi_pin = 4;  // port C on Kaby Lake, pad 3

std::vector<u8> pattern_edid(size_t blocks)
{
    std::vector<u8> e(128 * blocks);
    for (size_t i = 0; i < e.size(); i++)
        e[i] = static_cast<u8>(i * 7 + i / 128);
    return e;
}

}  // namespace

class Gmbus : public LinkTest {
protected:
    sim::machine_config config() override
    {
        return laptop_with("C", [](sim::gpu::output_config& o) {
            o.edid = pattern_edid(4);
            o.scdc = true;
        });
    }

    u32 reg(u32 r) const { return base + r; }

    // GMBUS2 until `bit` or the NAK bit: 0, -6 (NAK) or -110 after 50 ms.
    int wait_status(u32 bit, u32 enable = 0)
    {
        wr(reg(g::gmbus4), enable);
        int result = -110;
        for (u64 waited = 0; waited < 50'000'000; waited += 10'000) {
            u32 s = rd(reg(g::gmbus2));
            if (s & g::satoer) {
                result = -6;
                break;
            }
            if (s & bit) {
                result = 0;
                break;
            }
            wait_ns(10'000);
        }
        wr(reg(g::gmbus4), 0);
        return result;
    }
    int wait_idle()
    {
        for (u64 waited = 0; waited < 10'000'000; waited += 10'000) {
            if (!(rd(reg(g::gmbus2)) & g::active))
                return 0;
            wait_ns(10'000);
        }
        return -110;
    }
    // After a NAK: idle, clear, release the pin.
    void recover()
    {
        wait_idle();
        wr(reg(g::gmbus1), g::sw_clr_int);
        wr(reg(g::gmbus1), 0);
        wr(reg(g::gmbus0), 0);
    }

    int write_msg(u8 address, const std::vector<u8>& bytes)
    {
        auto word = [&](size_t at) {
            u32 w = 0;
            for (size_t i = 0; i < 4 && at + i < bytes.size(); i++)
                w |= static_cast<u32>(bytes[at + i]) << (8 * i);
            return w;
        };
        wr(reg(g::gmbus3), word(0));
        wr(reg(g::gmbus1), g::sw_rdy | g::cycle_wait | static_cast<u32>(bytes.size()) << 16 | address << 1);
        for (size_t at = 4; at < bytes.size(); at += 4) {
            wr(reg(g::gmbus3), word(at));
            if (int e = wait_status(g::hw_rdy, 1))
                return e;
        }
        return wait_status(g::hw_wait_phase, 2);
    }
    // A read with an optional one-byte index cycle.
    int read_msg(u8 address, size_t len, std::vector<u8>& out, int index = -1, bool burst = false)
    {
        u32 count = static_cast<u32>(len);
        u32 g0 = rd(reg(g::gmbus0));
        if (burst) {
            count = static_cast<u32>(len % 256 + 256);
            wr(reg(g::gmbus0), g0 | g::byte_count_override);
        }
        u32 cmd = g::sw_rdy | g::cycle_wait | 1 | count << 16 | address << 1;
        if (index >= 0)
            cmd |= g::cycle_index | static_cast<u32>(index) << 8;
        wr(reg(g::gmbus1), cmd);
        size_t left = len;
        while (left) {
            if (int e = wait_status(g::hw_rdy, 1))
                return e;
            u32 w = rd(reg(g::gmbus3));
            for (int i = 0; i < 4 && left; i++, left--)
                out.push_back(static_cast<u8>(w >> (8 * i)));
            if (burst && left == count - 4)
                wr(reg(g::gmbus0), g0);
        }
        return wait_status(g::hw_wait_phase, 2);
    }
    int finish()
    {
        wr(reg(g::gmbus1), g::sw_rdy | g::cycle_stop);
        int e = wait_idle();
        wr(reg(g::gmbus0), 0);
        return e;
    }
    // An E-DDC read: the segment to 0x30, then an index read at 0x50.
    std::optional<std::vector<u8>> edid_read(u32 pin, u8 segment, u8 offset, size_t len, bool burst = false)
    {
        std::vector<u8> out;
        wr(reg(g::gmbus0), pin);
        if (segment && write_msg(0x30, {segment})) {
            recover();
            return std::nullopt;
        }
        if (read_msg(0x50, len, out, offset, burst)) {
            recover();
            return std::nullopt;
        }
        if (finish())
            return std::nullopt;
        return out;
    }

    u32 base = pch;
};

// Two blocks, then blocks 2 and 3 behind segment pointer 1, through the
// GMBUS registers; the bytes are the machine's EDID.
TEST_F(Gmbus, EdidReadsWithTheSegmentPointer)
{
    run([&] {
        map_registers();
        const auto& edid = gpu().config().outputs[2].edid;
        auto low = edid_read(hdmi_pin, 0, 0, 256);
        ASSERT_TRUE(low);
        EXPECT_EQ(*low, std::vector<u8>(edid.begin(), edid.begin() + 256));
        auto high = edid_read(hdmi_pin, 1, 0, 256);
        ASSERT_TRUE(high);
        EXPECT_EQ(*high, std::vector<u8>(edid.begin() + 256, edid.end()));
        EXPECT_EQ(rd(reg(g::gmbus2)) & (g::active | g::satoer | g::hw_wait_phase), 0u);
    });
}

// A device that is not there: NAK (the slave acknowledge time-out bit), a
// STOP, the bus idle; after the software clear the engine serves again.
// A pin without lines behind it NAKs as well.
TEST_F(Gmbus, AMissingDeviceNaks)
{
    run([&] {
        map_registers();
        std::vector<u8> out;
        wr(reg(g::gmbus0), hdmi_pin);
        EXPECT_EQ(read_msg(0x52, 8, out), -6);
        EXPECT_EQ(rd(reg(g::gmbus2)) & g::satoer, g::satoer);
        EXPECT_EQ(wait_idle(), 0);
        recover();
        EXPECT_EQ(rd(reg(g::gmbus2)) & g::satoer, 0u);
        EXPECT_TRUE(edid_read(hdmi_pin, 0, 0, 16));
        wr(reg(g::gmbus0), 2);  // not a pin of this platform
        EXPECT_EQ(read_msg(0x50, 8, out), -6);
        recover();
    });
}

// Bit-banging the pad of the same pin (GPIO index 3) as the driver's line
// operations do reads the same bytes.
TEST_F(Gmbus, BitBangingThroughTheGpioPadReadsTheSameBytes)
{
    constexpr u32 pad = pch + 0x5010 + 4 * 3;
    run([&] {
        map_registers();
        u32 reserved = rd(pad) & 0x2020;
        auto put = [&](u32 v) {
            wr(pad, reserved | v);
            rd(pad);
        };
        auto scl = [&](bool high) { put(high ? 0x1 : 0x7); };
        auto sda = [&](bool high) { put(high ? 0x100 : 0x700); };
        auto get_sda = [&] {
            wr(pad, reserved | 0x100);
            wr(pad, reserved);
            return (rd(pad) & 0x1000) != 0;
        };
        auto half = [&] { wait_ns(5'000); };
        auto start = [&] {
            sda(true);
            scl(true);
            half();
            sda(false);
            half();
            scl(false);
        };
        auto stop = [&] {
            sda(false);
            half();
            scl(true);
            half();
            sda(true);
            half();
        };
        auto bit_out = [&](bool b) {
            sda(b);
            half();
            scl(true);
            half();
            scl(false);
        };
        auto bit_in = [&] {
            sda(true);
            half();
            scl(true);
            half();
            bool b = get_sda();
            scl(false);
            return b;
        };
        auto write_byte = [&](u8 v) {
            for (int i = 7; i >= 0; i--)
                bit_out((v >> i) & 1);
            return !bit_in();
        };
        auto read_byte = [&](bool ack) {
            u8 v = 0;
            for (int i = 0; i < 8; i++)
                v = static_cast<u8>(v << 1 | bit_in());
            bit_out(!ack);
            return v;
        };
        start();
        ASSERT_TRUE(write_byte(0xa0));
        ASSERT_TRUE(write_byte(0x00));
        start();
        ASSERT_TRUE(write_byte(0xa1));
        std::vector<u8> bytes;
        for (int i = 0; i < 256; i++)
            bytes.push_back(read_byte(i < 255));
        stop();
        const auto& edid = gpu().config().outputs[2].edid;
        EXPECT_EQ(bytes, std::vector<u8>(edid.begin(), edid.begin() + 256));
        start();
        EXPECT_FALSE(write_byte(0xa4)) << "nobody at 0x52";
        stop();
        EXPECT_EQ(edid_read(hdmi_pin, 0, 0, 8), std::vector<u8>(edid.begin(), edid.begin() + 8)) << "GMBUS after";
    });
}

// A hung engine starts the cycle and holds the bus: active, never ready,
// never refusing, SDA held low as the pad reads it; selecting no pin lets
// go of the lines, and the next cycle runs again.
TEST_F(Gmbus, AHungEngineHoldsTheBusUntilThePinIsReleased)
{
    constexpr u32 pad = pch + 0x5010 + 4 * 3;
    constexpr u32 sda_in = 0x1000;
    run([&] {
        map_registers();
        gpu().gmbus().hang_next_cycles(1);
        std::vector<u8> out;
        wr(reg(g::gmbus0), hdmi_pin);
        EXPECT_EQ(read_msg(0x50, 8, out, 0), -110);
        EXPECT_EQ(rd(reg(g::gmbus2)) & (g::active | g::hw_rdy | g::satoer), g::active);
        EXPECT_EQ(rd(pad) & sda_in, 0u);
        // Another command does not restart it.
        wr(reg(g::gmbus1), g::sw_rdy | g::cycle_stop);
        wait_ns(1'000'000);
        EXPECT_EQ(rd(reg(g::gmbus2)) & g::active, g::active);

        wr(reg(g::gmbus0), 0);
        EXPECT_EQ(rd(reg(g::gmbus2)) & g::active, 0u);
        EXPECT_EQ(rd(pad) & sda_in, sda_in);
        const auto& edid = gpu().config().outputs[2].edid;
        EXPECT_EQ(edid_read(hdmi_pin, 0, 0, 8), std::vector<u8>(edid.begin(), edid.begin() + 8));
    });
}

// Kaby Lake reads in bursts: 512 bytes (and one more, dropped) with the
// byte-count override on until the last 253; the EEPROM's offset wraps at
// the end of its 256-byte segment.
TEST_F(Gmbus, BurstReadWithTheByteCountOverride)
{
    run([&] {
        map_registers();
        const auto& edid = gpu().config().outputs[2].edid;
        auto got = edid_read(hdmi_pin, 0, 0, 513, true);
        ASSERT_TRUE(got);
        got->pop_back();
        std::vector<u8> want(edid.begin(), edid.begin() + 256);
        want.insert(want.end(), edid.begin(), edid.begin() + 256);
        EXPECT_EQ(*got, want);
    });
}

// A write of more than four bytes goes through GMBUS3 one dword at a
// time, with hardware ready between them; a 1-byte index then reads them
// back.
TEST_F(Gmbus, MultiDwordWritesAndIndexReads)
{
    sim::i2c_memory mem(0x37);
    run([&] {
        map_registers();
        gpu().gmbus().bus(hdmi_pin)->attach(mem);
        wr(reg(g::gmbus0), hdmi_pin);
        std::vector<u8> data = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        ASSERT_EQ(write_msg(0x37, data), 0);
        ASSERT_EQ(finish(), 0);
        for (size_t i = 1; i < data.size(); i++)
            EXPECT_EQ(mem.bytes()[0x10 + i - 1], data[i]);
        std::vector<u8> out;
        wr(reg(g::gmbus0), hdmi_pin);
        ASSERT_EQ(read_msg(0x37, 6, out, 0x12), 0);
        ASSERT_EQ(finish(), 0);
        EXPECT_EQ(out, (std::vector<u8>{3, 4, 5, 6, 7, 8}));
        gpu().gmbus().bus(hdmi_pin)->detach(mem);
    });
}

// With the hardware-ready enable set, the first dword of a read raises the
// GMBUS bit of the south bank.
TEST_F(Gmbus, HardwareReadyRaisesTheInterrupt)
{
    constexpr u32 sde_imr = 0xc4004, sde_iir = 0xc4008;
    constexpr u32 gmbus_bit = 0x20000;
    run([&] {
        map_registers();
        wr(sde_imr, ~gmbus_bit);
        wr(reg(g::gmbus0), hdmi_pin);
        wr(reg(g::gmbus4), 1);
        wr(reg(g::gmbus1), g::sw_rdy | g::cycle_stop | 1 | 4 << 16 | 0x50 << 1);
        EXPECT_EQ(rd(sde_iir) & gmbus_bit, 0u);
        wait_ns(1'000'000);
        EXPECT_EQ(rd(sde_iir) & gmbus_bit, gmbus_bit);
        rd(reg(g::gmbus3));
        EXPECT_EQ(wait_idle(), 0);
        wr(reg(g::gmbus4), 0);
        wr(reg(g::gmbus0), 0);
    });
}

// A device that holds the clock low for 100 ms per byte stalls the engine:
// hardware ready does not come within the driver's 50 ms.
TEST_F(Gmbus, AStretchingDeviceStallsTheEngine)
{
    sim::i2c_memory slow(0x37);
    slow.set_stretch(100'000'000);
    run([&] {
        map_registers();
        gpu().gmbus().bus(hdmi_pin)->attach(slow);
        std::vector<u8> out;
        wr(reg(g::gmbus0), hdmi_pin);
        EXPECT_EQ(read_msg(0x37, 8, out), -110);
        EXPECT_EQ(rd(reg(g::gmbus2)) & g::active, g::active);
        recover();
        gpu().gmbus().bus(hdmi_pin)->detach(slow);
    });
}

// The HDMI sink's SCDC answers beside its EDID: sink version 1 at 0x54.
TEST_F(Gmbus, TheHdmiSinksScdcAnswers)
{
    run([&] {
        map_registers();
        std::vector<u8> out;
        wr(reg(g::gmbus0), hdmi_pin);
        ASSERT_EQ(read_msg(0x54, 1, out, 0x01), 0);
        ASSERT_EQ(finish(), 0);
        EXPECT_EQ(out, std::vector<u8>{1});
    });
}

class GmbusDualMode : public Gmbus {
protected:
    sim::machine_config config() override
    {
        return laptop_with("C", [](sim::gpu::output_config& o) {
            o.kind = sim::gpu::output_kind::dp_dual_mode;
            o.adaptor = sim::gpu::adaptor_kind::type2;
            o.edid = pattern_edid(1);
        });
    }
};

// On a DP++ port with an HDMI adaptor: the adaptor's ID at 0x40 (type 2,
// 0xa0) beside the monitor's EDID, and no DisplayPort sink on AUX.
TEST_F(GmbusDualMode, TheAdaptorAnswersBesideTheEdid)
{
    run([&] {
        map_registers();
        std::vector<u8> out;
        wr(reg(g::gmbus0), hdmi_pin);
        ASSERT_EQ(read_msg(0x40, 16, out, 0x00), 0);
        ASSERT_EQ(read_msg(0x40, 1, out, 0x10), 0);
        ASSERT_EQ(finish(), 0);
        EXPECT_EQ(std::string(out.begin(), out.begin() + 16), std::string("DP-HDMI ADAPTOR\x04", 16));
        EXPECT_EQ(out[16], 0xa0);
        EXPECT_TRUE(edid_read(hdmi_pin, 0, 0, 128));
        // The port is not DisplayPort now: nothing answers on AUX C.
        EXPECT_TRUE(aux_transfer(0x64210, aux_request(0x9, 0, 1)).timed_out());
    });
}

// An LSPCON: the adaptor ID 0xa8 on DDC, and the converter answering on
// AUX as a DisplayPort sink with the monitor's EDID behind it.
class GmbusLspcon : public Gmbus {
protected:
    sim::machine_config config() override
    {
        return laptop_with("C", [](sim::gpu::output_config& o) {
            o.kind = sim::gpu::output_kind::dp_dual_mode;
            o.adaptor = sim::gpu::adaptor_kind::lspcon;
            o.edid = pattern_edid(1);
        });
    }
};

TEST_F(GmbusLspcon, TheConverterAnswersOnDdcAndAux)
{
    run([&] {
        map_registers();
        std::vector<u8> out;
        wr(reg(g::gmbus0), hdmi_pin);
        ASSERT_EQ(read_msg(0x40, 1, out, 0x10), 0);
        ASSERT_EQ(finish(), 0);
        EXPECT_EQ(out, std::vector<u8>{0xa8});
        EXPECT_EQ(dpcd_byte(0x64210, 0x000), 0x12);
        EXPECT_EQ(i2c_read(0x64210, 0x50, 0, 128), pattern_edid(1));
    });
}

// G45: the block at 0 and the VGA pin (2, pad 0) with the analog
// monitor's EDID.
class GmbusG45 : public Gmbus {
protected:
    sim::machine_config config() override { return *sim::named_machine("g45"); }
};

TEST_F(GmbusG45, TheVgaMonitorsEdidOnTheGmchBlock)
{
    base = 0;
    run([&] {
        map_registers();
        const auto& outputs = gpu().config().outputs;
        auto vga = std::find_if(outputs.begin(), outputs.end(), [](const auto& o) { return o.kind == sim::gpu::output_kind::vga; });
        ASSERT_NE(vga, outputs.end());
        auto got = edid_read(2, 0, 0, 128);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, vga->edid);
        EXPECT_NE(rd(0x5010) & 0x1010, 0u) << "the pad's lines read high when idle";
    });
}

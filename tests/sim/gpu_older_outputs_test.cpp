// The outputs of the families before DDI, driven as a driver drives them:
// each monitor lights only after its family's whole sequence, and leaving
// out any one step keeps it dark with that step's reason. The encoder
// chips are reached over their I2C buses line by line, as a bit-banging
// driver reaches them; a PCH DisplayPort sink trains on what the port
// register sends.
#include "display_support.h"
#include "link_support.h"

#include "gpu/display_legacy.h"
#include "gpu/monitors.h"
#include "gpu/outputs.h"

#include "devices/i2c_master.h"
#include "devices/sdvo_chip.h"

#include <functional>
#include <map>

using namespace gpu_test;

namespace {

// A master of its own on the bus of a GMBUS pin.
class chip_bus {
public:
    chip_bus(sim::gpu::intel_gpu& g, u32 pin) : m_(*g.gmbus().bus(pin), "test") {}

    bool write(u8 addr, u8 reg, u8 v)
    {
        m_.start();
        bool ok = m_.address(addr, false) && m_.write(reg) && m_.write(v);
        m_.stop();
        return ok;
    }
    u8 read(u8 addr, u8 reg)
    {
        m_.start();
        m_.address(addr, false);
        m_.write(reg);
        m_.start();
        m_.address(addr, true);
        u8 v = m_.read(false);
        m_.stop();
        return v;
    }
    // An SDVO command: arguments into registers 7 down, the opcode, then
    // the status until it stops answering Pending, then the reply.
    u8 sdvo(u8 opcode, std::vector<u8> args = {}, std::vector<u8>* reply = nullptr, size_t reply_len = 0)
    {
        constexpr u8 addr = 0x70 >> 1;
        for (size_t i = 0; i < args.size(); i++)
            write(addr, static_cast<u8>(7 - i), args[i]);
        write(addr, sim::sdvo::reg_opcode, opcode);
        u8 status = sim::sdvo::pending;
        for (int tries = 0; tries < 15 && status == sim::sdvo::pending; tries++)
            status = read(addr, sim::sdvo::reg_status);
        if (reply)
            for (size_t i = 0; i < reply_len; i++)
                reply->push_back(read(addr, static_cast<u8>(sim::sdvo::reg_reply + i)));
        return status;
    }
    sim::i2c_line_master& master() { return m_; }

private:
    sim::i2c_line_master m_;
};

// One step of a sequence, by name.
struct step {
    const char* name;
    std::function<void()> run;
};

class OlderOutputs : public DisplayTest {
protected:
    std::string machine_name = "laptop-945gm";
    std::function<void(sim::gpu::gpu_config&)> change;
    // The named machine, its GPU changed (these machines have no stolen
    // memory to move along).
    sim::machine_config config() override
    {
        auto cfg = *sim::named_machine(machine_name);
        for (auto& f : cfg.pci) {
            auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get());
            if (!g || !change)
                continue;
            auto gc = g->config();
            change(gc);
            f = std::make_shared<sim::gpu::intel_gpu>(gc);
        }
        return cfg;
    }

    // Another machine for the rest of the test.
    void use(const std::string& name, std::function<void(sim::gpu::gpu_config&)> ch = {})
    {
        TearDown();
        machine_name = name;
        change = std::move(ch);
        SetUp();
    }

    sim::gpu::monitor_view view(const std::string& output) { return gpu().monitors()->view(output); }

    // Transcoder t's timings for a width x height mode with small blanking.
    void timings(u32 t, u32 w, u32 h)
    {
        u32 base = 0x60000 + 0x1000 * t;
        wr(base + 0x00, (w + 159) << 16 | (w - 1));
        wr(base + 0x04, (w + 159) << 16 | (w - 1));
        wr(base + 0x08, (w + 79) << 16 | (w + 47));
        wr(base + 0x0c, (h + 29) << 16 | (h - 1));
        wr(base + 0x10, (h + 29) << 16 | (h - 1));
        wr(base + 0x14, (h + 7) << 16 | (h + 2));
        wr(base + 0x1c, (w - 1) << 16 | (h - 1));
    }

    // i945GM pipe A: its DPLL in serial mode, 96 MHz x 62 / 4 / 20 = 74.4
    // MHz, the timings and the pipe's enable.
    void pipe_a_945gm(u32 w, u32 h)
    {
        wr(0x6040, 2 << 16 | 10 << 8 | 0);
        wr(0x6014, 0x80000000 | 1 << 28 | 1 << 26 | 1 << 17);
        timings(0, w, h);
        wr(0x70008, 0x80000000);
    }

    // Runs every step but the one named `skip`, in order.
    void run_steps(const std::vector<step>& steps, const std::string& skip)
    {
        for (const step& s : steps)
            if (skip != s.name)
                s.run();
        wait_ns(40 * 1'000'000);  // a couple of frames
    }
};

struct sequence_case {
    const char* machine;
    const char* output;
    const char* skip;     // the step left out ("": none)
    const char* reason;   // what the monitor says ("": it shows the picture)
};

// The steps of each machine's sequences, by output.
constexpr sequence_case sequence_cases[] = {
    // i945GM: the LVDS panel on pipe B.
    {"laptop-945gm", "LVDS", "", ""},
    {"laptop-945gm", "LVDS", "lvds port", "the LVDS port is off"},
    {"laptop-945gm", "LVDS", "panel power", "the panel has no power"},
    {"laptop-945gm", "LVDS", "backlight", "the backlight is off"},
    {"laptop-945gm", "LVDS", "dpll", "pipe B does not run"},
    // i945GM: an HDMI monitor behind the SDVO chip on pipe A.
    {"laptop-945gm", "B", "", ""},
    {"laptop-945gm", "B", "sdvo port", "port B is off"},
    {"laptop-945gm", "B", "active outputs", "the SDVO chip was not told its outputs"},
    {"laptop-945gm", "B", "input timing", "the SDVO chip has no input timing"},
    // i945GM: the TV encoder with an S-video cable on pipe A.
    {"laptop-945gm", "TV", "", ""},
    {"laptop-945gm", "TV", "tv enable", "the TV encoder is off"},
    {"laptop-945gm", "TV", "tv output type", "the encoder drives composite into a S-video cable"},
    // i830: the panel behind the ch7017 on DVO C.
    {"i830-dvo", "C", "", ""},
    {"i830-dvo", "C", "dvo port", "port C is off"},
    {"i830-dvo", "C", "chip power", "the DVO chip is powered down"},
    // Ironlake: VGA through the FDI link and PCH transcoder A.
    {"laptop-ilk", "VGA", "", ""},
    {"laptop-ilk", "VGA", "fdi training", "the FDI link of pipe A is not trained"},
    {"laptop-ilk", "VGA", "pch pll", "pipe A does not run"},
    {"laptop-ilk", "VGA", "pch transcoder", "PCH transcoder A is off"},
    {"laptop-ilk", "VGA", "pch timings", "PCH transcoder A has no timings"},
    {"laptop-ilk", "VGA", "dac", "port VGA is off"},
    // Haswell: VGA from DDI E over FDI, the LPT transcoder clocked by iCLKIP.
    {"desktop-hsw", "VGA", "", ""},
    {"desktop-hsw", "VGA", "fdi", "the FDI link to the PCH is not trained"},
    {"desktop-hsw", "VGA", "iclkip", "iCLKIP does not run"},
    {"desktop-hsw", "VGA", "lpt transcoder", "the LPT transcoder is off"},
    {"desktop-hsw", "VGA", "dac", "the DAC is off"},
};

class OlderOutputSequences : public OlderOutputs, public ::testing::WithParamInterface<sequence_case> {
protected:
    sim::machine_config config() override { return *sim::named_machine(GetParam().machine); }

    // i945GM LVDS: DPLL B in LVDS mode, 96 MHz x 62 / 3 / 28 = 70.9 MHz.
    std::vector<step> lvds_945gm()
    {
        return {
            {"dpll", [this] {
                 wr(0x6048, 1 << 16 | 10 << 8 | 0);
                 wr(0x6018, 0x80000000 | 1 << 28 | 2 << 26 | 1 << 17);
             }},
            {"timings", [this] { timings(1, 1280, 800); }},
            {"pipe", [this] { wr(0x71008, 0x80000000); }},
            {"lvds port", [this] { wr(0x61180, 0x80000000 | 1 << 30 | 0x300); }},
            {"panel power", [this] {
                 wr(0x61208, 1 << 16 | 1);  // T1+T2 and T5 of 100 us
                 wr(0x61204, 0xabcd0000 | 1);
                 wait_ns(5'000'000);
             }},
            {"backlight", [this] { wr(0x61254, 0x1000 << 16 | 0x800); }},
        };
    }
    // i945GM SDVO B on pipe A.
    std::vector<step> sdvo_945gm()
    {
        auto bus = std::make_shared<chip_bus>(gpu(), 5);
        return {
            {"pipe", [this] { pipe_a_945gm(1280, 720); }},
            {"target input", [bus] { EXPECT_EQ(bus->sdvo(0x10, {0}), sim::sdvo::success); }},
            {"input timing", [bus] {
                 EXPECT_EQ(bus->sdvo(0x14, {0x1d, 0x1d, 0x00, 0xa0, 0x00, 0xd0, 0x1e, 0x20}), sim::sdvo::success);
                 EXPECT_EQ(bus->sdvo(0x15, {0x30, 0x20, 0x35, 0x00, 0x1e, 0x00, 0x00, 0x00}), sim::sdvo::success);
             }},
            {"sdvo port", [this] { wr(0x61140, 0x80000000 | 0x18); }},
            {"active outputs", [bus] { EXPECT_EQ(bus->sdvo(0x05, {0x01, 0x00}), sim::sdvo::success); }},
        };
    }
    // i945GM TV on pipe A in S-video mode.
    std::vector<step> tv_945gm()
    {
        return {
            {"pipe", [this] { pipe_a_945gm(1024, 768); }},
            {"tv output type", [this] { wr(0x68000, rd(0x68000) | 1 << 28); }},
            {"tv enable", [this] { wr(0x68000, rd(0x68000) | 0x80000000); }},
        };
    }
    // i830 DVO C: the i8xx DPLL A, 48 MHz x 65 / 3 / (4 x 4) = 65 MHz; the
    // ch7017's LVDS powered up over its bus on pin 5.
    std::vector<step> dvo_i830()
    {
        auto bus = std::make_shared<chip_bus>(gpu(), 5);
        return {
            {"dpll", [this] {
                 wr(0x6040, 1 << 16 | 10 << 8 | 3);
                 wr(0x6014, 0x80000000 | 1 << 28 | 1 << 23 | 2 << 16);
             }},
            {"timings", [this] { timings(0, 1024, 768); }},
            {"pipe", [this] { wr(0x70008, 0x80000000); }},
            {"dvo port", [this] { wr(0x61160, 0x80000000 | 0x10004084); }},
            {"chip power", [bus] {
                 EXPECT_TRUE(bus->write(0x75, 0x49, 0x3e));
                 EXPECT_TRUE(bus->write(0x75, 0x63, bus->read(0x75, 0x63) & ~0x40));
             }},
        };
    }
    // Ironlake VGA: PCH DPLL A from 120 MHz x 54 / 3 / 20 = 108 MHz, FDI
    // trained through both patterns, PCH transcoder A with its timings.
    std::vector<step> vga_ilk()
    {
        constexpr u32 tx = 0x60100, rx = 0xf000c, lanes = 1 << 19, tx_pll = 1 << 14, rx_pll = 1 << 13;
        return {
            {"pch pll", [this] {
                 wr(0xc6200, 2 << 9);
                 wr(0xc6040, 1 << 16 | 8 << 8 | 2);
                 wr(0xc6014, 0x80000000 | 1 << 26 | 1 << 17);
             }},
            {"timings", [this] { timings(0, 1280, 1024); }},
            {"pipe", [this] { wr(0x70008, 0x80000000); }},
            {"fdi training", [this] {
                 wr(tx, 0x80000000 | lanes | tx_pll);
                 wr(rx, 0x80000000 | lanes | rx_pll);
                 EXPECT_EQ(rd(0xf0014) & 0x100, 0x100u);
                 wr(tx, 0x80000000 | lanes | tx_pll | 1 << 28);
                 wr(rx, 0x80000000 | lanes | rx_pll | 1 << 28);
                 EXPECT_EQ(rd(0xf0014) & 0x200, 0x200u);
                 wr(tx, 0x80000000 | lanes | tx_pll | 3 << 28);
                 wr(rx, 0x80000000 | lanes | rx_pll | 3 << 28);
             }},
            {"pch timings", [this] {
                 for (u32 off = 0; off < 0x18; off += 4)
                     wr(0xe0000 + off, rd(0x60000 + off));
             }},
            {"pch transcoder", [this] { wr(0xf0008, 0x80000000); }},
            {"dac", [this] { wr(0xe1100, 0x80000000 | 0xf40000); }},
        };
    }

    // An SBI write to the iCLK unit.
    void sbi_write(u32 reg, u32 value)
    {
        wr(0xc6000, reg << 16);
        wr(0xc6004, value);
        wr(0xc6008, 0x07 << 8 | 1);
        ASSERT_TRUE(wait_for(0xc6008, 1, 0));
    }
    // Haswell VGA: SPLL at 2.7 GHz to DDI E, transcoder A's DDI function in
    // FDI mode, the FDI link trained automatically, iCLKIP at 108 MHz
    // (divisor 1600: divsel 23, phase 0), the LPT transcoder.
    std::vector<step> vga_hsw()
    {
        return {
            {"clocks", [this] {
                 power_wells_on();
                 wr(0x46020, 0x80000000 | 1 << 28 | 1 << 26);
                 ASSERT_TRUE(wait_for(0x46020, 0x80000000, 0x80000000));
                 wait_ns(100'000);
                 wr(0x46110, 0x60000000);  // DDI E: SPLL
                 wr(0x46140, 5u << 29);    // transcoder A from DDI E
             }},
            {"timings", [this] { timings(0, 1280, 1024); }},
            {"ddi function", [this] { wr(0x60400, 0x80000000 | 4u << 28 | 4u << 24 | 1 << 1); }},
            {"pipe", [this] { wr(0x70008, 0x80000000); }},
            {"fdi", [this] {
                 wr(0xf000c, 0x80000000 | 1 << 19 | 1 << 13 | 1 << 10 | 1 << 4);
                 wr(0x64440, 0x80048000);
                 wr(0x64400, 0x80000000 | 1 << 1);
                 wait_ns(100'000);
                 wr(0x64440, 0x80048300);
             }},
            {"iclkip", [this] {
                 sbi_write(0x600, 23 << 1 | 1);
                 sbi_write(0x60c, 0);
                 wr(0xc6020, 1);
             }},
            {"pch timings", [this] {
                 for (u32 off = 0; off < 0x18; off += 4)
                     wr(0xe0000 + off, rd(0x60000 + off));
             }},
            {"lpt transcoder", [this] { wr(0xf0008, 0x80000000); }},
            {"dac", [this] { wr(0xe1100, 0x80000000 | 0xf40000); }},
        };
    }

    std::vector<step> steps()
    {
        std::string m = GetParam().machine, o = GetParam().output;
        if (m == "laptop-945gm")
            return o == "LVDS" ? lvds_945gm() : o == "TV" ? tv_945gm() : sdvo_945gm();
        if (m == "i830-dvo")
            return dvo_i830();
        if (m == "desktop-hsw")
            return vga_hsw();
        return vga_ilk();
    }
};

TEST_P(OlderOutputSequences, LightsOnlyWithEveryStep)
{
    const sequence_case& c = GetParam();
    run([&] {
        map_registers();
        auto s = steps();
        bool known = !*c.skip;
        for (const step& st : s)
            known |= c.skip == std::string(st.name);
        ASSERT_TRUE(known) << "no step " << c.skip;
        run_steps(s, c.skip);
        sim::gpu::monitor_view v = view(c.output);
        if (!*c.reason) {
            EXPECT_TRUE(v.picture) << v.dark;
        } else {
            EXPECT_FALSE(v.picture);
            EXPECT_EQ(v.dark, c.reason);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Families, OlderOutputSequences, ::testing::ValuesIn(sequence_cases),
                         [](const auto& info) {
                             std::string n = std::string(info.param.machine) + "_" + info.param.output + "_" +
                                             (*info.param.skip ? info.param.skip : "all");
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// IVYBRIDGE's FDI transmitter locks only from the swing setting the board
// needs (the machine's second), whatever the receiver does.
TEST_F(OlderOutputs, IvbFdiLocksFromTheBoardsSwingSetting)
{
    use("desktop-ivb");
    struct swing_case {
        u32 swing;   // bits 27:22 of the transmitter
        bool locks;
    };
    constexpr swing_case cases[] = {{0x00, false}, {0x3a, true}, {0x39, true}, {0x38, true}, {0x3f, false}};
    run([&] {
        map_registers();
        constexpr u32 tx = 0x60100, rx = 0xf000c, iir = 0xf0014, lanes = 1 << 19;
        for (const swing_case& c : cases) {
            wr(tx, 0);
            wr(rx, 0);
            wr(iir, 0x300);
            wr(tx, 0x80000000 | lanes | 1 << 14 | c.swing << 22 | 1 << 11);
            wr(rx, 0x80000000 | lanes | 1 << 13 | 1 << 11);
            EXPECT_EQ((rd(iir) & 0x100) != 0, c.locks) << "swing 0x" << std::hex << c.swing;
        }
    });
}

// The TV encoder's DAC senses the cable at the next vertical blank of its
// pipe, not before.
TEST_F(OlderOutputs, TvDacSensesTheCableAfterTheNextVblank)
{
    run([&] {
        map_registers();
        pipe_a_945gm(1024, 768);
        u32 dac = rd(0x68004);
        wr(0x68004, dac | 1 << 27);
        EXPECT_EQ(rd(0x68004) & 1u << 27, 1u << 27) << "the presence probe's sense bit sticks";
        wr(0x68000, 7);
        wr(0x68004, (dac & 0x8fffffc0) | 0x0f0000aa);
        EXPECT_EQ((rd(0x68004) >> 28) & 7, 7u) << "nothing sensed before the vertical blank";
        wait_ns(20'000'000);
        EXPECT_EQ((rd(0x68004) >> 28) & 7, 4u) << "S-video: 100";
    });
}

// Display version 2's scan-line counter counts from 1 on the first active
// line: once the vertical blank began (its status bit set) it reads vblank
// start + 1, and it wraps to 0 on the frame's last line. A stopped pipe's
// counter rests at 0.
TEST_F(OlderOutputs, Gen2ScanLineCounterRunsOneLineAhead)
{
    use("i830-dvo");
    run([&] {
        map_registers();
        wr(0x6040, 1 << 16 | 10 << 8 | 3);
        wr(0x6014, 0x80000000 | 1 << 28 | 1 << 23 | 2 << 16);
        timings(0, 1024, 768);  // vblank from line 768, 798 lines
        wr(0x70008, 0x80000000);
        const u32 pipestat = 0x70024, dsl = 0x70000, vblank_status = 1u << 1;
        wait_ns(20'000'000);
        wr(pipestat, rd(pipestat));
        ASSERT_TRUE(wait_for(pipestat, vblank_status, vblank_status, 40'000'000));
        EXPECT_EQ(rd(dsl), 769u);
        u32 top = 0;
        for (u32 line = rd(dsl); line != 1; line = rd(dsl))
            top = std::max(top, line);
        EXPECT_EQ(top, 797u) << "the counter's largest value";
        wr(0x70008, 0);
        wait_ns(40'000'000);
        EXPECT_EQ(rd(dsl), 0u);
    });
}

// A chipset without a TV encoder says so in its control register and keeps
// nothing in its DAC.
TEST_F(OlderOutputs, NoTvEncoderOnDesktopChipsets)
{
    use("g45");
    run([&] {
        map_registers();
        EXPECT_EQ((rd(0x68000) >> 4) & 3, 2u);
        wr(0x68004, 1 << 27);
        EXPECT_EQ(rd(0x68004), 0u);
    });
}

// Display version 3 load detection: the VGA status byte shows the loaded
// lines while the border colour is forced out, and only then.
TEST_F(OlderOutputs, LoadDetectionSeesTheMonitorThroughTheBorderColour)
{
    run([&] {
        map_registers();
        pipe_a_945gm(640, 480);
        wr(0x61100, 0x80000000);  // the DAC on pipe A
        EXPECT_EQ(cpu_inb(0x3c2) & 0x10, 0) << "no border colour yet";
        wr(0x60020, 0x500050);
        EXPECT_EQ(cpu_inb(0x3c2) & 0x10, 0) << "the border is not forced";
        wr(0x70008, 0x80000000 | 1 << 25);
        wait_ns(20'000'000);
        EXPECT_EQ(cpu_inb(0x3c2) & 0x10, 0x10);
        gpu().hotplug()->plug("VGA", false);
        EXPECT_EQ(cpu_inb(0x3c2) & 0x10, 0) << "no monitor loads the lines";
    });
}

// A plane whose share of the FIFO split is too small for its pipe's pixel
// rate underruns, and the monitor says why.
TEST_F(OlderOutputs, AStarvedFifoShareUnderruns)
{
    run([&] {
        map_registers();
        pipe_a_945gm(1280, 1024);
        wr(0x61100, 0x80000000);
        wr(0x70180, 0x80000000 | 6u << 26);  // plane A on pipe A
        wait_ns(20'000'000);
        EXPECT_TRUE(view("VGA").picture) << view("VGA").dark;
        wr(0x70030, 96 << 7 | 10);
        wait_ns(20'000'000);
        EXPECT_EQ(view("VGA").dark, "pipe A underruns: plane A's FIFO share of 10 entries is below the 26 its pipe needs");
    });
}

// The SDVO chip's protocol: Pending before the answer, "Not supported" for
// an opcode it lacks, and the DDC switch putting the monitor's EDID on the
// bus for exactly the next transfer.
TEST_F(OlderOutputs, SdvoChipAnswersAndSwitchesItsDdc)
{
    run([&] {
        map_registers();
        chip_bus bus(gpu(), 5);
        std::vector<u8> caps;
        EXPECT_EQ(bus.sdvo(0x02, {}, &caps, 8), sim::sdvo::success);
        ASSERT_EQ(caps.size(), 8u);
        EXPECT_EQ(caps[6] | caps[7] << 8, sim::sdvo::tmds0);
        EXPECT_EQ(bus.sdvo(0x30), sim::sdvo::not_supported);
        std::vector<u8> enc;
        EXPECT_EQ(bus.sdvo(0x9d, {}, &enc, 2), sim::sdvo::success) << "an HDMI encoder";

        auto edid_byte = [&] {
            auto& m = bus.master();
            m.start();
            bool ok = m.address(0x50, false) && m.write(0);
            m.stop();
            return ok;
        };
        EXPECT_FALSE(edid_byte()) << "no EDID without the switch";
        EXPECT_EQ(bus.sdvo(0x7a, {0x02}), sim::sdvo::success);
        EXPECT_TRUE(edid_byte()) << "the transfer after the switch";
        EXPECT_FALSE(edid_byte()) << "the switch lasts one transfer";
    });
}

// Faults: the status reads Pending as often as the machine asks before the
// real one; a failing opcode answers "Not supported"; a dead chip leaves
// its address unanswered.
TEST_F(OlderOutputs, SdvoFaultsAsTheMachineAsks)
{
    struct fault_case {
        const char* what;
        std::function<void(sim::gpu::sdvo_config&)> set;
        std::vector<u8> statuses;  // what the status register reads after GET_ACTIVE_OUTPUTS
        bool answers;
    };
    const fault_case cases[] = {
        {"pending", [](sim::gpu::sdvo_config& s) { s.pending = 3; }, {4, 4, 4, 1}, true},
        {"failing", [](sim::gpu::sdvo_config& s) { s.failing_opcode = 0x04; }, {2}, true},
        {"dead", [](sim::gpu::sdvo_config& s) { s.dead = true; }, {}, false},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        use("laptop-945gm", [&c](sim::gpu::gpu_config& g) {
            for (auto& o : g.outputs)
                if (o.sdvo)
                    c.set(*o.sdvo);
        });
        run([&] {
            map_registers();
            chip_bus bus(gpu(), 5);
            EXPECT_EQ(bus.write(0x38, 8, 0x04), c.answers);  // GET_ACTIVE_OUTPUTS
            for (u8 s : c.statuses)
                EXPECT_EQ(bus.read(0x38, 9), s);
        });
    }
}

// The ivch's 16-bit registers: the register number follows the read
// address, two data bytes come back low first; VR30 reports panel power a
// while after VR01 asks for it.
TEST(IvchChip, SixteenBitRegistersAndPanelPower)
{
    u64 now = 0;
    sim::i2c_bus bus([&now] { return now; });
    sim::ivch_chip chip(0x02);
    bus.attach(chip);
    sim::i2c_line_master m(bus, "test", sim::i2c_line_master::default_half_period_ns, [&now] { return now; });
    auto read16 = [&](u8 reg) {
        m.start();
        EXPECT_TRUE(m.address(0x02, true));
        EXPECT_TRUE(m.write(reg));
        u8 lo = m.read(true), hi = m.read(false);
        m.stop();
        return static_cast<u16>(lo | hi << 8);
    };
    auto write16 = [&](u8 reg, u16 v) {
        m.start();
        EXPECT_TRUE(m.address(0x02, false));
        m.write(reg);
        m.write(static_cast<u8>(v));
        m.write(static_cast<u8>(v >> 8));
        m.stop();
    };
    EXPECT_EQ(read16(0x00) & 0x7f, 0x02) << "VR00 holds the address";
    write16(0x01, 0x0005);
    EXPECT_EQ(read16(0x01), 0x0005);
    EXPECT_FALSE(chip.output_on()) << "the panel's power comes after its delay";
    now = m.time() + sim::ivch_chip::power_ns + 1;
    EXPECT_EQ(read16(0x30) & 0x8000, 0x8000);
    EXPECT_TRUE(chip.output_on());
}

}  // namespace

namespace {

// Before DDI the DisplayPort port register is the transport: the sink on
// PCH port D trains on the pattern field of the port register (bits 10:8
// on Cougar Point), at the clock of the PCH PLL of the transcoder that
// TRANS_DP_CTL routes to the port.
class PchDp : public LinkTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("desktop-ivb"); }
    static constexpr u32 aux_d = 0xe4310, port_d = 0xe4300;

    // Clock recovery with the port sending `pattern` and its PLL at `fp`
    // (2.7 GHz: 120 MHz x 45 / 2 / 10); the lane status after it.
    std::optional<u8> clock_recovery(u32 pattern, u32 fp)
    {
        new_layout = false;
        wr(0xc6200, 2 << 9);
        wr(0xc6040, fp);
        wr(0xc6014, 0x80000000 | 1 << 26 | 1 << 16);
        wr(0xc7000, 1 << 3);                   // transcoder A: PLL A
        wr(0xe0300, 0x80000000 | 2u << 29);    // TRANS_DP_CTL A: port D
        EXPECT_TRUE(dpcd_write(aux_d, 0x100, {0x0a, 0x84}));
        wr(port_d, 0x80000000 | 3 << 19 | pattern << 8);
        EXPECT_TRUE(dpcd_write(aux_d, 0x102, {0x21, 0, 0, 0, 0}));
        wait_ns(1'000'000);
        return dpcd_byte(aux_d, 0x202);
    }
};

TEST_F(PchDp, TheSinkTrainsOnThePortRegistersPattern)
{
    struct cr_case {
        const char* what;
        u32 pattern;   // the port register's field during clock recovery
        u32 fp;
        u8 lanes_0_1;  // DPCD 0x202
    };
    constexpr u32 fp_270 = 0 << 16 | 5 << 8 | 8, fp_162 = 0 << 16 | 2 << 8 | 1;
    const cr_case cases[] = {
        {"pattern 1 as the sink expects", 0, fp_270, 0x11},
        {"normal pixels instead", 3, fp_270, 0x00},
        {"the PLL at another rate", 0, fp_162, 0x00},
    };
    for (const cr_case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        run([&] {
            map_all();
            auto status = clock_recovery(c.pattern, c.fp);
            ASSERT_TRUE(status);
            EXPECT_EQ(*status, c.lanes_0_1);
        });
    }
}

// The whole training: pattern 2 locks the lanes, normal pixels keep the
// link up while the port and its PLL run; once the PLL has stopped, the
// link needs training again.
TEST_F(PchDp, ALinkTrainedThroughThePortStaysUpWhileItsPllRuns)
{
    run([&] {
        map_all();
        auto cr = clock_recovery(0, 0 << 16 | 5 << 8 | 8);
        ASSERT_TRUE(cr);
        EXPECT_EQ(*cr, 0x11);
        wr(port_d, 0x80000000 | 3 << 19 | 1 << 8);
        EXPECT_TRUE(dpcd_write(aux_d, 0x102, {0x22, 0, 0, 0, 0}));
        wait_ns(1'000'000);
        EXPECT_EQ(dpcd_byte(aux_d, 0x202), std::optional<u8>(0x77));
        wr(port_d, 0x80000000 | 3 << 19 | 3 << 8);
        EXPECT_TRUE(dpcd_write(aux_d, 0x102, {0}));
        sim::dp_sink* sink = gpu().outputs().sink(3);
        ASSERT_NE(sink, nullptr);
        EXPECT_TRUE(sink->link_up(machine().now_ns()));
        wr(0xc6014, 0);
        EXPECT_FALSE(sink->link_up(machine().now_ns())) << "the PCH PLL stopped";
        // The clock comes back: the lanes lost their lock and only training
        // brings the link up again.
        wr(0xc6014, 0x80000000 | 1 << 26 | 1 << 16);
        wait_ns(1'000'000);
        EXPECT_FALSE(sink->link_up(machine().now_ns())) << "the PCH PLL runs again, the link was not retrained";
        EXPECT_EQ(dpcd_byte(aux_d, 0x202), std::optional<u8>(0x00));
        wr(port_d, 0x80000000 | 3 << 19 | 0 << 8);
        EXPECT_TRUE(dpcd_write(aux_d, 0x102, {0x21, 0, 0, 0, 0}));
        wait_ns(1'000'000);
        wr(port_d, 0x80000000 | 3 << 19 | 1 << 8);
        EXPECT_TRUE(dpcd_write(aux_d, 0x102, {0x22, 0, 0, 0, 0}));
        wait_ns(1'000'000);
        wr(port_d, 0x80000000 | 3 << 19 | 3 << 8);
        EXPECT_TRUE(dpcd_write(aux_d, 0x102, {0}));
        EXPECT_TRUE(sink->link_up(machine().now_ns())) << "trained again";
    });
}

}  // namespace

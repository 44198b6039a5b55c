// The register file's declarations: one owner per register, with a second
// declaration refused naming both places; hooks before the declaration;
// the machine's fixed values over a block's; every platform's GPU starts
// without a register declared twice; the registers a block answers itself
// carry names.
#include "gpu_support.h"

#include "gpu/regfile.h"

#include <source_location>

using namespace gpu_test;

namespace {

using sim::gpu::regfile;

u32 line_here(std::source_location at = std::source_location::current()) { return at.line(); }

// The message of the logic error `fn` throws, or "" when it throws none.
std::string refusal(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "";
}

constexpr const char* this_file = "tests/sim/regfile_test.cpp:";
std::string place(u32 line) { return this_file + std::to_string(line); }

u32 no_read(u32) { return 0; }
void no_write(u32, u32, u32) {}

}  // namespace

// Both declarations of the offset are named with their source lines, in the
// order they came, whether they are registers or blocks that answer a range.
// Each case declares on one line and returns that line.
TEST(RegisterFile, ASecondDeclarationIsRefusedNamingBothPlaces)
{
    auto named = [](const char* n) { return [n](u32) { return std::string(n); }; };
    using declare = std::function<u32(regfile&)>;
    struct {
        const char* what;
        declare first, second;
        const char* message;
    } cases[] = {
        {"a register twice",
         [](regfile& r) { r.add({.offset = 0x100, .name = "FIRST"}); return line_here(); },
         [](regfile& r) { r.add({.offset = 0x100, .name = "SECOND"}); return line_here(); },
         "register 0x000100 declared twice: FIRST at "},
        {"a block over a register",
         [](regfile& r) { r.add({.offset = 0x108, .name = "FIRST"}); return line_here(); },
         [named](regfile& r) { r.add_block(0x100, 0x10c, no_read, no_write, named("SECOND")); return line_here(); },
         "register 0x000108 declared twice: FIRST at "},
        {"a register inside a block",
         [named](regfile& r) { r.add_block(0x100, 0x10c, no_read, no_write, named("FIRST")); return line_here(); },
         [](regfile& r) { r.add({.offset = 0x104, .name = "SECOND"}); return line_here(); },
         "register 0x000104 declared twice: FIRST (a block) at "},
        {"overlapping blocks",
         [named](regfile& r) { r.add_block(0x100, 0x10c, no_read, no_write, named("FIRST")); return line_here(); },
         [named](regfile& r) { r.add_block(0x10c, 0x11c, no_read, no_write, named("SECOND")); return line_here(); },
         "register 0x00010c declared twice: FIRST (a block) at "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        regfile r([] { return u64{0}; });
        u32 first = c.first(r);
        std::string message = refusal([&] { c.second(r); });
        ASSERT_NE(message, "") << "accepted";
        EXPECT_NE(message.find(c.message + place(first) + ", then SECOND"), std::string::npos) << message;
        EXPECT_GT(message.rfind(this_file), message.find("SECOND")) << "the second place: " << message;
    }
}

// A hook hung on an offset before its block declares the register stays;
// values the machine fixes keep their value and drop the driver's writes,
// and the block's declaration only names them.
TEST(RegisterFile, HooksComeFirstAndFixedValuesWin)
{
    regfile r([] { return u64{0}; });
    int writes = 0;
    r.on_write(0x200, [&](u32, u32, u32) { writes++; });
    r.add({.offset = 0x200, .writable = 0xff, .name = "HOOKED"});
    r.write(0x200, 4, 0x1234);
    EXPECT_EQ(r.get(0x200), 0x34u);
    EXPECT_EQ(writes, 1);

    r.fix(0x300, 0x8);
    r.add({.offset = 0x300, .reset = 0x1, .name = "STRAP"});
    r.write(0x300, 4, 0);
    EXPECT_EQ(r.read(0x300, 4), 0x8u);
    EXPECT_EQ(r.name_of(0x300), "STRAP");
    EXPECT_NE(refusal([&] { r.add({.offset = 0x300, .name = "AGAIN"}); }), "") << "still one declaration";
}

// Every platform the model knows builds its GPU (register file, interrupt
// banks, display blocks) without declaring a register twice.
TEST(RegisterFile, EveryPlatformStartsWithOneDeclarationPerRegister)
{
    for (const sim::gpu::platform& p : sim::gpu::all_platforms()) {
        SCOPED_TRACE(p.name);
        sim::gpu::gpu_config g;
        g.device = p.id;
        std::string message;
        try {
            sim::machine m(pc_with(g));
        } catch (const std::logic_error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "");
    }
}

namespace {

class LaptopRegisters : public GpuTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }
};

}  // namespace

// What the register trace names: registers of the blocks that answer their
// offsets themselves (interrupt banks, AUX, GMBUS, the pcode mailbox) as
// well as declared ones.
TEST_F(LaptopRegisters, BlockRegistersCarryNames)
{
    struct {
        u32 offset;
        const char* name;
    } cases[] = {
        {0x44200, "MASTER_IRQ"},       {0x44408, "DE_PIPE_A_IIR"},  {0x4440c, "DE_PIPE_A_IER"},
        {0xc4000, "SDE_ISR"},          {0x64010, "DP_AUX_CH_A_CTL"}, {0x64024, "DP_AUX_CH_A_DATA5"},
        {0x64114, "DP_AUX_CH_B_DATA1"}, {0xc5100, "GMBUS0"},          {0xc5114, "GMBUS5"},
        {0xc5024, "GPIO_CTL5"},        {0x138124, "GEN6_PCODE_MAILBOX"}, {0x13812c, "GEN6_PCODE_DATA1"},
        {0xc4030, "PCH_PORT_HOTPLUG"}, {0x42300, "FPGA_DBG"},
    };
    auto& regs = gpu().regs();
    for (auto& c : cases)
        EXPECT_EQ(regs.name_of(c.offset), c.name) << std::hex << c.offset;
}

// What the command streamer's commands do, per family: register loads and
// stores, MI_MATH, post-sync writes, semaphores, predicated and
// second-level batches, and the blitter's copies and fills memory to
// memory. Each runs in a privileged batch in the global GTT.
#include "gt_support.h"

using namespace gt_test;

namespace {

constexpr u32 cmd_target = 0x300000;   // GGTT address of the page the commands write
constexpr u32 cmd_second = 0x301000;   // a second batch

// A row runs on families of version min_gen or later: make builds the dwords, they run on engine,
// and each pair in expect is then compared with the target page. The builders are lambdas without
// captures, since only those convert to a plain function pointer.
struct command_case {
    const char* what;
    u8 min_gen;
    u32 engine;                                  // register block
    std::vector<u32> (*make)(u8 gen);            // the commands
    std::vector<std::pair<u32, u32>> expect;     // target page offset, dword
};

// A register store in the generation's form.
std::vector<u32> srm(u8 gen, u32 reg, u32 addr)
{
    // From version 8 the address takes two dwords, low then high. The low bits of the header count
    // the dwords after the first two, so four dwords give 2 here and three give 1 below.
    if (gen >= 8)
        return {0x12400002, reg, addr, 0};
    // The three-dword form is padded with a no-op, so both forms come out four dwords long.
    return {0x12400001, reg, addr, mi_noop};
}

std::vector<u32> join(std::initializer_list<std::vector<u32>> parts)
{
    std::vector<u32> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An immediate store to a global GTT address. The header is the same in both forms but the
// operands move: from version 8 the address follows it directly, low dword then high, while before
// that a zero dword comes first and the address third.
std::vector<u32> store(u8 gen, u32 addr, u32 v)
{
    return gen >= 8 ? std::vector<u32>{0x10400002, addr, 0, v} : std::vector<u32>{0x10400002, 0, addr, v};
}

// Offsets in expect are relative to cmd_target, while the builders put full GGTT addresses in the
// commands, so cmd_target + 4 in a builder pairs with offset 4.
const command_case command_cases[] = {
    {"a register loaded by LRI and stored to memory", 4, rcs,
     [](u8 gen) { return join({{mi_lri | 1, rcs + 0x608, 0x1234, mi_noop}, srm(gen, rcs + 0x608, cmd_target)}); },
     {{0, 0x1234}}},
    {"MI_MATH adds two general purpose registers", 8, rcs,
     [](u8 gen) {
         // LRI's length is twice the number of registers less one, so 7 loads four: R0 = 5 and R1
         // = 7, each with its upper half cleared because the ALU works on 64 bits. The four ALU
         // dwords load R0 and R1 as operands, add them and store the sum in R2 at 0x610, whose low
         // half, 12, goes to offset 4.
         return join({{mi_lri | 7, rcs + 0x600, 5, rcs + 0x604, 0, rcs + 0x608, 7, rcs + 0x60c, 0},
                      {0x0d000003, 0x08008000, 0x08008401, 0x10000000, 0x18000831},
                      srm(gen, rcs + 0x610, cmd_target + 4)});
     },
     {{4, 12}}},
    {"a register loaded from memory, copied to another and stored", 8, rcs,
     [](u8 gen) {
         // 0x77 travels from memory at 0x100 to register 0x618, on to 0x620 and back to memory at
         // 8. The register copy names its source first, then its destination.
         return join({store(gen, cmd_target + 0x100, 0x77), {0x14c00002, rcs + 0x618, cmd_target + 0x100, 0},
                      {0x15000001, rcs + 0x618, rcs + 0x620}, srm(gen, rcs + 0x620, cmd_target + 8)});
     },
     {{8, 0x77}}},
    {"MI_FLUSH_DW's post-sync write", 6, bcs,
     [](u8 gen) {
         // Bit 14 of the header asks for the immediate write and bit 2 of the address selects the
         // global GTT. Version 8 adds the high address dword ahead of the value.
         if (gen >= 8)
             return std::vector<u32>{0x13004002, (cmd_target + 0x10) | 4, 0, 0x99};
         return std::vector<u32>{0x13004001, (cmd_target + 0x10) | 4, 0x99, mi_noop};
     },
     {{0x10, 0x99}}},
    {"PIPE_CONTROL's post-sync write", 4, rcs,
     [](u8 gen) {
         // In the flags dword, bit 14 asks for the immediate write and bit 24 selects the global
         // GTT. The version 4 form has no flags dword and carries bit 14 in its header.
         if (gen >= 8)
             return std::vector<u32>{0x7a000004, 0x01004000, cmd_target + 0x18, 0, 0xab, 0};
         if (gen == 7)
             return std::vector<u32>{0x7a000002, 0x01004000, cmd_target + 0x18, 0xab};
         // Before version 7 bit 2 of the address is the GTT flag.
         return std::vector<u32>{0x7a004002, (cmd_target + 0x18) | 4, 0xab, 0};
     },
     {{0x18, 0xab}}},
    {"a semaphore already satisfied passes", 8, rcs,
     [](u8 gen) {
         // The comparison is memory greater than or equal to the inline value 0, which any
         // unsigned dword meets, so the wait passes whatever the page holds. Version 12 uses the
         // longer token form, padded to an even length.
         std::vector<u32> wait = gen >= 12 ? std::vector<u32>{0x0e409003, 0, cmd_target, 0, 0, mi_noop}
                                           : std::vector<u32>{0x0e409002, 0, cmd_target, 0};
         return join({wait, store(gen, cmd_target + 0x18, 1)});
     },
     {{0x18, 1}}},
    {"a predicated batch start the predicate turns off passes over", 8, rcs,
     [](u8 gen) { return join({{0x18808001, cmd_second, 0, mi_noop}, store(gen, cmd_target + 0x20, 2)}); },
     {{0x20, 2}, {0x24, 0}}},
    {"a second-level batch returns to the first", 8, rcs,
     [](u8 gen) { return join({{0x18c00001, cmd_second, 0, mi_noop}, store(gen, cmd_target + 0x28, 3)}); },
     {{0x28, 3}, {0x24, 0xbad}}},
};

}  // namespace

class GtCommands : public GtTest {};

// Each row that fits the family is run as a batch of its own, and its results are read back from
// the target page.
TEST_P(GtCommands, EachCommandDoesWhatTheHardwareDoes)
{
    run([&] {
        map_gt();
        for (const command_case& c : command_cases) {
            if (fam().gen < c.min_gen || (c.engine == bcs && fam().gen < 6))
                continue;
            SCOPED_TRACE(c.what);
            // The commands address the page through the GTT; the test reads it back through the
            // location returned here.
            u32 target = place(cmd_target);
            // The second batch stores a marker and returns.
            auto second = store(fam().gen, cmd_target + 0x24, 0xbad);
            // The marker at 0x24 tells whether this batch ran: the predicated row expects 0 there,
            // the second-level row 0xbad. Ending a second-level batch resumes the first after its
            // start command, which is why that row's store at 0x28 still happens.
            second.push_back(mi_batch_end);
            put(place(cmd_second), 0, second);
            // A failed assertion returns from the lambda, so the remaining rows are skipped for
            // this family.
            ASSERT_TRUE(run_commands(c.engine, c.make(fam().gen))) << gt().report();
            for (auto [offset, value] : c.expect)
                EXPECT_EQ(peek(target, offset), value) << "at " << offset;
        }
    });
}

// The version 4 family runs only the two rows whose min_gen is 4, version 7 adds MI_FLUSH_DW, and
// the last two run all eight.
INSTANTIATE_TEST_SUITE_P(Families, GtCommands, testing::Values(&gen4, &gen7, &gen9, &gen12), family_name);

namespace {

constexpr u32 blit_src = 0x400000;
constexpr u32 blit_dst = 0x500000;

// A row applies from min_gen to max_gen inclusive. The function at classifies each byte offset of
// the destination page, so bytes outside the rectangle are checked as well as those inside.
struct blit_case {
    const char* what;
    u8 min_gen, max_gen;
    std::vector<u32> (*make)(u8 gen);
    // What the destination page holds afterwards: the source's byte, the
    // fill colour's, or untouched.
    enum class result { copied, filled, untouched };
    result (*at)(u32 byte);
};

using R = blit_case::result;

// 64 pixels of 4 bytes in each of two rows, the rows 1 KiB apart.
R two_rows(u32 byte) { return byte % 1024 < 256 && byte < 2048 ? R::copied : R::untouched; }
// Bytes 0 to 255 and 1024 to 1279 are filled; byte 256, the gap between the rows and everything
// from 1280 up stay untouched.
R two_filled_rows(u32 byte) { return byte % 1024 < 256 && byte < 2048 ? R::filled : R::untouched; }
R whole_page(u32) { return R::copied; }

// The XY forms give the rectangle's width in pixels, 64, and the plain forms in bytes, 256, so
// both cover the same bytes of a row.
const blit_case blit_cases[] = {
    {"XY_FAST_COPY_BLT of a page", 9, 12,
     [](u8) {
         // One row of 0x400 pixels at 4 bytes each is 4096 bytes, the whole page.
         return std::vector<u32>{0x50800008, 0x03001000, 0, 1u << 16 | 0x400, blit_dst, 0, 0, 0x1000, blit_src, 0};
     },
     whole_page},
    {"XY_SRC_COPY_BLT of two rows", 6, 12,
     [](u8 gen) {
         if (gen >= 8)
             return std::vector<u32>{0x54f00008, 0x03cc0400, 0, 2u << 16 | 64, blit_dst, 0, 0, 0x400, blit_src, 0};
         return std::vector<u32>{0x54f00006, 0x03cc0400, 0, 2u << 16 | 64, blit_dst, 0, 0x400, blit_src};
     },
     two_rows},
    {"XY_COLOR_BLT over two rows", 6, 12,
     [](u8 gen) {
         // The four bytes of the colour are equal, so the check can compare each byte with 0xc0
         // whatever its place in the pixel.
         if (gen >= 8)
             return std::vector<u32>{0x54300005, 0x03f00400, 0, 2u << 16 | 64, blit_dst, 0, 0xc0c0c0c0, mi_noop};
         return std::vector<u32>{0x54300004, 0x03f00400, 0, 2u << 16 | 64, blit_dst, 0xc0c0c0c0};
     },
     two_filled_rows},
    {"SRC_COPY_BLT of two rows", 6, 7,
     [](u8) { return std::vector<u32>{0x50f00004, 0x03cc0400, 2u << 16 | 256, blit_dst, 0x400, blit_src}; }, two_rows},
    {"COLOR_BLT over two rows", 6, 7,
     [](u8) { return std::vector<u32>{0x50300003, 0x03f00400, 2u << 16 | 256, blit_dst, 0xc0c0c0c0, mi_noop}; },
     two_filled_rows},
};

}  // namespace

class GtBlitter : public GtTest {};

// The copy engine's blits copy and fill memory to memory, within their
// rectangle only.
TEST_P(GtBlitter, CopiesAndFillsLandInTheirRectangleOnly)
{
    run([&] {
        map_gt();
        u32 src = place(blit_src);
        // As 7 is odd, the pattern takes 256 different values before it repeats, so a copy
        // displaced by a few bytes does not match.
        for (u32 i = 0; i < host_page_size; i++)
            ram(src)[i] = static_cast<u8>(i * 7 + 1);
        for (const blit_case& c : blit_cases) {
            if (fam().gen < c.min_gen || fam().gen > c.max_gen)
                continue;
            SCOPED_TRACE(c.what);
            // Untouched bytes are expected to read 0, so the destination has to start zeroed for
            // every row rather than hold the previous blit's result.
            u32 dst = place(blit_dst);
            ASSERT_TRUE(run_commands(bcs, c.make(fam().gen))) << gt().report();
            // Mismatches are counted and reported once, not byte by byte.
            u32 wrong = 0;
            for (u32 b = 0; b < host_page_size; b++) {
                u8 want = c.at(b) == R::copied ? static_cast<u8>(b * 7 + 1) : c.at(b) == R::filled ? 0xc0 : 0;
                wrong += ram(dst)[b] != want;
            }
            EXPECT_EQ(wrong, 0u) << "bytes not as the blit leaves them";
        }
    });
}

// The render engine has no blitter from version 6 on: a blit there is an
// unknown command.
TEST_P(GtBlitter, ABlitOnTheRenderEngineIsAnUnknownCommand)
{
    run([&] {
        map_gt();
        // The destination is mapped, so a missing page cannot be the reason the batch fails.
        place(blit_dst);
        EXPECT_FALSE(run_commands(rcs, {0x50300003, 0x03f00400, 2u << 16 | 256, blit_dst, 0, mi_noop}, 200'000));
        // Bit 0 of the engine's error status register is the instruction error.
        EXPECT_EQ(rd(rcs + 0xb8) & 1, 1u);
    });
}

// These tests need the copy engine, so no version 4 family is listed.
INSTANTIATE_TEST_SUITE_P(Families, GtBlitter, testing::Values(&gen7, &gen9, &gen12), family_name);

class GtTrace : public GtTest {};

// The engines' trace names the commands, submissions and events; the
// watchdog's report carries each engine's state.
TEST_P(GtTrace, TheTraceAndTheReportShowWhatTheEnginesDid)
{
    run([&] {
        map_gt();
        // Recording has to be on before the commands run, or the trace has nothing to search.
        gt().record_trace(true);
        place(cmd_target);
        ASSERT_TRUE(run_commands(rcs, store(fam().gen, cmd_target, 1)));
        std::string trace = gt().trace_text();
        EXPECT_NE(trace.find("rcs0    batch 0x100000 0x10400002 MI_STORE_DATA_IMM"), std::string::npos) << trace;
        EXPECT_NE(trace.find("MI_BATCH_BUFFER_START"), std::string::npos);
        // From version 8 work reaches the engine through submissions answered by status buffer
        // events; older engines are driven by the ring's tail and show neither.
        if (fam().gen >= 8) {
            EXPECT_NE(trace.find("submit 0x"), std::string::npos);
            EXPECT_NE(trace.find("CSB["), std::string::npos);
        }
        std::string report = machine().device_reports();
        EXPECT_NE(report.find("GT engines at"), std::string::npos) << report;
        EXPECT_NE(report.find("rcs0"), std::string::npos);
        EXPECT_NE(report.find("idle"), std::string::npos);
    });
}

// One family on each side of the version 8 branch above.
INSTANTIATE_TEST_SUITE_P(Families, GtTrace, testing::Values(&gen7, &gen9), family_name);

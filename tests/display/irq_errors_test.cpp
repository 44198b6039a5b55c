// Error interrupts: the GMCH families' master error (EIR acknowledged, a
// bit that stays set masked in EMR from then on, both reported) and the
// Cougar Point south error register (PCH FIFO underruns per transcoder and
// the poison bit), each raised by the simulated hardware and taken by the
// line's handler.
#include "irq_support.h"

#include "gpu/gt.h"
#include "gpu/gt_engine.h"

#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"

#include <cstdio>
#include <string>

using namespace vmod;
using namespace irq_test;

namespace {

constexpr u32 gmch_iir = 0x20a4;
constexpr u32 gmch_eir = 0x20b0;
constexpr u32 gmch_emr = 0x20b4;
constexpr u32 master_error = 0x8000;
// An error both EMR values of the load report (page table error).
constexpr u32 reported_error = 0x10;

struct master_error_machine {
    const char* name;
    sim::machine_config (*machine)();
    u32 emr;  // after the load
    bool wide;  // 32-bit EIR in the messages
};

const master_error_machine master_error_machines[] = {
    {"G45", [] { return named("g45"); }, 0xffffffc5, true},
    {"Gen3", [] { return pc_with_pch(0x2582, 0); }, 0xffffffed, true},
    {"I830", [] { return pc_with_pch(0x3577, 0); }, 0xffed, false},
};

class IrqMasterError : public IrqTest, public testing::WithParamInterface<size_t> {
protected:
    const master_error_machine& m() { return master_error_machines[GetParam()]; }
    sim::machine_config config() override { return m().machine(); }
    sim::gpu::cs_engine& render() { return *gpu().gt().engine("rcs0"); }

    std::string eir_text(const char* fmt32, const char* fmt16, u32 v)
    {
        char line[64];
        std::snprintf(line, sizeof line, m().wide ? fmt32 : fmt16, v);
        return line;
    }
};

}  // namespace

// A momentary error: EIR written back clears it, EMR is left alone and
// only the error is reported. A lasting one reads back after the write:
// it is reported as stuck and masked in EMR, with the other mask bits
// kept, and the interrupt does not come back.
TEST_P(IrqMasterError, EirIsAcknowledgedAndAStuckBitMasked)
{
    run_installed(
        [&](vyra_device* dev) {
            EXPECT_EQ(reg(gmch_emr), m().emr);
            struct {
                bool lasting;
                u32 emr_after;
            } cases[] = {
                {false, m().emr},
                {true, m().emr | reported_error},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.lasting ? "lasting" : "momentary");
                u32 count = dev->irq.irq_count;
                size_t from = trace_size();
                render().report_error(reported_error, c.lasting);
                let_handlers_run();

                EXPECT_EQ(dev->irq.irq_count, count + 1);
                EXPECT_FALSE(gpu().irq().line());
                EXPECT_EQ(reg(gmch_iir) & master_error, 0u);
                EXPECT_EQ(reg(gmch_emr), c.emr_after);
                EXPECT_EQ(reg(gmch_eir), c.lasting ? reported_error : 0u);

                // The identity written back as read; EMR only rewritten for a
                // stuck bit, all ones first.
                std::vector<u32> eir_writes, emr_writes;
                for (const auto& w : writes_since(from)) {
                    if (w.offset == gmch_eir)
                        eir_writes.push_back(w.value);
                    if (w.offset == gmch_emr)
                        emr_writes.push_back(w.value);
                }
                EXPECT_EQ(eir_writes, std::vector<u32>{reported_error});
                u32 ones = m().wide ? ~0u : 0xffffu;
                std::vector<u32> want_emr;
                if (c.lasting)
                    want_emr = {ones, c.emr_after};
                EXPECT_EQ(emr_writes, want_emr);

                std::string error = eir_text("Master Error, EIR 0x%08x\n", "Master Error: EIR 0x%04x\n", reported_error);
                std::string stuck = eir_text("EIR stuck: 0x%08x, masked\n", "EIR stuck: 0x%04x, masked\n", reported_error);
                EXPECT_TRUE(board_has(error)) << board();
                EXPECT_EQ(board_has(stuck), c.lasting) << board();
            }
            render().reset();
        },
        true, DRM_DBG_CAT_CORE | DRM_DBG_CAT_DRIVER);
}

INSTANTIATE_TEST_SUITE_P(Families, IrqMasterError, testing::Range<size_t>(0, std::size(master_error_machines)),
                         [](const auto& info) { return std::string(master_error_machines[info.param].name); });

namespace {

constexpr u32 sde_iir = 0xc4008;
constexpr u32 serr_int = 0xc4040;
constexpr u32 sde_error = 0x10000;

class IrqSouthError : public IrqTest {
protected:
    sim::machine_config config() override { return named("desktop-ivb"); }
};

}  // namespace

// Cougar Point's south error bit: SERR_INT's underrun bits (3 per
// transcoder) reach the PCH underrun report of their transcoder, which
// turns its reporting off; the poison bit is an error; SERR_INT and the
// south identity are clear afterwards.
TEST_F(IrqSouthError, SerrIntReportsUnderrunsPerTranscoderAndPoison)
{
    struct {
        const char* what;
        u32 serr;
        u32 underrun_pipes;  // bit per pipe
        bool poison;
    } cases[] = {
        {"transcoder A", 1u << 0, 1u << 0, false},
        {"transcoders B and C", 1u << 3 | 1u << 6, 1u << 1 | 1u << 2, false},
        {"poison", 1u << 31, 0, true},
    };
    run_installed(
        [&](vyra_device* dev) {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                for (int p = PIPE_A; p <= PIPE_C; p++)
                    intel_pch_fifo_underrun_report_set(dev, static_cast<vmod::pipe>(p), true);
                u32 count = dev->irq.irq_count;
                std::string before = board();
                gpu().regs().set(serr_int, c.serr);
                gpu().irq().pulse("sde", sde_error);
                let_handlers_run();

                EXPECT_EQ(dev->irq.irq_count, count + 1);
                EXPECT_EQ(reg(serr_int), 0u);
                EXPECT_EQ(reg(sde_iir), 0u);
                EXPECT_FALSE(gpu().irq().line());
                std::string seen = board().substr(before.size());
                for (int p = PIPE_A; p <= PIPE_C; p++) {
                    bool hit = c.underrun_pipes & (1u << p);
                    intel_crtc* crtc = dev->display_core.pipe_to_crtc[p];
                    EXPECT_EQ(crtc->pch_fifo_underrun_disabled, hit) << "pipe " << p;
                    std::string line = std::string("PCH transcoder ") + static_cast<char>('A' + p) + " FIFO underrun";
                    EXPECT_EQ(seen.find(line) != std::string::npos, hit) << line;
                }
                EXPECT_EQ(seen.find("[drm] *ERROR* PCH poison interrupt") != std::string::npos, c.poison) << seen;
            }
        },
        true, DRM_DBG_CAT_DRIVER);
}

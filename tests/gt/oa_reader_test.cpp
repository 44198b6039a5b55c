// Reading OA reports out of a 16 MiB ring the test fills itself, on the
// OA unit of a loaded version-9 device: which reports count as landed,
// per-context filtering, the lost-report and overflow records, and reads
// into buffers too small for what is waiting or not mapped at all.
#include "support/module_loader.h"
#include "support/text_helpers.h"
#include "support/user_memory.h"
#include "vyra/machine_jobs.h"

#include "gpu/gpu.h"
#include "gpu/regfile.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_perf_internal.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/hrtimer.h>
#include <vantu/kthread.h>
#include <vantu/wait.h>
#include <vantu/pci.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// Slot 2, function 0: the slot number sits above three function bits, so the value is 16.
constexpr u32 reader_gpu_devfn = 2 << 3;
constexpr u32 G = 0x01000000;   // the ring's GGTT address, 16 MiB aligned
constexpr u32 R = 256;          // format 10
constexpr u32 status_reg = 0x2b08, head_reg = 0x2b0c, tail_reg = 0x2b10, buffer_reg = 0x2b14;
// put() ORs this into dword 0 next to the reason; without it a report's context id does not count.
constexpr u32 valid_ctx = 1u << 16;  // version 9
constexpr u32 reason_timer = 1u << 19, reason_ctx_switch = 1u << 22;

// Loads the module and finds the device through the GPU's PCI slot. Returns null when nothing is
// bound there; with_stream then skips its body, and the test sees the defaults of its result
// struct, which are chosen to fail its expectations.
vyra_device* reader_loaded_device()
{
    (void)call_module_entry("-v7 -d2");
    zuv_pci_dev* pdev = pci_dev_lookup(0, reader_gpu_devfn);
    return pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
}

// A stream of the device's unit over a ring in test memory, as open would
// leave it once enabled.
struct synthetic_stream {
    // Zero-filled, and that matters: a slot whose first dwords are 0 is an empty one, so only
    // slots written by put() look landed.
    std::vector<u8> ring = std::vector<u8>(OA_BUFFER_SIZE);
    vyra_vma vma = {};
    vyra_perf_stream stream = {};
    sim::gpu::regfile* regs = nullptr;
    sim::machine* machine = nullptr;

    // The stream keeps pointers to this object's own vma, ring and stream members, and the device
    // keeps one to the stream, so the object must stay at one address for its whole life.
    // with_stream holds it through a unique_ptr.
    synthetic_stream(vyra_device* dev, sim::machine& m)
    {
        machine = &m;
        regs = &sim::gpu::find_gpu(m)->regs();
        vma.node.start = G;
        stream.perf = &dev->perf;
        stream.uncore = &dev->uncore;
        stream.sample_flags = SAMPLE_OA_REPORT;
        stream.enabled = true;
        stream.periodic = true;
        stream.ops = &vyra_oa_stream_ops;
        // An 8-byte record header and the 256-byte report: 264 bytes for each sample.
        stream.record_size = 8 + R;
        stream.oa_buffer.vma = &vma;
        stream.oa_buffer.vaddr = ring.data();
        stream.oa_buffer.format_size = R;
        stream.oa_buffer.hw_format = 5;
        // Head and tail both at the ring's start mean an empty ring; the two registers set below
        // must agree with them.
        stream.oa_buffer.head = stream.oa_buffer.tail = G;
        // No tail is waiting to age yet, so the first check starts from a clean state.
        stream.oa_buffer.pending_tail = INVALID_TAIL_PTR;
        stream.oa_buffer.prev_ctx_id = INVALID_CTX_ID;
        // With no gem_ctx and an invalid id the stream is unfiltered. Tests of the filter set
        // gem_ctx, ctx_id and ctx_id_mask themselves.
        stream.ctx_id = INVALID_CTX_ID;
        dev->perf.active_stream = &stream;
        regs->set(head_reg, G);
        regs->set(tail_reg, G);
    }
    // The device outlives this object, so its pointer to the stream has to go before the stream's
    // memory does.
    ~synthetic_stream() { stream.perf->active_stream = nullptr; }

    // Report n of the ring: reason, a timestamp, a context.
    void put(u32 n, u32 reason, u32 ctx, bool valid = true)
    {
        // Slot n starts at byte n * 256, so n must stay below 65536, the number of 256-byte slots
        // in 16 MiB.
        auto* r = reinterpret_cast<u32*>(ring.data() + n * R);
        r[0] = reason | (valid ? valid_ctx : 0);
        // The timestamp names the report: 1004 in a record means that it came from slot 4.
        r[1] = 1000 + n;
        r[2] = ctx;
        r[3] = n;
    }
    // Moves only the register, as the unit would. The stream's own tail follows when check() runs,
    // so a test calls put(), hw_tail() and check() in that order before it reads.
    void hw_tail(u32 n) { regs->set(tail_reg, G + n * R); }
    bool check() { return oa_buffer_check_unlocked(&stream); }
    // Reports copied into a buffer of the running program; out gets what
    // was written.
    int collect(std::vector<u8>& out, usize count)
    {
        // The buffer is filled with 0xee first, and out receives just the offset bytes that the
        // collector counted as written. The collector is called directly here, without the checks
        // that vyra_perf_stream_read makes first.
        u8* user = user_buffer(*machine, static_cast<u32>(count));
        std::memset(user, 0xee, count);
        usize offset = 0;
        int err = gen8_oa_collect_reports(&stream, reinterpret_cast<char*>(user), count, &offset);
        out.assign(user, user + offset);
        return err;
    }
};

struct record {
    u32 type;
    u16 size;
    u32 ctx;   // dword 2 of a sample's report
    u32 ts;    // dword 1
};

std::vector<record> records_of(const std::vector<u8>& buf)
{
    std::vector<record> out;
    // Needs 8 readable bytes for a header and then steps by the size found in it. Two samples in
    // 528 bytes are read at offsets 0 and 264, and the loop ends at 528.
    for (usize off = 0; off + 8 <= buf.size();) {
        drm_vyra_perf_record_header h;
        std::memcpy(&h, buf.data() + off, 8);
        record r = {h.type, h.size, 0, 0};
        if (h.type == DRM_VYRA_PERF_RECORD_SAMPLE) {
            // Past the 8-byte header, dword 1 lies 4 bytes into the report and dword 2 lies 8
            // bytes in.
            std::memcpy(&r.ts, buf.data() + off + 8 + 4, 4);
            std::memcpy(&r.ctx, buf.data() + off + 8 + 8, 4);
        }
        out.push_back(r);
        // A size of 0 would never advance the offset. The record is kept, so the test still sees
        // it.
        if (!h.size)
            break;
        off += h.size;
    }
    return out;
}

// Runs body on a loaded laptop with a synthetic stream.
template <typename Result>
Result with_stream(std::function<void(synthetic_stream&, sim::machine&, Result&)> body)
{
    auto r = run_on_machines<Result>(
        1, [](size_t) { return *sim::named_machine("laptop"); },
        [&](size_t, sim::machine& m, Result& out) {
            vyra_device* dev = reader_loaded_device();
            if (!dev)
                return;
            // Destroyed when this lambda returns, while the device is still there for the
            // destructor to write to.
            auto s = std::make_unique<synthetic_stream>(dev, m);
            body(*s, m, out);
        });
    // A failed machine run is reported here, but the result is returned all the same, so the
    // caller's own expectations are checked too.
    EXPECT_TRUE(r[0].ok) << r[0].failure;
    return r[0].result;
}

}  // namespace

// Calls the tail check three times on one ring and records the stream's tail after each, as an
// offset from the ring's start.
TEST(OaReader, TheLastReportWaitsForTheNextOrForItsTailToAge)
{
    struct seen_t {
        bool first = false, aged = false;
        u32 tail_first = 0, tail_aged = 0;
        u32 tail_hole = 0;
        std::string board;
    };
    seen_t seen = with_stream<seen_t>([](synthetic_stream& s, sim::machine& m, seen_t& out) {
        for (u32 n = 0; n < 3; n++)
            s.put(n, reason_timer, 0x40);
        s.hw_tail(3);
        // The slot at the hardware's tail is still empty: report 2 may not
        // have landed whole yet.
        out.first = s.check();
        // The tail comes to 2 * R: reports 0 and 1 may be read, and report 2 is held back because
        // nothing has landed behind it.
        out.tail_first = s.stream.oa_buffer.tail - G;
        // The hardware tail has to stay unchanged across this sleep, since the age is that of one
        // and the same tail value.
        msleep(1);  // over 100 us later, the same tail
        out.aged = s.check();
        out.tail_aged = s.stream.oa_buffer.tail - G;

        // The hardware's tail is at 7, but only 3 and 4 have landed: the
        // tail stops after the last landed one, with a notice.
        s.put(3, reason_timer, 0x40);
        s.put(4, reason_timer, 0x40);
        // Slots 5 and 6 are still zero. Walking back from 7, the check finds report 4 as the last
        // landed one and puts the tail at its start, 4 * R, so that report 4 is held back in its
        // turn.
        s.hw_tail(7);
        (void)s.check();
        out.tail_hole = s.stream.oa_buffer.tail - G;
        out.board = m.debug_board().text();
    });
    EXPECT_TRUE(seen.first);
    EXPECT_EQ(seen.tail_first, 2 * R);
    EXPECT_TRUE(seen.aged);
    EXPECT_EQ(seen.tail_aged, 3 * R) << "a tail that stayed put for over 100 us is trusted";
    EXPECT_EQ(seen.tail_hole, 4 * R) << "the walk back stops at the last landed report";
    // Offsets from the ring's start: 4 * 256 is 0x400 and 7 * 256 is 0x700.
    EXPECT_TRUE(contains(seen.board, "unlanded report(s) head=0x0 tail=0x400 hw_tail=0x700")) << seen.board;
}

TEST(OaReader, AContextFilterKeepsItsOwnReportsAndTheSwitchesAround)
{
    struct seen_t {
        int err = 1;
        std::vector<record> recs;
        u32 head_reg_value = 0;
        u32 first_dwords_left = 1;
    };
    // Under the mask 0xffe0 the first stays 0xffc0 and the second becomes 0x1220, so the two
    // differ in the bits that the filter compares.
    constexpr u32 mine = 0xffc0, other = 0x1234;
    seen_t seen = with_stream<seen_t>([&](synthetic_stream& s, sim::machine&, seen_t& out) {
        int dummy_ctx;
        // The filter is switched on by a non-null gem_ctx. The int lends just its address, so the
        // code run here must not look inside the context.
        s.stream.gem_ctx = reinterpret_cast<vyra_gem_context*>(&dummy_ctx);
        s.stream.ctx_id = mine;
        s.stream.ctx_id_mask = 0xffe0;
        s.put(0, reason_timer, other);               // dropped
        s.put(1, reason_timer, mine);                // kept
        s.put(2, reason_timer, other);               // kept: the first after ours ran
        s.put(3, reason_timer, other);               // dropped
        s.put(4, reason_ctx_switch, other);          // kept: a context switch
        s.put(5, reason_timer, mine, false);         // no valid context: dropped
        s.put(6, reason_timer, mine);                // kept
        s.put(7, reason_timer, mine);                // landed: 6 is whole
        // Slot 8 is empty, so the check puts the tail at report 7 and the read covers reports 0 to
        // 6.
        s.hw_tail(8);
        (void)s.check();
        std::vector<u8> buf;
        out.err = s.collect(buf, 64 * 1024);
        out.recs = records_of(buf);
        out.head_reg_value = s.regs->get(head_reg);
        // ORs the first two dwords of the seven consumed slots: the result is 0 only if all
        // fourteen were cleared. Report 7 is left out because it was not consumed.
        u32 left = 0;
        for (u32 n = 0; n < 7; n++)
            left |= reinterpret_cast<u32*>(s.ring.data() + n * R)[0] | reinterpret_cast<u32*>(s.ring.data() + n * R)[1];
        out.first_dwords_left = left;
    });
    EXPECT_EQ(seen.err, 0);
    ASSERT_EQ(seen.recs.size(), 4u);
    // Timestamps are 1000 plus the slot number, so these are reports 1, 2, 4 and 6.
    const u32 ts[] = {1001, 1002, 1004, 1006};
    const u32 ctx[] = {mine, 0xffffffff, 0xffffffff, mine};
    for (u32 i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen.recs[i].type, DRM_VYRA_PERF_RECORD_SAMPLE);
        EXPECT_EQ(seen.recs[i].size, 8 + R);
        EXPECT_EQ(seen.recs[i].ts, ts[i]);
        EXPECT_EQ(seen.recs[i].ctx, ctx[i]) << "a foreign context's report goes out without its id";
    }
    // Seven slots are given back although four records were copied; the dropped ones count as
    // well.
    EXPECT_EQ(seen.head_reg_value, G + 7 * R) << "the head register moves past every report looked at";
    EXPECT_EQ(seen.first_dwords_left, 0u) << "consumed reports are marked empty";
}

TEST(OaReader, ALostReportIsRecordedFirstAndAcknowledged)
{
    struct seen_t {
        int err = 1;
        std::vector<record> recs;
        u32 status_after = 0;
        s64 small_read = 0;
        bool ready_after_small = false;
        std::vector<u8> small_buf;
        s64 exact_read = 0;
    };
    seen_t seen = with_stream<seen_t>([](synthetic_stream& s, sim::machine&, seen_t& out) {
        // A read whose buffer cannot hold even the lost-report record.
        s.regs->set(status_reg, 0x1 | 0x4);
        // Set by hand because no poll timer runs here. A read that consumed nothing must not clear
        // it.
        s.stream.data_ready = true;
        // One byte less than the 8-byte header that makes up a whole lost-report record.
        u8* tiny = user_buffer(*s.machine, 7);
        std::memset(tiny, 0xee, 7);
        out.small_read = vyra_perf_stream_read(&s.stream, reinterpret_cast<char*>(tiny), 7, true);
        out.ready_after_small = s.stream.data_ready;
        out.small_buf.assign(tiny, tiny + 7);

        s.put(0, reason_timer, 0x40);
        s.put(1, reason_timer, 0x40);
        s.hw_tail(2);
        (void)s.check();
        std::vector<u8> buf;
        // Takes the lost-report record and one sample, 8 + 264 = 272 bytes; report 1 is held back.
        out.err = s.collect(buf, 4096);
        out.recs = records_of(buf);
        out.status_after = s.regs->get(status_reg);

        // Exactly one record's room: one sample.
        s.put(2, reason_timer, 0x40);
        s.put(3, reason_timer, 0x40);
        // Reports 1 and 2 are now readable and report 3 is held back. The buffer has room for one
        // record, so a full buffer after a first record has to count as success and return 264,
        // not -ENOSPC.
        s.hw_tail(4);
        (void)s.check();
        u8* one = user_buffer(*s.machine, 8 + R);
        out.exact_read = vyra_perf_stream_read(&s.stream, reinterpret_cast<char*>(one), 8 + R, true);
    });
    EXPECT_EQ(seen.small_read, -ENOSPC);
    EXPECT_TRUE(seen.ready_after_small) << "the data is still there for a bigger buffer";
    EXPECT_EQ(seen.small_buf, std::vector<u8>(7, 0xee)) << "nothing written";
    EXPECT_EQ(seen.err, 0);
    ASSERT_EQ(seen.recs.size(), 2u) << "report 1 waits for the next to land";
    EXPECT_EQ(seen.recs[0].type, DRM_VYRA_PERF_RECORD_OA_REPORT_LOST);
    EXPECT_EQ(seen.recs[0].size, 8);
    EXPECT_EQ(seen.recs[1].type, DRM_VYRA_PERF_RECORD_SAMPLE);
    // The low flag bits are gone and bits 16 and 17 are written as the acknowledgement. The
    // version-12 unit's test expects plain 0 at the same point.
    EXPECT_EQ(seen.status_after, (1u << 16) | (1u << 17)) << "lost and counter-overflow cleared, acknowledged";
    EXPECT_EQ(seen.exact_read, static_cast<s64>(8 + R));
}

TEST(OaReader, AnOverflowRestartsTheUnitBeforeAnythingIsCopied)
{
    struct seen_t {
        int err = 1;
        std::vector<record> recs;
        u32 buffer = 0, head = 0, tail = 0, control = 0;
        std::string board;
    };
    seen_t seen = with_stream<seen_t>([](synthetic_stream& s, sim::machine& m, seen_t& out) {
        // Shows up in the overflow notice. The 5 in the expected control value is a different one,
        // the hw_format set by the constructor.
        s.stream.exponent = 5;
        for (u32 n = 0; n < 4; n++)
            s.put(n, reason_timer, 0x40);
        s.hw_tail(5);
        (void)s.check();
        // Raised after the check, so reports are already marked readable when the collector meets
        // the overflow. It must restart the unit and drop them, since their contents can no longer
        // be relied on.
        s.regs->set(status_reg, 0x2);
        std::vector<u8> buf;
        out.err = s.collect(buf, 4096);
        out.recs = records_of(buf);
        out.buffer = s.regs->get(buffer_reg);
        out.head = s.regs->get(head_reg);
        out.tail = s.regs->get(tail_reg);
        out.control = s.regs->get(0x2b00);
        out.board = m.debug_board().text();
    });
    EXPECT_EQ(seen.err, 0);
    ASSERT_EQ(seen.recs.size(), 1u) << "the restart cleared the ring: nothing left to copy";
    EXPECT_EQ(seen.recs[0].type, DRM_VYRA_PERF_RECORD_OA_BUFFER_LOST);
    // 0x38 is the size field for 16 MiB and bit 0 selects the global GTT.
    EXPECT_EQ(seen.buffer, G | 0x39) << "16 MiB in the global GTT";
    EXPECT_EQ(seen.head, G);
    EXPECT_EQ(seen.tail, G);
    EXPECT_EQ(seen.control, (5u << 2) | 1) << "format 10's code, counting again";
    EXPECT_TRUE(contains(seen.board, "OA buffer overflow (exponent = 5): force restart")) << seen.board;
}

TEST(OaReader, ReadsRefusedWhereNoDataCanCome)
{
    struct seen_t {
        s64 disabled = 0, no_timer = 0, empty = 0;
    };
    seen_t seen = with_stream<seen_t>([](synthetic_stream& s, sim::machine&, seen_t& out) {
        // Plain stack memory is enough, because each of these reads ends before anything is copied
        // out.
        char buf[512];
        s.stream.enabled = false;
        out.disabled = vyra_perf_stream_read(&s.stream, buf, sizeof(buf), true);
        s.stream.enabled = true;
        // Without the timer a non-blocking read is still allowed; on the empty ring it ends with
        // -EAGAIN.
        s.stream.periodic = false;
        out.no_timer = vyra_perf_stream_read(&s.stream, buf, sizeof(buf), false);
        out.empty = vyra_perf_stream_read(&s.stream, buf, sizeof(buf), true);
    });
    EXPECT_EQ(seen.disabled, -EIO);
    EXPECT_EQ(seen.no_timer, -EIO) << "a blocking read without the timer would never be woken";
    EXPECT_EQ(seen.empty, -EAGAIN);
}

TEST(OaReader, FilteredReportsGiveTheirRoomBackToTheUnit)
{
    struct seen_t {
        int err = 1;
        usize copied = 1;
        u32 head_reg_value = 0;
        bool ready_again = true;
    };
    seen_t seen = with_stream<seen_t>([](synthetic_stream& s, sim::machine&, seen_t& out) {
        int dummy_ctx;
        s.stream.gem_ctx = reinterpret_cast<vyra_gem_context*>(&dummy_ctx);
        s.stream.ctx_id = 0xffc0;
        s.stream.ctx_id_mask = 0xffe0;
        // Only another context ran: nothing reaches the reader.
        for (u32 n = 0; n < 6; n++)
            s.put(n, reason_timer, 0x1234);
        // Slot 6 is empty, so report 5 is held back and the read goes through reports 0 to 4.
        s.hw_tail(6);
        (void)s.check();
        std::vector<u8> buf;
        out.err = s.collect(buf, 4096);
        out.copied = buf.size();
        out.head_reg_value = s.regs->get(head_reg);
        // The head has caught up with the tail, and report 5 is still held back, so there is
        // nothing to offer.
        out.ready_again = s.check();
    });
    EXPECT_EQ(seen.err, 0);
    EXPECT_EQ(seen.copied, 0u);
    EXPECT_EQ(seen.head_reg_value, G + 5 * R)
        << "the unit gets the room of the dropped reports back, or the ring would overflow";
    EXPECT_FALSE(seen.ready_again) << "the dropped reports are not looked at again";
}

TEST(OaReader, AFaultingBufferKeepsTheReportsItCouldNotTake)
{
    struct seen_t {
        s64 unmapped = 0, straddling = 0, rest = 0;
        u32 head_after_unmapped = 0, head_after_straddling = 0;
        std::vector<record> straddled, recs;
    };
    seen_t seen = with_stream<seen_t>([](synthetic_stream& s, sim::machine& m, seen_t& out) {
        for (u32 n = 0; n < 4; n++)
            s.put(n, reason_timer, 0x40);
        s.hw_tail(4);
        (void)s.check();
        // Reports 0 to 2 are readable, so the count passed in never limits these reads: the fault
        // alone does.
        const usize three = 3 * (8 + R);
        // The test relies on the page after a one-page buffer not being mapped.
        u8* page = user_buffer(m, host_page_size);
        u8* unmapped = page + host_page_size;
        out.unmapped = vyra_perf_stream_read(&s.stream, reinterpret_cast<char*>(unmapped), three, true);
        out.head_after_unmapped = s.regs->get(head_reg);

        // Room for one record before the page that is not mapped.
        u8* buf = unmapped - (8 + R) - 10;
        out.straddling = vyra_perf_stream_read(&s.stream, reinterpret_cast<char*>(buf), three, true);
        out.straddled = records_of(std::vector<u8>(buf, buf + 8 + R));
        out.head_after_straddling = s.regs->get(head_reg);

        std::vector<u8> rest;
        // A fresh, fully mapped buffer: reports 1 and 2 must come out whole after the failed
        // attempts.
        out.rest = s.collect(rest, three);
        out.recs = records_of(rest);
    });
    EXPECT_EQ(seen.unmapped, -EFAULT);
    EXPECT_EQ(seen.head_after_unmapped, G) << "nothing consumed";
    EXPECT_EQ(seen.straddling, static_cast<s64>(8 + R)) << "what was written before the fault";
    ASSERT_EQ(seen.straddled.size(), 1u);
    EXPECT_EQ(seen.straddled[0].ts, 1000u);
    EXPECT_EQ(seen.head_after_straddling, G + R);
    EXPECT_EQ(seen.rest, 0);
    ASSERT_EQ(seen.recs.size(), 2u) << "report 3 waits for the next to land";
    EXPECT_EQ(seen.recs[0].ts, 1001u) << "the report the fault stopped at comes next";
    EXPECT_EQ(seen.recs[1].ts, 1002u);
}

namespace {

// A host program's blocking read on its own thread.
struct blocked_reader {
    // Shared between the test's thread and the reader's. It lives on the test's stack, so the
    // thread has to be stopped before the test body returns.
    vyra_perf_stream* stream;
    char* buf;
    usize count;
    s64 result = 1;
    bool done = false;
};

s32 blocked_reader_fn(void* data)
{
    auto* r = static_cast<blocked_reader*>(data);
    r->result = vyra_perf_stream_read(r->stream, r->buf, r->count, false);
    r->done = true;
    return 0;
}

}  // namespace

// A reader waiting for reports when the stream is disabled would sleep for
// good (the poll timer is gone): the disable wakes it and its read ends as
// a read of a disabled stream does.
TEST(OaReader, DisablingTheStreamEndsABlockedRead)
{
    struct seen_t {
        bool waiting_before = false, done_after = false;
        s64 result = 1;
        std::string board;
    };
    seen_t seen = with_stream<seen_t>([](synthetic_stream& s, sim::machine& m, seen_t& out) {
        vyra_perf_stream* st = &s.stream;
        // The constructor leaves out the poll timer and the wait queue, as the other tests neither
        // start the timer nor sleep. Here both must be ready before the enable request, which
        // starts the timer.
        hrtimer_prepare(&st->poll_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        st->poll_timer.function = vyra_oa_poll_check;
        wait_queue_head_setup(&st->poll_wq, "&stream->poll_wq", nullptr);
        // 5 ms, so the 50 ms sleep below spans about ten timer checks, and none of them may wake
        // the reader.
        st->poll_period_ns = 5'000'000;
        // The constructor marks the stream enabled; it is cleared so that the enable request
        // really starts it.
        st->enabled = false;
        EXPECT_EQ(vyra_perf_stream_ioctl(st, VYRA_PERF_IOCTL_ENABLE, 0), 0);

        blocked_reader r = {st, reinterpret_cast<char*>(user_buffer(m, 4096)), 4096};
        zuv_task* t = kthread_spawn(blocked_reader_fn, &r, -1, "oa-reader");
        ASSERT_FALSE(IS_ERR(t));
        wake_task(t);
        msleep(50);
        out.waiting_before = !r.done;

        EXPECT_EQ(vyra_perf_stream_ioctl(st, VYRA_PERF_IOCTL_DISABLE, 0), 0);
        msleep(50);
        out.done_after = r.done;
        // kthread_stop waits for the thread's function to return, so a reader still asleep would
        // hang the test. Two landed reports make one readable, which satisfies its wait.
        if (!r.done) {
            // Let a reader that slept through the disable go.
            s.put(0, reason_timer, 0x40);
            s.put(1, reason_timer, 0x40);
            s.hw_tail(2);
            wake_up_all(&st->poll_wq);
        }
        (void)kthread_stop(t);
        // Read after kthread_stop, when the thread can no longer write to it.
        out.result = r.result;
        out.board = m.debug_board().text();
    });
    EXPECT_TRUE(seen.waiting_before) << "no reports: the reader waits";
    EXPECT_TRUE(seen.done_after) << "the disable ends the wait";
    EXPECT_EQ(seen.result, -EIO);
    EXPECT_FALSE(contains(seen.board, "drm_WARN_ON(!stream->enabled)")) << seen.board;
}

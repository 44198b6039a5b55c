// An OA stream as a host program uses it after a full driver load, with a
// file layer that hands out descriptors: opened through the program's
// requests, its reports (written by the simulated OA unit) read, polled,
// re-configured, disabled, enabled and closed through the stream's file,
// with the OA unit's registers checked at every step (Haswell, versions 9
// and 12); a filter context, the slice-configuration property, and the
// query's view of the configurations.
#include "support/host_program.h"
#include "support/module_loader.h"
#include "support/test_file_layer.h"
#include "support/text_helpers.h"
#include "support/user_memory.h"

#include "gpu/gpu.h"
#include "gpu/gt.h"
#include "gpu/regfile.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_args.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_query.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/file_layer.h>
#include <vantu/pci.h>
#include <vyra515/zuv_client.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace vmod;

namespace oa_file {

constexpr u32 stream_gpu_devfn = 2 << 3;
constexpr u32 code_client_release = 60;
// Driver-specific requests are numbered from 64 up, so the perf open is 118.
constexpr u32 code_ctx_create = 64 + 45;
constexpr u32 code_perf_open = 64 + 54;
constexpr u32 code_perf_add_config = 64 + 55;
constexpr u32 code_perf_remove_config = 64 + 56;

constexpr u32 cmd_enable = 0x6900, cmd_disable = 0x6901, cmd_config = 0x6902;
// The file flag that decides whether a read waits; opening with VYRA_PERF_FLAG_FD_NONBLOCK must
// set the same bit.
constexpr u32 file_nonblock = 0x800;
constexpr u32 record_sample = 1, record_report_lost = 2, record_buffer_lost = 3;
constexpr u32 reason_timer = 1u << 19;
constexpr u32 buffer_alignment = 16u << 20;

// The size sent is that of T, so the record's type has to match the request exactly: remove_config
// sends a u64 and with it 8 bytes. A negative return is an error; some requests return an id or a
// descriptor instead.
template <typename T>
s32 request(drm_dev* dev, u32 code, T* rec)
{
    zuv_service_request req = {0, code, host_addr(rec), sizeof(T), 0, 0};
    return zuv_drm_client_request(dev, &req);
}

// Two packed dwords, register then value. Vectors of these are copied byte for byte into the
// program's memory, so the layout must not change.
struct oa_pair {
    u32 reg, value;
};

// A configuration's register list in the program's memory, as its record
// field holds it.
u64 user_list(sim::machine& m, const std::vector<oa_pair>& l)
{
    // An empty list becomes a null field, which goes with the count of 0 that add_config sends.
    if (l.empty())
        return 0;
    u8* p = user_buffer(m, static_cast<u32>(l.size() * sizeof(oa_pair)));
    std::memcpy(p, l.data(), l.size() * sizeof(oa_pair));
    return user_field(p);
}

// Returns the new configuration's id or a negative error. The fields not set here, the flex
// registers among them, stay zero.
s32 add_config(sim::machine& m, drm_dev* dev, const char* uuid, const std::vector<oa_pair>& mux,
               const std::vector<oa_pair>& boolean)
{
    drm_vyra_oa_config_param p = {};
    // 36 characters without the terminating zero, which the record's field does not hold.
    std::memcpy(p.uuid, uuid, 36);
    p.n_mux_regs = static_cast<u32>(mux.size());
    p.n_boolean_regs = static_cast<u32>(boolean.size());
    p.mux_regs_ptr = user_list(m, mux);
    p.boolean_regs_ptr = user_list(m, boolean);
    return request(dev, code_perf_add_config, user_record(m, p));
}

s32 remove_config(sim::machine& m, drm_dev* dev, u64 id)
{
    return request(dev, code_perf_remove_config, user_record(m, id));
}

struct prop {
    u64 id, value;
};

// Sends the properties as one flat array of id and value pairs, with their number in the open
// record. Returns a descriptor or a negative error. Both the array and the record lie in the
// program's memory, so this has to run inside prog.exec.
s32 open_stream(sim::machine& m, drm_dev* dev, const std::vector<prop>& props, u32 flags)
{
    u8* list = user_buffer(m, static_cast<u32>(props.size() * sizeof(prop)));
    std::memcpy(list, props.data(), props.size() * sizeof(prop));
    drm_vyra_perf_open_param p = {flags, static_cast<u32>(props.size()), user_field(list)};
    return request(dev, code_perf_open, user_record(m, p));
}

// The stream's file, used as the program would through its descriptor.
struct stream_file {
    // Borrowed from the descriptor: test_fd_close ends it, and the wrapper must not be used
    // afterwards. The calls go straight through the file's operations table.
    zuv_file* file;
    const zuv_file_ops* ops() const { return zuv_file_ops_of(file); }
    s64 read(void* buf, usize count)
    {
        // The operation wants a position; it starts at 0 for each call and is thrown away.
        s64 pos = 0;
        return ops()->read(file, static_cast<char*>(buf), count, &pos);
    }
    long ioctl(u32 cmd, unsigned long arg = 0) { return ops()->ioctl(file, cmd, arg); }
    u32 poll(zuv_poll_table* table) { return ops()->poll(file, table); }
    // Changes one flag bit and leaves the others as they are, so a test can turn a stream opened
    // non-blocking into a blocking one.
    void set_nonblock(bool on) { file->flags = on ? file->flags | file_nonblock : file->flags & ~file_nonblock; }
};

// What a poll registered.
struct poll_seen {
    int calls = 0;
    zuv_file* file = nullptr;
    waitq_head* head = nullptr;
};
// Global because the callback gets no pointer to the test's own data; run_stream resets it before
// each test.
poll_seen polled;
void record_poll(zuv_file* file, waitq_head* head, zuv_poll_table*)
{
    polled.calls++;
    polled.file = file;
    polled.head = head;
}

// Keeps the whole report as dwords, unlike a plain header check, so that timestamps and counters
// can be compared. The report is empty for the 8-byte lost records.
struct record {
    u32 type = 0;
    u16 pad = 0, size = 0;
    std::vector<u32> report;
};

std::vector<record> records_of(const u8* buf, usize len)
{
    std::vector<record> out;
    for (usize off = 0; off + 8 <= len;) {
        record r;
        std::memcpy(&r.type, buf + off, 4);
        std::memcpy(&r.pad, buf + off + 4, 2);
        std::memcpy(&r.size, buf + off + 6, 2);
        // A size below the header's own, or one running past the end, stops the parse. Broken
        // output thus shows up as missing records and never as a read outside the buffer.
        if (r.size < 8 || off + r.size > len)
            break;
        // A 136-byte record has 128 bytes of report, which makes 32 dwords.
        r.report.resize((r.size - 8) / 4);
        if (r.size > 8)
            std::memcpy(r.report.data(), buf + off + 8, r.size - 8);
        out.push_back(r);
        off += r.size;
    }
    return out;
}

// The timer's reports as the unit writes them: reason, a timestamp one
// period after the last one's, and counters that are multiples of it.
// Returns what is wrong, or "".
// A timestamp clock that does not divide a nanosecond evenly may step one
// tick more or less (slack 1).
std::string check_timer_samples(const std::vector<record>& recs, u32 report_bytes, u32 period_ticks,
                                u32 valid_bit = 0, u32 slack = 0)
{
    u32 last_ts = 0;
    bool first = true;
    for (size_t i = 0; i < recs.size(); i++) {
        const record& r = recs[i];
        std::string at = "record " + std::to_string(i) + ": ";
        if (r.type != record_sample || r.size != 8 + report_bytes || r.pad != 0)
            return at + "header " + std::to_string(r.type) + "/" + std::to_string(r.size);
        // valid_bit is masked out first, for units that mark a valid context in the same dword as
        // the reason.
        if ((r.report[0] & ~valid_bit) != reason_timer)
            return at + "reason dword " + std::to_string(r.report[0]);
        // One unsigned comparison covers both sides of the window and also a timestamp that wraps.
        // With a period of 512 and slack 1, a step of 511 gives 0 and 513 gives 2, which pass,
        // while 510 wraps to 4294967295 and fails. With slack 0 just 512 passes.
        if (!first && (r.report[1] - last_ts + slack - period_ticks) > 2 * slack)
            return at + "timestamp step " + std::to_string(r.report[1] - last_ts);
        // Dword 4 must equal the timestamp, dword 5 twice the timestamp and so on, modulo 2^32. A
        // report pieced together from two others would break this pattern. Dwords 2 and 3 are not
        // compared.
        for (size_t d = 4; d < r.report.size(); d++)
            if (r.report[d] != r.report[1] * static_cast<u32>(d - 3))
                return at + "counter dword " + std::to_string(d);
        last_ts = r.report[1];
        first = false;
    }
    return "";
}

// Every value written to a watched register (by the driver or the GPU).
struct write_log {
    std::map<u32, std::vector<u32>> writes;
    void watch(sim::gpu::intel_gpu* gpu, const std::vector<u32>& offsets)
    {
        // Each write is appended in order, including one that repeats the old value, so a test can
        // tell one programming from two.
        for (u32 off : offsets)
            gpu->regs().on_write(off, [this](u32 o, u32, u32 v) { writes[o].push_back(v); });
    }
    std::vector<u32> take(u32 off)
    {
        // Emptied on reading: each step of a test sees just the writes made since the previous
        // take.
        std::vector<u32> v = writes[off];
        writes[off].clear();
        return v;
    }
};

const char uuid_a[] = "01234567-89ab-cdef-0123-456789abcdef";
const char uuid_b[] = "11111111-2222-3333-4444-555555555555";

class OaStreamTest : public ModuleTest {
protected:
    // body runs in the loader's thread once the module is loaded and the
    // test's file layer is in; prog is a host program of its own.
    void run_stream(std::function<void(vyra_device*, sim::gpu::intel_gpu*, program&)> body)
    {
        polled = {};
        run(
            [&] {
                (void)call_module_entry("-v7 -d2");
                // The pointer is checked inside the loader's thread; if no device is bound, the
                // body is skipped and the test fails.
                zuv_pci_dev* pdev = pci_dev_lookup(0, stream_gpu_devfn);
                auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
                ASSERT_NE(dev, nullptr);
                // Has to be in before body runs, because opening a stream needs it to hand out a
                // descriptor.
                test_file_layer_install();
                program prog(machine(), "prog");
                body(dev, sim::gpu::find_gpu(machine()), prog);
                // The release comes from the program itself, after body and before the program
                // ends. It carries no record, hence the zero address and size.
                prog.exec([&] {
                    zuv_service_request req = {0, code_client_release, 0, 0, 0, 0};
                    (void)zuv_drm_client_request(&dev->drm, &req);
                });
                prog.end();
            },
            "loader");
    }
};

class OaStreamHsw : public OaStreamTest {
protected:
    const char* machine_name() override { return "desktop-hsw"; }
};

class OaStreamGen9 : public OaStreamTest {
protected:
    const char* machine_name() override { return "laptop"; }
};

// Haswell's OA unit.
constexpr u32 hsw_control = 0x2360, hsw_status1 = 0x2364, hsw_status2 = 0x2368, hsw_buffer = 0x23b0;
constexpr u32 hsw_ucgctl1 = 0x9400, hsw_misccpctl = 0x9424, gdt_chicken = 0x9840;

// One stream taken through its whole life, step by step. The variable head tracks where the unit's
// head register should be, so every step starts from what the previous one consumed, and the order
// of the steps matters.
TEST_F(OaStreamHsw, AProgramReadsPollsSwitchesAndClosesItsStream)
{
    // Format 2 (hardware code 1, 128-byte reports), exponent 8: a report
    // every 512 ticks of the 12.5 MHz timestamp, 41 us.
    constexpr u32 R = 128, period_ticks = 512;
    // The exponent from bit 6 up, the timer enable 0x20, the format code from bit 2 and the enable
    // in bit 0: 0x200 | 0x20 | 0x4 | 0x1 = 0x225. Exponent 8 stands for 2^(8+1) = 512 ticks.
    constexpr u32 control_on = (8u << 6) | 0x20 | (1u << 2) | 1;
    run_stream([&](vyra_device* dev, sim::gpu::intel_gpu* gpu, program& prog) {
        sim::gpu::regfile& regs = gpu->regs();
        write_log log;
        // Watched before the configurations are added, so the log would also show one that ran
        // before a stream was opened.
        log.watch(gpu, {0x9888, 0x2710, 0x2714, hsw_control});
        s32 config_a = 0, config_b = 0, fd = -1;
        // Taken before the open: the descriptor must add exactly one reference and its close must
        // drop it.
        const u32 refs_before = refcount_get_value(&dev->drm.ref);
        prog.exec([&] {
            // The first id handed out is 2, because id 1 belongs to the built-in test
            // configuration.
            config_a = add_config(machine(), &dev->drm, uuid_a, {{0x9888, 0x11}}, {{0x2710, 0xabc}});
            config_b = add_config(machine(), &dev->drm, uuid_b, {{0x9888, 0x22}}, {{0x2714, 0xdef}});
            fd = open_stream(machine(), &dev->drm,
                             {{VYRA_PERF_PROP_SAMPLE_OA, 1},
                              {VYRA_PERF_PROP_OA_METRICS_SET, 2},
                              {VYRA_PERF_PROP_OA_FORMAT, 2},
                              {VYRA_PERF_PROP_OA_EXPONENT, 8},
                              {VYRA_PERF_PROP_POLL_OA_PERIOD, 100000}},
                             VYRA_PERF_FLAG_FD_NONBLOCK);
        });
        ASSERT_EQ(config_a, 2);
        ASSERT_EQ(config_b, 3);
        ASSERT_GE(fd, 0) << board();
        zuv_file* file = test_fd_file(fd);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->flags & file_nonblock, file_nonblock);
        EXPECT_EQ(refcount_get_value(&dev->drm.ref), refs_before + 1) << "the descriptor holds the device";
        stream_file s{file};

        // Opened enabled: the configuration ran, the clock gating that
        // would lose NOA signals is off, and the unit runs over a 16 MiB
        // buffer with the timer on.
        EXPECT_EQ(log.take(0x9888), std::vector<u32>{0x11});
        EXPECT_EQ(log.take(0x2710), std::vector<u32>{0xabc});
        // One gating control is a bit that must be clear and the next a bit that must be set.
        // Closing the stream has to reverse both, which is checked at the end.
        EXPECT_EQ(regs.get(hsw_misccpctl) & 1, 0u);
        EXPECT_EQ(regs.get(hsw_ucgctl1) & (1u << 7), 1u << 7);
        EXPECT_EQ(regs.get(hsw_control), control_on);
        // The buffer's address is chosen by the driver, so all later head and tail expectations
        // are built from this value.
        const u32 G = regs.get(hsw_buffer);
        EXPECT_EQ(G % buffer_alignment, 0u);
        EXPECT_NE(G, 0u);
        EXPECT_EQ(regs.get(hsw_status2), G | 1) << "head at the start, in the global GTT";
        EXPECT_EQ(regs.get(hsw_status1) & 0x38, 0x38u) << "16 MiB";

        // Reports land; the poll timer notices; one read takes them all.
        zuv_poll_table table = {record_poll, 1};
        u32 ready = 0;
        s64 got = 0;
        std::vector<record> recs;
        prog.exec([&] {
            // About 24 reports are written in this time. At 136 bytes a record they take some 3.3
            // KB, well within the 16 KB buffer.
            msleep(1);
            ready = s.poll(&table);
            u8* buf = user_buffer(machine(), 16384);
            got = s.read(buf, 16384);
            if (got > 0)
                recs = records_of(buf, static_cast<usize>(got));
        });
        EXPECT_EQ(ready, 1u);
        EXPECT_EQ(polled.calls, 1);
        EXPECT_EQ(polled.file, file);
        EXPECT_NE(polled.head, nullptr);
        ASSERT_GT(got, 0);
        // Records are copied whole or not at all, so the byte count is a multiple of 136.
        EXPECT_EQ(got % (8 + R), 0);
        // Well under the expected 24 or so, to leave room for the held-back last reports and for
        // timing.
        EXPECT_GE(recs.size(), 10u) << "a millisecond of 41 us reports";
        EXPECT_EQ(check_timer_samples(recs, R, period_ticks), "");
        // Each sample read frees one 128-byte slot. Bit 0 in the register is the global GTT flag
        // and has to survive each update of the head.
        u32 head = G + static_cast<u32>(recs.size()) * R;
        EXPECT_EQ(regs.get(hsw_status2), head | 1) << "the unit may reuse what was read";

        // A buffer too small for one record, and one the program has not
        // mapped: nothing is consumed and the data stays ready.
        s64 small = 0, unmapped = 0, straddling = 0;
        u32 ready_small = 0;
        u8 small_bytes[100];
        std::vector<record> straddled;
        prog.exec([&] {
            msleep(1);
            (void)s.poll(&table);
            // Exactly one page, so that buf + host_page_size is the first byte that is not mapped.
            u8* buf = user_buffer(machine(), host_page_size);
            std::memset(buf, 0xee, 100);
            // 100 bytes cannot hold a 136-byte record. The read must fail without writing, which
            // the 0xee at both ends shows.
            small = s.read(buf, 100);
            std::memcpy(small_bytes, buf, 100);
            ready_small = s.poll(&table);
            unmapped = s.read(buf + host_page_size, 16384);
            // Room for one record before the page that is not mapped.
            u8* edge = buf + host_page_size - (8 + R) - 4;
            // 140 bytes are left before the fault: a whole record and then half of the next
            // header. Only the whole record may be counted.
            straddling = s.read(edge, 3 * (8 + R));
            if (straddling > 0)
                straddled = records_of(edge, static_cast<usize>(straddling));
        });
        EXPECT_EQ(small, -ENOSPC);
        EXPECT_EQ(small_bytes[0], 0xee);
        EXPECT_EQ(small_bytes[99], 0xee);
        EXPECT_EQ(ready_small, 1u);
        EXPECT_EQ(unmapped, -EFAULT);
        EXPECT_EQ(straddling, static_cast<s64>(8 + R)) << "the record before the fault";
        ASSERT_EQ(straddled.size(), 1u);
        // Two failed reads came in between, so a step of exactly one period shows that neither of
        // them consumed a report.
        EXPECT_EQ(straddled[0].report[1], recs.back().report[1] + period_ticks) << "no report skipped or lost";
        head += R;
        EXPECT_EQ(regs.get(hsw_status2), head | 1);

        // A report whose first dword never landed is skipped with a
        // notice; the ones around it still come.
        std::vector<record> around;
        prog.exec([&] {
            msleep(1);
            (void)s.poll(&table);
            u32 zero = 0;
            // Clears the first dword of the second unread report, straight in the GPU's memory.
            // The sleep before it let that report and its followers land, so the unit will not
            // write the slot again before the read.
            gpu->gt().mem().write(sim::gpu::gpu_space{}, head + R, &zero, 4, {});
            u8* buf = user_buffer(machine(), 16384);
            s64 n = s.read(buf, 16384);
            if (n > 0)
                around = records_of(buf, static_cast<usize>(n));
        });
        ASSERT_GE(around.size(), 3u);
        EXPECT_EQ(around[0].report[1], straddled[0].report[1] + period_ticks);
        // The cleared report lay between these two, so the step is 2 * 512 = 1024 ticks.
        EXPECT_EQ(around[1].report[1] - around[0].report[1], 2 * period_ticks) << "the empty one left out";
        // Starts at the second record, because the gap before it would fail the check for a
        // one-period step.
        EXPECT_EQ(check_timer_samples({around.begin() + 1, around.end()}, R, period_ticks), "");
        EXPECT_TRUE(board_has("Skipping spurious, invalid OA report")) << board();
        // One slot more than the records received: the skipped report's room is handed back too.
        head += static_cast<u32>(around.size() + 1) * R;
        EXPECT_EQ(regs.get(hsw_status2), head | 1);

        // Nothing but empty reports: nothing to read, yet the unit gets
        // their room back.
        s64 only_empty = 0;
        u32 head_after_empty = 0;
        prog.exec([&] {
            msleep(1);
            (void)s.poll(&table);
            u32 zero = 0;
            // The tail register is read again on each pass, so reports landing during the loop are
            // cleared as well. Its low six bits hold flags and are masked off. The loop ends on
            // equality, which works because head and tail are both multiples of R apart from the
            // same start.
            for (u32 a = head; a != (regs.get(hsw_status1) & ~0x3fu); a += R)
                gpu->gt().mem().write(sim::gpu::gpu_space{}, a, &zero, 4, {});
            u8* buf = user_buffer(machine(), 16384);
            only_empty = s.read(buf, 16384);
            head_after_empty = regs.get(hsw_status2) & ~1u;
        });
        EXPECT_EQ(only_empty, -EAGAIN);
        EXPECT_GT(head_after_empty, head);
        head = head_after_empty;

        // The unit lost a report: said once, before the samples, until the
        // buffer starts over.
        std::vector<record> lost1, lost2;
        prog.exec([&] {
            // Bit 0 is the lost-report flag. It is set before two identical rounds, so the second
            // one shows whether the driver remembers having reported it.
            regs.set_bits(hsw_status1, 1, true);
            for (auto* out : {&lost1, &lost2}) {
                msleep(1);
                (void)s.poll(&table);
                u8* buf = user_buffer(machine(), 16384);
                s64 n = s.read(buf, 16384);
                if (n > 0)
                    *out = records_of(buf, static_cast<usize>(n));
            }
        });
        ASSERT_GE(lost1.size(), 2u);
        EXPECT_EQ(lost1[0].type, record_report_lost);
        EXPECT_EQ(lost1[0].size, 8);
        // Skips the lost-report record, which has no report to compare.
        EXPECT_EQ(check_timer_samples({lost1.begin() + 1, lost1.end()}, R, period_ticks), "");
        ASSERT_GE(lost2.size(), 1u);
        EXPECT_EQ(lost2[0].type, record_sample) << "the lost report is not reported again";

        // An overflow: a buffer-lost record, then the unit starts over on
        // an empty buffer.
        std::vector<record> overflow;
        // Drops the writes logged so far, so that the comparison below sees nothing but the
        // restart.
        log.take(hsw_control);
        prog.exec([&] {
            msleep(1);
            (void)s.poll(&table);
            // Bit 1 is the overflow. A millisecond of reports is waiting at this point, and the
            // restart throws them away: the read returns the buffer-lost record alone.
            regs.set_bits(hsw_status1, 2, true);
            u8* buf = user_buffer(machine(), 16384);
            s64 n = s.read(buf, 16384);
            if (n > 0)
                overflow = records_of(buf, static_cast<usize>(n));
        });
        ASSERT_EQ(overflow.size(), 1u);
        EXPECT_EQ(overflow[0].type, record_buffer_lost);
        // Stopped first and then started with the same settings; the buffer's registers are reset
        // between the two.
        EXPECT_EQ(log.take(hsw_control), (std::vector<u32>{0, control_on}));
        EXPECT_EQ(regs.get(hsw_status2), G | 1);
        EXPECT_EQ(regs.get(hsw_status1) & 3, 0u) << "status starts over with the buffer";
        EXPECT_TRUE(board_has("OA buffer overflow (exponent = 8): force restart")) << board();

        // Configurations: another one is programmed, the same one is not
        // again, and what is not a configuration or a command is refused.
        long to_b = 0, to_b_again = 0, unknown_id = 0, id_zero = 0, unknown_cmd = 0, back_to_a = 0;
        s32 removed_b = 0;
        prog.exec([&] {
            // A switch returns the id of the configuration it replaces, so the first call gives 2
            // and the repeated one gives 3.
            to_b = s.ioctl(cmd_config, 3);
            // Gives the new registers time to be programmed before the next request.
            msleep(2);
            to_b_again = s.ioctl(cmd_config, 3);
            unknown_id = s.ioctl(cmd_config, 77);
            id_zero = s.ioctl(cmd_config, 0);
            unknown_cmd = s.ioctl(0x6903);
            // Removed while the stream is still using it. The stream keeps its own hold, and the
            // next switch can still return 3.
            removed_b = remove_config(machine(), &dev->drm, 3);
            back_to_a = s.ioctl(cmd_config, 2);
            msleep(2);
        });
        EXPECT_EQ(to_b, 2) << "the previous configuration's id";
        EXPECT_EQ(to_b_again, 3);
        EXPECT_EQ(unknown_id, -EINVAL);
        EXPECT_EQ(id_zero, -EINVAL);
        EXPECT_EQ(unknown_cmd, -EINVAL);
        EXPECT_EQ(removed_b, 0);
        EXPECT_EQ(back_to_a, 3) << "a removed configuration stays the stream's until it switches";
        // Two writes for three successful requests: the repeated switch to the same configuration
        // programmed nothing.
        EXPECT_EQ(log.take(0x9888), (std::vector<u32>{0x22, 0x11}));
        EXPECT_EQ(log.take(0x2714), std::vector<u32>{0xdef});
        EXPECT_EQ(log.take(0x2710), std::vector<u32>{0xabc});
        EXPECT_EQ(regs.get(hsw_control), control_on) << "switching leaves the unit running";

        // Disabled: the unit stops, reads are refused, a second disable
        // does nothing. Enabled again: a fresh buffer, and a blocking read
        // waits for the timer's first reports.
        long disabled = 1, disabled_again = 1, enabled = 1;
        s64 read_disabled = 0, blocking = 0;
        u64 reports_at_disable = 0, reports_later = 0;
        u32 control_disabled = 1, head_enabled = 0;
        std::vector<record> after_enable;
        prog.exec([&] {
            disabled = s.ioctl(cmd_disable);
            control_disabled = regs.get(hsw_control);
            // The unit's own count of reports written. Left running, it would grow by about 48
            // during the 2 ms sleep, so an equal count shows that the unit has stopped.
            reports_at_disable = gpu->gt().oa()->timer_reports();
            msleep(2);
            reports_later = gpu->gt().oa()->timer_reports();
            u8* buf = user_buffer(machine(), 16384);
            read_disabled = s.read(buf, 16384);
            disabled_again = s.ioctl(cmd_disable);
            enabled = s.ioctl(cmd_enable);
            // Captured right after the enable, before the read below moves the head again.
            head_enabled = regs.get(hsw_status2);
            // The buffer has just been emptied, so a non-blocking read could return -EAGAIN here.
            // Clearing the flag makes the read sleep until the poll timer finds reports.
            s.set_nonblock(false);
            blocking = s.read(buf, 16384);
            if (blocking > 0)
                after_enable = records_of(buf, static_cast<usize>(blocking));
        });
        EXPECT_EQ(disabled, 0);
        EXPECT_EQ(control_disabled, 0u);
        EXPECT_EQ(reports_later, reports_at_disable);
        EXPECT_EQ(read_disabled, -EIO);
        EXPECT_EQ(disabled_again, 0);
        EXPECT_EQ(enabled, 0);
        EXPECT_EQ(head_enabled, G | 1);
        EXPECT_EQ(regs.get(hsw_control), control_on);
        ASSERT_GT(blocking, 0);
        EXPECT_FALSE(after_enable.empty());
        EXPECT_EQ(check_timer_samples(after_enable, R, period_ticks), "");

        // Closing the descriptor tears the stream down.
        prog.exec([&] { test_fd_close(fd); });
        // Counts the files released since the file layer was installed; the second stream below
        // brings it to 2.
        EXPECT_EQ(test_files.released, 1);
        EXPECT_EQ(dev->perf.active_stream, nullptr);
        EXPECT_EQ(regs.get(hsw_control), 0u);
        EXPECT_EQ(regs.get(hsw_ucgctl1) & (1u << 7), 0u);
        EXPECT_EQ(regs.get(hsw_misccpctl) & 1, 1u);
        EXPECT_EQ(regs.get(gdt_chicken) & (1u << 7), 0u) << "NOA off";
        EXPECT_EQ(refcount_get_value(&dev->drm.ref), refs_before);

        // The unit is free for the next stream, opened disabled this time.
        s32 again = -1;
        prog.exec([&] {
            // Only one stream can hold the unit, so a successful second open shows that the first
            // one gave it back. Configuration 2 was not removed and can be used again.
            again = open_stream(machine(), &dev->drm,
                                {{VYRA_PERF_PROP_SAMPLE_OA, 1},
                                 {VYRA_PERF_PROP_OA_METRICS_SET, 2},
                                 {VYRA_PERF_PROP_OA_FORMAT, 2},
                                 {VYRA_PERF_PROP_OA_EXPONENT, 8}},
                                VYRA_PERF_FLAG_DISABLED);
        });
        ASSERT_GE(again, 0) << board();
        EXPECT_EQ(regs.get(hsw_control), 0u) << "opened disabled";
        prog.exec([&] { test_fd_close(again); });
        EXPECT_EQ(test_files.released, 2);
        EXPECT_EQ(refcount_get_value(&dev->drm.ref), refs_before);
        // The board holds the messages of the whole test, so this covers every step above.
        EXPECT_FALSE(board_has("WARNING")) << board();
        EXPECT_FALSE(board_has("Resetting")) << "every NOA wait ended by itself";
    });
}

}  // namespace oa_file

namespace oa_file {

// The version-9 OA unit.
constexpr u32 gen8_control = 0x2b00, gen8_head = 0x2b0c, gen8_buffer = 0x2b14;
// The flag bit on the intel_context that keeps its requests from being preempted; it must be set
// exactly while the stream is enabled.
constexpr unsigned long no_preempt_flag = 1ul << 8;

// The filtered context never runs here, so each report the unit writes is a foreign one. That
// separates what the reader receives, which is nothing, from what the unit gets back, which is
// every report looked at.
TEST_F(OaStreamGen9, AFilteredStreamHoldsItsContextAndGivesForeignReportsBack)
{
    run_stream([&](vyra_device* dev, sim::gpu::intel_gpu* gpu, program& prog) {
        sim::gpu::regfile& regs = gpu->regs();
        s32 config = 0, created = 1, fd = -1;
        u32 ctx = 0;
        prog.exec([&] {
            config = add_config(machine(), &dev->drm, uuid_a, {{0x9888, 0x11}}, {});
            auto* rec = user_record(machine(), vyra_gem_context_create_ext_args{0, 0, 0});
            created = request(&dev->drm, code_ctx_create, rec);
            // The driver writes the new handle back into the record, so it has to be read after
            // the request and before the open that uses it.
            ctx = rec->ctx_id;
            fd = open_stream(machine(), &dev->drm,
                             {{VYRA_PERF_PROP_CTX_HANDLE, ctx},
                              {VYRA_PERF_PROP_HOLD_PREEMPTION, 1},
                              {VYRA_PERF_PROP_SAMPLE_OA, 1},
                              {VYRA_PERF_PROP_OA_METRICS_SET, 2},
                              {VYRA_PERF_PROP_OA_FORMAT, 8},
                              {VYRA_PERF_PROP_OA_EXPONENT, 8},
                              {VYRA_PERF_PROP_POLL_OA_PERIOD, 100000}},
                             VYRA_PERF_FLAG_FD_NONBLOCK);
        });
        ASSERT_EQ(config, 2);
        ASSERT_EQ(created, 0);
        ASSERT_GE(fd, 0) << board();
        stream_file s{test_fd_file(fd)};
        EXPECT_TRUE(board_has("filtering on ctx_id=0x1fffff ctx_id_mask=0x1fffff")) << board();
        ASSERT_NE(dev->perf.active_stream, nullptr);
        // Still looked at after the stream is closed. The context was created by the program and
        // is not destroyed in this test, which keeps it there.
        intel_context* ce = dev->perf.active_stream->pinned_ce;
        ASSERT_NE(ce, nullptr);
        EXPECT_EQ(ce->lrc.tag, 0x1fffffu) << "the context's reports carry the filter id";
        EXPECT_EQ(ce->flags & no_preempt_flag, no_preempt_flag) << "held while the stream runs";
        // With code 0 in the format field, just the enable bit remains.
        EXPECT_EQ(regs.get(gen8_control), 1u) << "format 8 is hardware code 0";
        // The low six bits hold the size and the address space, and the address is what is above
        // them.
        const u32 G = regs.get(gen8_buffer) & ~0x3fu;
        EXPECT_EQ(regs.get(gen8_buffer), G | 0x39);

        // Only the idle GPU's reports: none is the filtered context's, and
        // the read takes them all off the ring anyway.
        s64 got = 0;
        u32 head = 0;
        u64 written = 0;
        prog.exec([&] {
            // Counted on both sides of the sleep and the read, to bound how far the head may have
            // moved.
            u64 before = gpu->gt().oa()->timer_reports();
            msleep(1);
            (void)s.poll(nullptr);
            u8* buf = user_buffer(machine(), 4096);
            got = s.read(buf, 4096);
            head = regs.get(gen8_head);
            written = gpu->gt().oa()->timer_reports() - before;
        });
        EXPECT_EQ(got, -EAGAIN);
        EXPECT_GE(written, 10u);
        EXPECT_GT(head, G) << "dropped reports go back to the unit";
        // Format 8 has 64-byte reports. The head cannot pass what was written; the one extra slot
        // allows for a report already in the ring when the counting began.
        EXPECT_LE(head, G + static_cast<u32>(written + 1) * 64);

        u64 disabled_flags = 1, enabled_flags = 0;
        // Disable, enable and disable again: the flag has to follow each change, and the stream is
        // left disabled for the close below.
        prog.exec([&] {
            (void)s.ioctl(cmd_disable);
            disabled_flags = ce->flags & no_preempt_flag;
            (void)s.ioctl(cmd_enable);
            enabled_flags = ce->flags & no_preempt_flag;
            (void)s.ioctl(cmd_disable);
        });
        EXPECT_EQ(disabled_flags, 0u);
        EXPECT_EQ(enabled_flags, no_preempt_flag);
        EXPECT_EQ(ce->flags & no_preempt_flag, 0u);
        // Taken while the stream is open but disabled. The pin belongs to the open stream and not
        // to its enabled state, so only the close may drop it.
        u32 pins_open = static_cast<u32>(ce->pin_count);
        prog.exec([&] { test_fd_close(fd); });
        EXPECT_EQ(dev->perf.active_stream, nullptr);
        EXPECT_EQ(static_cast<u32>(ce->pin_count), pins_open - 1) << "the filter context is unpinned";
        EXPECT_EQ(ce->lrc.tag, 0u);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

// Tries each request with an open of its own. The register log at the end shows which of them got
// as far as the hardware.
TEST_F(OaStreamGen9, TheSliceConfigurationIsCheckedAgainstTheGt)
{
    struct sseu_case {
        const char* what;
        u16 engine_class;
        u64 slices, subslices;
        u16 min_eus, max_eus;
        // False moves the request's address one page on, to memory that the program cannot read.
        bool mapped;
        int result;  // 0: a stream
        const char* message;
    };
    // The laptop's GT: one slice, three subslices of eight EUs.
    const std::vector<sseu_case> cases = {
        {"another engine class", 1, 1, 7, 8, 8, true, -EINVAL, "Invalid SSEU configuration"},
        {"no slice", 0, 0, 7, 8, 8, true, -EINVAL, "Invalid SSEU configuration"},
        {"a slice the GT lacks", 0, 2, 7, 8, 8, true, -EINVAL, "Invalid SSEU configuration"},
        {"more EUs than a subslice has", 0, 1, 7, 8, 9, true, -EINVAL, "Invalid SSEU configuration"},
        {"fewer maximum than minimum EUs", 0, 1, 7, 4, 2, true, -EINVAL, "Invalid SSEU configuration"},
        {"a request the program has not mapped", 0, 1, 7, 8, 8, false, -EFAULT,
         "Unable to copy global sseu parameter"},
        {"two subslices of two EUs", 0, 1, 3, 2, 2, true, 0, nullptr},
    };
    run_stream([&](vyra_device* dev, sim::gpu::intel_gpu* gpu, program& prog) {
        write_log log;
        log.watch(gpu, {0x20c8});
        s32 config = 0;
        std::vector<s32> results;
        std::vector<std::string> boards;
        prog.exec([&] {
            config = add_config(machine(), &dev->drm, uuid_a, {{0x9888, 0x11}}, {});
            for (const sseu_case& c : cases) {
                // Zeroed first, so the fields that a case does not name stay 0 and cannot be the
                // cause of a refusal.
                vyra_context_param_sseu req = {};
                req.engine.engine_class = c.engine_class;
                req.slice_mask = c.slices;
                req.subslice_mask = c.subslices;
                req.min_eus_per_subslice = c.min_eus;
                req.max_eus_per_subslice = c.max_eus;
                // A full page even for a small request, so that adding one page size leaves the
                // mapping.
                u8* p = user_buffer(machine(), host_page_size);
                if (!c.mapped)
                    p += host_page_size;
                else
                    std::memcpy(p, &req, sizeof(req));
                // The board only grows, so the text after this length belongs to this case alone.
                // Without the cut, an earlier case's message would satisfy a later one.
                size_t before = board().size();
                // There is no exponent among the properties, so the stream is opened without the
                // periodic timer.
                s32 fd = open_stream(machine(), &dev->drm,
                                     {{VYRA_PERF_PROP_GLOBAL_SSEU, user_field(p)},
                                      {VYRA_PERF_PROP_SAMPLE_OA, 1},
                                      {VYRA_PERF_PROP_OA_METRICS_SET, 2},
                                      {VYRA_PERF_PROP_OA_FORMAT, 8}},
                                     0);
                boards.push_back(board().substr(before));
                results.push_back(fd);
                // An open stream would keep the unit busy, and closing it is also what restores
                // the GT's own slice configuration.
                if (fd >= 0)
                    test_fd_close(fd);
            }
        });
        ASSERT_EQ(config, 2);
        ASSERT_EQ(results.size(), cases.size());
        for (size_t i = 0; i < cases.size(); i++) {
            const sseu_case& c = cases[i];
            SCOPED_TRACE(c.what);
            if (c.result == 0)
                EXPECT_GE(results[i], 0) << boards[i];
            else
                EXPECT_EQ(results[i], c.result) << boards[i];
            if (c.message)
                EXPECT_TRUE(contains(boards[i], c.message)) << boards[i];
        }
        // The render kernel context runs with the stream's request (EU
        // power gating: minimum and maximum EUs), and gets the GT's own
        // back when the stream goes.
        EXPECT_EQ(log.take(0x20c8), (std::vector<u32>{0x80000000 | 2 | 2 << 4, 0x80000000 | 8 | 8 << 4}));
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

}  // namespace oa_file

namespace oa_file {

constexpr u32 code_query = 64 + 57;

// Each query is asked with length 0 to learn the size needed, then with a buffer of that size. The
// configurations are added first, because the expected ids and lengths follow from them.
TEST_F(OaStreamGen9, TheQueryListsConfigurationsAndCopiesThemOut)
{
    run_stream([&](vyra_device* dev, sim::gpu::intel_gpu*, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            // The assertions leave just this inner body, so run_stream still releases the client
            // afterwards.
            ASSERT_EQ(add_config(machine(), drm, uuid_a, {{0x9888, 0x11}, {0x9888, 0x12}}, {{0x2710, 0xabc}}), 2);
            ASSERT_EQ(add_config(machine(), drm, uuid_b, {{0x9888, 0x22}}, {}), 3);
            auto* item = reinterpret_cast<vyra_query_item*>(user_buffer(machine(), sizeof(vyra_query_item)));
            // One item with no flags. The query record is reused as it is and only the item behind
            // it changes.
            auto* q = user_record<vyra_query_args>(machine(), {1, 0, host_addr(item)});
            // Rewrites the item for each question and returns its length field, which the driver
            // replaces by the size needed or written, or by a negative error. The request itself
            // returns 0 even when the item failed, so errors have to be looked for in the length.
            auto ask = [&](u32 flags, s32 length, void* data) {
                *item = {VYRA_QUERY_PERF_CONFIG, length, flags, data ? host_addr(data) : 0};
                EXPECT_EQ(request(drm, code_query, q), 0);
                return item->length;
            };

            // The list: the test configuration's id 1 first, then the table's.
            EXPECT_EQ(ask(VYRA_QUERY_PERF_CONFIG_LIST, 0, nullptr), 48 + 8 * 3);
            u8* list = user_buffer(machine(), 48 + 8 * 3);
            EXPECT_EQ(ask(VYRA_QUERY_PERF_CONFIG_LIST, 48 + 8 * 3, list), 48 + 8 * 3);
            u64 ids[4] = {};
            // The number of ids is in the header's first 8 bytes, and the ids themselves begin at
            // offset 48.
            std::memcpy(&ids[0], list, 8);
            std::memcpy(&ids[1], list + 48, 24);
            EXPECT_EQ(ids[0], 3u);
            EXPECT_EQ(ids[1], 1u);
            EXPECT_EQ(ids[2], 2u);
            EXPECT_EQ(ids[3], 3u);

            // Data by id: counts first, then the registers themselves.
            EXPECT_EQ(ask(VYRA_QUERY_PERF_CONFIG_DATA_FOR_ID, 0, nullptr), 120);
            u8* data = user_buffer(machine(), 120);
            // For this query the id goes into the header's first 8 bytes, where the list query
            // returns its count.
            u64 two = 2;
            std::memcpy(data, &two, 8);
            EXPECT_EQ(ask(VYRA_QUERY_PERF_CONFIG_DATA_FOR_ID, 120, data), 120);
            vyra_perf_oa_config_desc desc;
            std::memcpy(&desc, data + 48, sizeof(desc));
            EXPECT_EQ(std::string(desc.uuid, 36), uuid_a);
            EXPECT_EQ(desc.n_mux_regs, 2u);
            EXPECT_EQ(desc.n_boolean_regs, 1u);
            EXPECT_EQ(desc.n_flex_regs, 0u);
            // Sized by the counts just returned, two pairs and one. The counts stay in the
            // descriptor and tell the driver how much room each pointer has.
            auto* mux = reinterpret_cast<oa_pair*>(user_buffer(machine(), 2 * sizeof(oa_pair)));
            auto* boolean = reinterpret_cast<oa_pair*>(user_buffer(machine(), sizeof(oa_pair)));
            desc.mux_regs_ptr = host_addr(mux);
            desc.boolean_regs_ptr = host_addr(boolean);
            // The descriptor was copied out to be changed, so it has to be written back before the
            // driver can see the pointers.
            std::memcpy(data + 48, &desc, sizeof(desc));
            EXPECT_EQ(ask(VYRA_QUERY_PERF_CONFIG_DATA_FOR_ID, 120, data), 120);
            EXPECT_EQ(mux[0].reg, 0x9888u);
            EXPECT_EQ(mux[0].value, 0x11u);
            EXPECT_EQ(mux[1].value, 0x12u);
            EXPECT_EQ(boolean[0].reg, 0x2710u);
            EXPECT_EQ(boolean[0].value, 0xabcu);

            // By uuid, and ids that name nothing: one never added, and one
            // whose low 32 bits would name configuration 3.
            std::memset(data, 0, 120);
            std::memcpy(data, uuid_b, 36);
            EXPECT_EQ(ask(VYRA_QUERY_PERF_CONFIG_DATA_FOR_UUID, 120, data), 120);
            std::memcpy(&desc, data + 48, sizeof(desc));
            EXPECT_EQ(desc.n_mux_regs, 1u);
            for (u64 id : {u64{77}, (u64{1} << 32) | 3}) {
                // Cleared for each id, so nothing from the previous answer can take part in this
                // one.
                std::memset(data, 0, 120);
                std::memcpy(data, &id, 8);
                EXPECT_EQ(ask(VYRA_QUERY_PERF_CONFIG_DATA_FOR_ID, 120, data), -ENOENT) << id;
            }

            // A removed configuration leaves the list.
            EXPECT_EQ(remove_config(machine(), drm, 2), 0);
            // The buffer is still offered at its old 72 bytes, but the answer is the 64 that two
            // ids take.
            EXPECT_EQ(ask(VYRA_QUERY_PERF_CONFIG_LIST, 48 + 8 * 3, list), 48 + 8 * 2);
            std::memcpy(&ids[0], list, 8);
            std::memcpy(&ids[1], list + 48, 16);
            EXPECT_EQ(ids[0], 2u);
            EXPECT_EQ(ids[1], 1u);
            // Ids are not renumbered: after the removal of 2 the list holds 1 and 3.
            EXPECT_EQ(ids[2], 3u);
        });
    });
}

}  // namespace oa_file

namespace oa_file {

// On this unit the filter is an address: the context image's position goes into the control
// register itself, and the same number serves as the context id in the driver's message.
TEST_F(OaStreamHsw, AFilteredStreamNamesItsContextImageToTheUnit)
{
    run_stream([&](vyra_device* dev, sim::gpu::intel_gpu* gpu, program& prog) {
        s32 fd = -1;
        prog.exec([&] {
            // A failed assertion leaves just this inner body. fd is then still -1, and the check
            // after it ends the test.
            ASSERT_EQ(add_config(machine(), &dev->drm, uuid_a, {{0x9888, 0x11}}, {}), 2);
            auto* rec = user_record(machine(), vyra_gem_context_create_ext_args{0, 0, 0});
            ASSERT_EQ(request(&dev->drm, code_ctx_create, rec), 0);
            fd = open_stream(machine(), &dev->drm,
                             {{VYRA_PERF_PROP_CTX_HANDLE, rec->ctx_id},
                              {VYRA_PERF_PROP_SAMPLE_OA, 1},
                              {VYRA_PERF_PROP_OA_METRICS_SET, 2},
                              {VYRA_PERF_PROP_OA_FORMAT, 5},
                              {VYRA_PERF_PROP_OA_EXPONENT, 3}},
                             0);
        });
        ASSERT_GE(fd, 0) << board();
        ASSERT_NE(dev->perf.active_stream, nullptr);
        intel_context* ce = dev->perf.active_stream->pinned_ce;
        ASSERT_NE(ce, nullptr);
        // The image lies on a page boundary, so its low 12 bits are free for the control flags.
        // These come to 0xf7 here: 0xc0 for exponent 3, 0x20, 0x14 for the format, 2 and 1.
        const u32 image = static_cast<u32>(vyra_vma_offset(ce->state));
        EXPECT_EQ(image % 4096, 0u);
        // The image's address, the timer, format 5 (code 5), per-context
        // counting and the enable.
        EXPECT_EQ(gpu->regs().get(hsw_control), image | (3u << 6) | 0x20 | (5u << 2) | 2 | 1);
        char line[64];
        // The address is known only at run time, so the expected message is built from it.
        std::snprintf(line, sizeof(line), "filtering on ctx_id=0x%x ctx_id_mask=0x0", image);
        EXPECT_TRUE(board_has(line)) << board();
        prog.exec([&] { test_fd_close(fd); });
        EXPECT_EQ(gpu->regs().get(hsw_control), 0u);
        EXPECT_EQ(ce->lrc.tag, 0u);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

}  // namespace oa_file

namespace oa_file {

class OaStreamGen12 : public OaStreamTest {
protected:
    const char* machine_name() override { return "laptop-tgl"; }
};

// This unit has registers of its own. As in the tests above, the buffer register holds the address
// together with the flags 0x39.
constexpr u32 gen12_control = 0xdaf4, gen12_status = 0xdafc, gen12_head = 0xdb00, gen12_buffer = 0xdb08;
constexpr u32 gen12_tlb_invalidate = 0xceec;

TEST_F(OaStreamGen12, TheGlobalUnitsReportsReachTheProgram)
{
    // Format 10 (hardware code 5, 256-byte reports), exponent 8: a report
    // every 512 ticks of the 19.2 MHz timestamp.
    constexpr u32 R = 256, period_ticks = 512;
    run_stream([&](vyra_device* dev, sim::gpu::intel_gpu* gpu, program& prog) {
        sim::gpu::regfile& regs = gpu->regs();
        write_log log;
        // Watched before the open, so an invalidation at any point before the disable would show
        // up in the log as well.
        log.watch(gpu, {gen12_tlb_invalidate});
        s32 fd = -1;
        prog.exec([&] {
            ASSERT_EQ(add_config(machine(), &dev->drm, uuid_a, {{0x9888, 0x11}}, {{0xd900, 0xabc}}), 2);
            fd = open_stream(machine(), &dev->drm,
                             {{VYRA_PERF_PROP_SAMPLE_OA, 1},
                              {VYRA_PERF_PROP_OA_METRICS_SET, 2},
                              {VYRA_PERF_PROP_OA_FORMAT, 10},
                              {VYRA_PERF_PROP_OA_EXPONENT, 8},
                              {VYRA_PERF_PROP_POLL_OA_PERIOD, 100000}},
                             VYRA_PERF_FLAG_FD_NONBLOCK);
        });
        ASSERT_GE(fd, 0) << board();
        stream_file s{test_fd_file(fd)};
        // Unlike on Haswell, neither the exponent nor a timer bit is in this register: just the
        // format code and the enable, 0x15.
        EXPECT_EQ(regs.get(gen12_control), (5u << 2) | 1);
        const u32 G = regs.get(gen12_buffer) & ~0x3fu;
        EXPECT_EQ(G % buffer_alignment, 0u);
        EXPECT_EQ(regs.get(gen12_buffer), G | 0x39);
        EXPECT_EQ(regs.get(gen12_head), G);

        std::vector<record> recs, lost;
        prog.exec([&] {
            msleep(1);
            // 512 ticks of 19.2 MHz are about 26.7 us, so a millisecond brings some 37 reports. At
            // 264 bytes a record they take about 10 KB of the 32 KB.
            u8* buf = user_buffer(machine(), 32768);
            s64 n = s.read(buf, 32768);
            if (n > 0)
                recs = records_of(buf, static_cast<usize>(n));
            // Bit 0 is a lost report and bit 2 a counter overflow. Only the first produces a
            // record; both have to be cleared by the read.
            regs.set_bits(gen12_status, 1 | 4, true);
            msleep(1);
            n = s.read(buf, 32768);
            if (n > 0)
                lost = records_of(buf, static_cast<usize>(n));
        });
        EXPECT_GE(recs.size(), 10u);
        // A tick lasts about 52.08 ns, not a whole number of nanoseconds, so a step may be 511,
        // 512 or 513.
        EXPECT_EQ(check_timer_samples(recs, R, period_ticks, 0, 1), "");
        ASSERT_GE(lost.size(), 2u);
        EXPECT_EQ(lost[0].type, record_report_lost);
        EXPECT_EQ(check_timer_samples({lost.begin() + 1, lost.end()}, R, period_ticks, 0, 1), "");
        // The first sample after the lost-report record must follow the last one of the earlier
        // read by a single period.
        EXPECT_NEAR(lost[1].report[1] - recs.back().report[1], period_ticks, 1) << "none skipped";
        EXPECT_EQ(regs.get(gen12_status), 0u) << "lost and counter overflow cleared, nothing acknowledged";
        // The lost-report record is in the list but took no slot in the ring, hence the one
        // subtracted.
        EXPECT_EQ(regs.get(gen12_head), G + static_cast<u32>(recs.size() + lost.size() - 1) * R);

        long disabled = 1;
        prog.exec([&] { disabled = s.ioctl(cmd_disable); });
        EXPECT_EQ(disabled, 0);
        EXPECT_EQ(regs.get(gen12_control), 0u);
        // A single write of 1, made by the disable; taking it empties the log for the check after
        // the close.
        EXPECT_EQ(log.take(gen12_tlb_invalidate), std::vector<u32>{1}) << "the OA TLB invalidated after the stop";
        prog.exec([&] { test_fd_close(fd); });
        EXPECT_EQ(dev->perf.active_stream, nullptr);
        EXPECT_TRUE(log.take(gen12_tlb_invalidate).empty()) << "a disabled stream is not stopped again";
        EXPECT_FALSE(board_has("WARNING")) << board();
        EXPECT_FALSE(board_has("timed out")) << board();
    });
}

}  // namespace oa_file

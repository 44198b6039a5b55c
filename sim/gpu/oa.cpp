/*
 * Simulates a periodic timer that writes performance reports into a ring in GPU memory. Register
 * writes reach rearm(), which starts or stops the timer; a scheduled event and reads of status,
 * head or tail reach catch_up(), which writes whatever has fallen due. A report may thus be
 * written late, yet its timestamp is its due time. Ring state lives in the registers, timer state
 * in next_ns_ and armed_.
 */
#include "oa.h"

#include "gt.h"
#include "regfile.h"

#include "host/machine.h"

#include <algorithm>

namespace sim::gpu {

namespace {

// Report bytes by the format code of the control register (0: no format).
constexpr u8 hsw_report_bytes[8] = {64, 128, 128, 0, 64, 255, 128, 64};
constexpr u8 gen8_report_bytes[8] = {64, 0, 128, 0, 0, 255, 0, 64};

constexpr u32 enable = 1u << 0;
constexpr u32 format_shift = 2, format_mask = 7;
constexpr u32 size_shift = 3, size_mask = 7;   // 128 KiB << code
constexpr u32 address_mask = 0xffffffc0;
constexpr u32 status_overflow = 1u << 1;
constexpr u32 reason_timer = 1u << 19;
constexpr u32 tlb_invalidate = 0xceec;

// 255 stands for 256, which a u8 table entry cannot hold.
u32 report_size(u8 code) { return code == 255 ? 256 : code; }

}  // namespace

struct oa_unit::layout {
    u8 gen_min, gen_max;
    u32 control, status, head, tail, buffer, upper;
    u32 size_reg;          // the register with the buffer's size code
    u32 timer;             // the register with the timer's exponent and enable
    u32 timer_shift, timer_enable;
    u32 debug;             // masked; 0: none
    u32 valid_ctx;         // the report's valid-context bit
    const u8* sizes;
};

// One row per generation range; Haswell's unit keeps tail, status and size
// in one register and its timer in the control register.
static const oa_unit::layout oa_layouts[] = {
    {7, 7, 0x2360, 0x2364, 0x2368, 0x2364, 0x23b0, 0, 0x2364, 0x2360, 6, 1u << 5, 0, 0, hsw_report_bytes},
    {8, 8, 0x2b00, 0x2b08, 0x2b0c, 0x2b10, 0x2b14, 0x23b4, 0x2b14, 0x2360, 2, 1u << 1, 0x2b04, 1u << 25,
     gen8_report_bytes},
    {9, 11, 0x2b00, 0x2b08, 0x2b0c, 0x2b10, 0x2b14, 0x23b4, 0x2b14, 0x2360, 2, 1u << 1, 0x2b04, 1u << 16,
     gen8_report_bytes},
    {12, 12, 0xdaf4, 0xdafc, 0xdb00, 0xdb04, 0xdb08, 0, 0xdb08, 0x2b28, 2, 1u << 1, 0xdaf8, 0, gen8_report_bytes},
};

static const oa_unit::layout* layout_of(const platform& p)
{
    // Haswell is matched by kind, so other version 7 platforms find no row and get null.
    if (p.kind == platform_kind::haswell)
        return &oa_layouts[0];
    for (const auto& l : oa_layouts)
        if (l.gen_min >= 8 && p.gen >= l.gen_min && p.gen <= l.gen_max)
            return &l;
    return nullptr;
}

bool oa_unit::present(const platform& p) { return layout_of(p) != nullptr; }

// Call present() first: the layout is dereferenced without a check.
oa_unit::oa_unit(gt_model& gt, regfile& regs) : gt_(gt), regs_(regs), l_(*layout_of(gt.hw())), gen_(gt.hw().gen)
{
    // Offset 0 means the layout lacks the register. Haswell's row repeats offsets (status and tail
    // are both 0x2364), so only the first use declares one.
    auto plain = [&](u32 r, const char* name) {
        if (r && !regs_.declared(r))
            regs_.add({.offset = r, .name = name});
    };
    plain(l_.control, "OACONTROL");
    plain(l_.status, "OASTATUS");
    plain(l_.head, "OAHEADPTR");
    plain(l_.tail, "OATAILPTR");
    plain(l_.buffer, "OABUFFER");
    plain(l_.upper, "OABUFFER_UPPER");
    plain(l_.timer, "OACTXCONTROL");
    if (l_.debug)
        regs_.add({.offset = l_.debug, .writable = 0xffff, .masked = true, .name = "OA_DEBUG"});
    if (gen_ >= 12)
        regs_.add({.offset = tlb_invalidate, .self_clear = 1, .self_clear_ns = gt.timing().flush_ns,
                   .name = "OA_TLB_INV"});
    for (u32 r : {l_.control, l_.timer, l_.buffer, l_.head})
        regs_.on_write(r, [this](u32, u32, u32) { rearm(); });
    for (u32 r : {l_.status, l_.tail, l_.head})
        regs_.on_read(r, [this](u32) { catch_up(); });
}

u32 oa_unit::report_bytes() const
{
    u32 code = regs_.get(l_.control) >> format_shift & format_mask;
    return report_size(l_.sizes[code]);
}

u64 oa_unit::buffer() const
{
    u64 a = regs_.get(l_.buffer) & address_mask;
    if (l_.upper)
        a |= static_cast<u64>(regs_.get(l_.upper)) << 32;
    return a;
}

// Code 0 gives 128 KiB, code 7 gives 16 MiB.
u32 oa_unit::buffer_bytes() const { return (128u << 10) << (regs_.get(l_.size_reg) >> size_shift & size_mask); }

u32 oa_unit::head() const { return regs_.get(l_.head) & address_mask; }

u32 oa_unit::tail() const { return regs_.get(l_.tail) & address_mask; }

// The low six bits must survive: on Haswell they hold the size code and the overflow bit.
void oa_unit::set_tail(u32 addr) { regs_.set(l_.tail, (regs_.get(l_.tail) & ~address_mask) | (addr & address_mask)); }

void oa_unit::set_status(u32 bits) { regs_.set_bits(l_.status, bits, true); }

bool oa_unit::status_blocks() const { return regs_.get(l_.status) & status_overflow; }

bool oa_unit::running() const
{
    u32 c = regs_.get(l_.control);
    // A format code without a report size counts as not running.
    return (c & enable) && report_bytes() && (regs_.get(l_.timer) & l_.timer_enable);
}

// The timer's period: 2 << exponent ticks of the CS timestamp.
u64 oa_unit::period_ns() const
{
    u32 exponent = regs_.get(l_.timer) >> l_.timer_shift & 0x1f;
    u64 ticks = 2ull << exponent;
    // At 12.5 MHz, exponent 5 means 64 ticks, or 5120 ns. The minimum of 1 keeps the loop in
    // catch_up() advancing.
    return std::max<u64>(1, ticks * 1'000'000'000ull / std::max<u64>(1, gt_.hw().timestamp_hz));
}

// After the driver changed the unit: the timer starts over from now.
void oa_unit::rearm()
{
    catch_up();
    bool on = running();
    // Only the step from stopped to running sets a new deadline. A write while running, such as
    // the driver moving the head, keeps the pending one; a changed exponent counts from the report
    // after it.
    if (on && !armed_)
        next_ns_ = gt_.now() + period_ns();
    armed_ = on;
    schedule();
}

// The timer's next report is written when it falls due.
void oa_unit::schedule()
{
    if (event_)
        gt_.mach().cancel_event(event_);
    event_ = 0;
    if (armed_)
        event_ = gt_.mach().schedule_at(next_ns_, [this] {
            // The event has fired, so its id is dropped before schedule() could cancel it.
            // catch_up() then moves next_ns_ past the present, which keeps the new event from
            // being due at once.
            event_ = 0;
            catch_up();
            schedule();
        });
}

std::vector<u32> oa_unit::make_report(u32 reason, u64 at_ns) const
{
    std::vector<u32> r(report_bytes() / 4);
    if (r.size() < 4)
        return r;
    u64 ticks = at_ns * gt_.hw().timestamp_hz / 1'000'000'000ull;
    cs_engine* rcs = gt_.engine(rcs0);
    u32 ctx = rcs ? rcs->running_context() : 0;
    // The bit needs a running context; rows with a zero valid_ctx never set it.
    r[0] = reason | (ctx && l_.valid_ctx ? l_.valid_ctx : 0);
    r[1] = static_cast<u32>(ticks);
    r[2] = ctx;
    r[3] = static_cast<u32>(at_ns);
    for (u32 i = 4; i < r.size(); i++)
        r[i] = static_cast<u32>(ticks * (i - 3));
    return r;
}

// Writes the timer's reports that fell due up to now.
void oa_unit::catch_up()
{
    if (!armed_)
        return;
    u64 now = gt_.now(), period = period_ns();
    u32 bytes = report_bytes();
    u64 base = buffer();
    u32 size = buffer_bytes();
    while (next_ns_ <= now && armed_) {
        u64 at = next_ns_;
        // The deadline moves on before any check, so dropped reports still use up their period and
        // the loop ends.
        next_ns_ += period;
        if (status_blocks())
            continue;
        u32 t = static_cast<u32>(tail() - base) % size;
        u32 h = static_cast<u32>(head() - base) % size;
        // Free space is one byte short of the gap, so equal head and tail mean empty. With 128
        // KiB, head 0, tail 130816 and 256-byte reports, 255 bytes are free and the report is
        // refused.
        if ((h + size - t - 1) % size < bytes) {
            set_status(status_overflow);
            continue;
        }
        std::vector<u32> rep = make_report(reason_timer, at);
        gt_.mem().write(gpu_space{}, base + t, rep.data(), 4ull * rep.size(), {});
        set_tail(static_cast<u32>(base + (t + bytes) % size));
        timer_reports_++;
    }
}

void oa_unit::report_at(const gpu_space& s, u64 addr, u32 report_id, const gpu_memory::fault_fn& fault)
{
    std::vector<u32> rep = make_report(0, gt_.now());
    // Without a valid format the report is 16 dwords, zero except for the id.
    if (rep.empty())
        rep.resize(16);
    rep[0] = report_id;
    gt_.mem().write(s, addr, rep.data(), 4ull * rep.size(), fault);
}

}  // namespace sim::gpu

// Host contract: interrupt lines, attached handlers and their delivery.
#include "support/sim_test.h"

#include "host/sched.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>

using namespace vmod;

namespace {

// State shared between a test body and probe_handler, which receives it as the data pointer given
// to AttachIntHandler. The two flags about conditions inside the handler accumulate:
// irqs_off_inside starts true and a single call with interrupts on clears it for good, while
// hit_inside_section starts false and a single bad hit sets it. With zero calls both keep their
// passing values, so a test has to check calls as well.
struct irq_probe {
    int calls = 0;
    bool irqs_off_inside = true;
    bool hit_inside_section = false;
    bool in_section = false;
    u32 slot = 0;
};

u32 HOSTCALL probe_handler(void* data)
{
    auto* p = static_cast<irq_probe*>(data);
    p->calls++;
    p->irqs_off_inside = p->irqs_off_inside && !cpu_irqs_enabled();
    p->hit_inside_section = p->hit_inside_section || p->in_section;
    // The distance from the table's start, divided by the record size, gives the index: a record
    // one size past host_slot_table is slot 1.
    p->slot = (GetCurrSlot() - host_slot_table) / host_slot_record_size;
    return 1;
}

}  // namespace

using Interrupts = SimTest;

TEST_F(Interrupts, AttachIntHandlerTakesLinesOneTo254)
{
    irq_probe p;
    run([&] {
        struct {
            u32 line;
            bool ok;
        } cases[] = {{0, false}, {1, true}, {11, true}, {254, true}, {255, false}, {1000, false}};
        for (auto c : cases)
            EXPECT_EQ(AttachIntHandler(c.line, probe_handler, &p) != 0, c.ok) << c.line;
        EXPECT_EQ(AttachIntHandler(12, nullptr, &p), 0u);
    });
}

TEST_F(Interrupts, NeverDeliveredInsideAnInterruptsOffSection)
{
    irq_probe p;
    run([&] {
        ASSERT_NE(AttachIntHandler(11, probe_handler, &p), 0u);
        // The device raises the line 1 ms from now, while the thread spins
        // for 5 ms with interrupts off.
        machine().schedule_in(1'000'000, [&] { machine().raise_irq(11); });
        u32 f = cpu_irq_save();
        p.in_section = true;
        u64 start = GetClockNs();
        // The spin lasts 5 ms and the event fires after 1 ms, so the line is already raised when
        // calls is checked below.
        while (GetClockNs() - start < 5'000'000)
            cpu_pause();
        EXPECT_EQ(p.calls, 0);
        // Has to be cleared before the flags are restored: the handler runs inside that call and
        // would otherwise record a hit in the section.
        p.in_section = false;
        cpu_flags_restore(f);  // delivered here, on this thread
        EXPECT_EQ(p.calls, 1);
        EXPECT_EQ(p.slot, (GetCurrSlot() - host_slot_table) / host_slot_record_size);
    });
    EXPECT_FALSE(p.hit_inside_section);
    EXPECT_TRUE(p.irqs_off_inside);
}

TEST_F(Interrupts, DeliveredOnTheIdleThreadWhenEveryoneSleeps)
{
    irq_probe p;
    run([&] {
        AttachIntHandler(11, probe_handler, &p);
        machine().schedule_in(15'000'000, [&] { machine().raise_irq(11); });
        Delay(5);
    });
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.slot, 1u) << "the host's idle thread";
    EXPECT_TRUE(p.irqs_off_inside);
}

TEST_F(Interrupts, EveryHandlerOfASharedLineRunsOncePerRaise)
{
    irq_probe a, b, other;
    run([&] {
        AttachIntHandler(5, probe_handler, &a);
        AttachIntHandler(5, probe_handler, &b);
        AttachIntHandler(6, probe_handler, &other);
        machine().raise_irq(5);
        machine().raise_irq(5);  // edge-latched: one delivery
        cpu_pause();
        machine().raise_irq(5);
        cpu_pause();
        machine().raise_irq(7);  // nobody attached: dropped
        cpu_pause();
    });
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(b.calls, 2);
    EXPECT_EQ(other.calls, 0);
    // Counted per delivery of the line, not per handler: three raises gave two deliveries, and two
    // handlers made four calls out of them.
    EXPECT_EQ(machine().irq_deliveries(5), 2u);
}

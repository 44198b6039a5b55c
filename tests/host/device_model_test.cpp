// Host contract: a device model plugged into the bus. Its registers answer
// through MapIoMem and the processor layer's accessors, it raises its
// interrupt line from events in virtual time, and its RAM-aliasing window
// shows the RAM page it currently points at.
#include "support/sim_test.h"

#include "host/memory.h"
#include "host/pci.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>

#include <array>
#include <cstring>
#include <memory>

namespace {

// The device number sits above the three function bits, so device 5, function 0 gives 5 << 3 = 40,
// matching the (0, 5, 0) the ticker passes to its base.
constexpr vmod::u32 ticker_devfn = 5 << 3;
constexpr vmod::u32 regs_phys = 0xf7000000;
constexpr vmod::u32 window_phys = 0xf6000000;
// Each bank is allocated with window_size / 4096 = 4 pages, so every offset inside BAR 1 has RAM
// behind it in either bank.
constexpr vmod::u32 window_size = 4 * 4096;
constexpr vmod::u8 ticker_irq = 10;
constexpr vmod::u32 io_flags = vmod::host_pg_kernel_rw | vmod::host_pg_cache_disable;

// Registers of BAR 0.
constexpr vmod::u32 reg_scratch = 0x00;
constexpr vmod::u32 reg_control = 0x04;  // bit 0: tick
constexpr vmod::u32 reg_period_us = 0x08;
constexpr vmod::u32 reg_ticks = 0x0c;
constexpr vmod::u32 reg_bank = 0x10;     // which RAM bank the window shows

// A timer device: it counts ticks of its period and raises its line on
// each, and shows one of two RAM banks through BAR 1.
class ticker : public sim::pci_function {
public:
    ticker() : pci_function(0, 5, 0)
    {
        set_ids(0xabcd, 0x7001);
        set_class(0x088000, 1);
        set_bar(0, {kind::mem32, 4096, false, regs_phys});
        set_bar(1, {kind::mem32, window_size, true, window_phys});
        set_interrupt(ticker_irq, 1);
        set_command(sim::pci_cmd_memory);
    }

    std::array<sim::u64, 2> banks{};

    void attached(sim::machine& m) override
    {
        pci_function::attached(m);
        // banks holds physical RAM addresses, not pointers, so the pages can only be allocated
        // once the machine is known.
        for (auto& b : banks) {
            b = m.mem().alloc_pages(window_size / 4096);
            // Zeroed because a test expects a word it never wrote in bank 1 to read as 0.
            std::memset(m.mem().ram(b), 0, window_size);
        }
    }

    // Registers are matched by exact offset and returned whole whatever the access size; an offset
    // between or past them reads as 0.
    sim::u64 mmio_read(int bar, sim::u64 offset, unsigned size) override
    {
        if (bar != 0)
            return pci_function::mmio_read(bar, offset, size);
        switch (offset) {
        case reg_scratch: return scratch_;
        case reg_control: return running_;
        case reg_period_us: return period_us_;
        case reg_ticks: return ticks_;
        case reg_bank: return bank_;
        default: return 0;
        }
    }

    void mmio_write(int bar, sim::u64 offset, unsigned, sim::u64 value) override
    {
        // Stores to the window are not handled here: bar_alias names the RAM behind BAR 1.
        // reg_ticks has no case below, so a write to the counter changes nothing.
        if (bar != 0)
            return;
        switch (offset) {
        case reg_scratch:
            scratch_ = static_cast<sim::u32>(value);
            break;
        case reg_control:
            // Only a change of bit 0 acts. Writing 1 to a running device must not arm again,
            // because event_ remembers a single event and a second chain could not be cancelled.
            if ((value & 1) && !running_) {
                running_ = true;
                arm();
            } else if (!(value & 1) && running_) {
                running_ = false;
                // The pending event has to go, since its callback would count another tick and
                // re-arm itself.
                machine_->cancel_event(event_);
            }
            break;
        case reg_period_us:
            // Takes effect at the next arm(); a tick already scheduled keeps its old time.
            period_us_ = static_cast<sim::u32>(value);
            break;
        case reg_bank:
            // Keeping only bit 0 makes bank_ a valid index into the two banks.
            bank_ = value & 1;
            // bank_ is already updated here, so a lookup through bar_alias from now on gives the
            // new bank. Without a BAR address there is no range to report.
            if (auto at = bar_address(1))
                machine_->mem().alias_changed(*at, bar_size(1));
            break;
        }
    }

    std::optional<sim::u64> bar_alias(int bar, sim::u64 offset) override
    {
        // BAR 0 has no RAM behind it; its accesses belong to mmio_read and mmio_write.
        if (bar != 1)
            return std::nullopt;
        return banks[bank_] + offset;
    }

private:
    using kind = bar_kind;

    // Schedules one tick, whose callback schedules the next, so one event is pending while the
    // device runs. The ull suffix makes the microsecond to nanosecond product 64-bit: 2000 becomes
    // 2,000,000, and large periods do not wrap.
    void arm()
    {
        event_ = machine_->schedule_in(period_us_ * 1000ull, [this] {
            // Counted before the line is raised, so the handler reads a count that includes its
            // own tick.
            ticks_++;
            machine_->raise_irq(config_read(sim::pci_reg::interrupt_line, 1));
            arm();
        });
    }

    sim::u32 scratch_ = 0;
    bool running_ = false;
    sim::u32 period_us_ = 1000;
    sim::u32 ticks_ = 0;
    sim::u32 bank_ = 0;
    // Handle of the pending tick, meaningful only while running_ is true.
    sim::u64 event_ = 0;
};

class DeviceModel : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config cfg;
        cfg.pci = {sim::make_host_bridge(0x5904), std::make_shared<ticker>()};
        return cfg;
    }

    // The cast relies on config() placing a ticker at this devfn.
    ticker& dev() { return static_cast<ticker&>(*machine().pci().find(0, ticker_devfn)); }
    // Reads the bank's RAM directly, without the window, so it shows where a store really landed.
    vmod::u32 bank_word(int bank, vmod::u32 offset)
    {
        vmod::u32 v;
        std::memcpy(&v, machine().mem().ram(dev().banks[bank] + offset), 4);
        return v;
    }
};

struct irq_seen {
    volatile vmod::u8* regs = nullptr;
    vmod::u32 calls = 0;
    vmod::u32 last_ticks = 0;
};

vmod::u32 HOSTCALL on_tick(void* data)
{
    auto* s = static_cast<irq_seen*>(data);
    s->calls++;
    s->last_ticks = cpu_mmio_read32(s->regs + reg_ticks);
    return 1;
}

}  // namespace

TEST_F(DeviceModel, RegistersAnswerThroughAMapping)
{
    run([&] {
        auto* regs = static_cast<volatile vmod::u8*>(MapIoMem(regs_phys, 4096, io_flags));
        ASSERT_NE(regs, nullptr);
        cpu_mmio_write32(regs + reg_scratch, 0xdeadbeef);
        EXPECT_EQ(cpu_mmio_read32(regs + reg_scratch), 0xdeadbeefu);
        EXPECT_EQ(cpu_mmio_read32(regs + reg_period_us), 1000u);
        // Past the BAR nothing answers.
        auto* beyond = static_cast<volatile vmod::u8*>(MapIoMem(regs_phys + 4096, 4096, io_flags));
        EXPECT_EQ(cpu_mmio_read32(beyond), 0xffffffffu);
    });
}

TEST_F(DeviceModel, PeriodicEventRaisesTheAttachedLine)
{
    irq_seen seen;
    vmod::u64 elapsed = 0;
    vmod::u32 ticks = 0, ticks_later = 0;
    run([&] {
        // The mapping is stored before the handler is attached, because on_tick reads the device
        // through seen.regs.
        seen.regs = static_cast<volatile vmod::u8*>(MapIoMem(regs_phys, 4096, io_flags));
        ASSERT_NE(AttachIntHandler(ticker_irq, on_tick, &seen), 0u);
        // Written before the start bit, since starting arms the first tick with the period held at
        // that moment.
        cpu_mmio_write32(seen.regs + reg_period_us, 2000);
        vmod::u64 t0 = GetClockNs();
        cpu_mmio_write32(seen.regs + reg_control, 1);
        Delay(10);
        cpu_mmio_write32(seen.regs + reg_control, 0);
        elapsed = GetClockNs() - t0;
        ticks = cpu_mmio_read32(seen.regs + reg_ticks);
        Delay(5);
        ticks_later = cpu_mmio_read32(seen.regs + reg_ticks);
    });
    // Virtual time makes this exact: 100 ms elapsed at 2,000,000 ns a tick gives 50.
    EXPECT_EQ(ticks, elapsed / 2'000'000);
    // Keeps the check above from passing with no ticks in no time; 49 ticks need at least 98 ms.
    EXPECT_GE(ticks, 49u);
    EXPECT_EQ(ticks_later, ticks);  // stopped
    EXPECT_EQ(seen.calls, ticks);   // one delivery per raise
    EXPECT_EQ(seen.last_ticks, ticks);
    EXPECT_EQ(machine().irq_deliveries(ticker_irq), ticks);
}

TEST_F(DeviceModel, WindowStoresLandInTheAliasedRamAndFollowTheAlias)
{
    run([&] {
        auto* regs = static_cast<volatile vmod::u8*>(MapIoMem(regs_phys, 4096, io_flags));
        auto* win = static_cast<volatile vmod::u32*>(MapIoMem(window_phys, window_size, vmod::host_pg_kernel_rw));
        ASSERT_NE(win, nullptr);

        win[0] = 0x11111111;                        // a plain store
        // The index counts 32-bit words: 1025 is byte 4100, which is 4096 + 4 in the bank.
        cpu_mmio_write32(&win[1024 + 1], 0x22222222);  // second page, through the accessor
        EXPECT_EQ(bank_word(0, 0), 0x11111111u);
        EXPECT_EQ(bank_word(0, 4096 + 4), 0x22222222u);

        // The existing mapping must follow the switch without being mapped again.
        cpu_mmio_write32(regs + reg_bank, 1);
        win[0] = 0x33333333;
        EXPECT_EQ(bank_word(1, 0), 0x33333333u);
        EXPECT_EQ(bank_word(0, 0), 0x11111111u);
        EXPECT_EQ(win[1024 + 1], 0u);
        EXPECT_EQ(cpu_mmio_read32(&win[0]), 0x33333333u);
        // A physical lookup inside the window resolves to the same host memory as the bank's own
        // address.
        EXPECT_EQ(machine().mem().phys_ptr(window_phys + 8), machine().mem().ram(dev().banks[1] + 8));

        cpu_mmio_write32(regs + reg_bank, 0);
        EXPECT_EQ(win[0], 0x11111111u);
        EXPECT_EQ(win[1024 + 1], 0x22222222u);
    });
}

TEST_F(DeviceModel, MappingsFollowDecodingAndMovesOfTheWindows)
{
    // BAR registers start at 0x10 and take four bytes each, so BAR 1 is moved by writing this base
    // to 0x14.
    const vmod::u32 moved = 0xf5000000;
    run([&] {
        PciWrite16(0, ticker_devfn, 0x04, 0);  // decoding off before anything is mapped
        // Both mappings are made while the device decodes nothing, and have to come alive when
        // decoding is switched on.
        auto* regs = static_cast<volatile vmod::u8*>(MapIoMem(regs_phys, 4096, io_flags));
        auto* win = static_cast<volatile vmod::u32*>(MapIoMem(window_phys, window_size, vmod::host_pg_kernel_rw));
        EXPECT_EQ(cpu_mmio_read32(regs + reg_period_us), 0xffffffffu);
        EXPECT_EQ(cpu_mmio_read32(win), 0xffffffffu);
        cpu_mmio_write32(win, 5);  // master abort: dropped
        EXPECT_EQ(bank_word(0, 0), 0u);

        PciWrite16(0, ticker_devfn, 0x04, sim::pci_cmd_memory);
        EXPECT_EQ(cpu_mmio_read32(regs + reg_period_us), 1000u);
        win[0] = 7;
        EXPECT_EQ(bank_word(0, 0), 7u);

        PciWrite16(0, ticker_devfn, 0x04, 0);
        EXPECT_EQ(cpu_mmio_read32(win), 0xffffffffu);
        PciWrite16(0, ticker_devfn, 0x04, sim::pci_cmd_memory);
        // The 7 stored earlier is still there: switching decoding off hides the RAM but does not
        // change it.
        EXPECT_EQ(cpu_mmio_read32(win), 7u);

        // Moving the window leaves the old mapping with nothing behind it.
        PciWrite32(0, ticker_devfn, 0x14, moved);
        EXPECT_EQ(cpu_mmio_read32(win), 0xffffffffu);
        // The new address shows the same bank, so the 7 is found again there.
        auto* win2 = static_cast<volatile vmod::u32*>(MapIoMem(moved, window_size, vmod::host_pg_kernel_rw));
        EXPECT_EQ(win2[0], 7u);
    });
}

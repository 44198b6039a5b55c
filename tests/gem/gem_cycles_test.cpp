// Many objects through their whole life: made, pinned, mapped, written and
// freed, with nothing left behind once the frees have drained.
#include "gem_support.h"

#include "host/memory.h"

using namespace vmod;
using namespace gem_test;

// A small machine, whose page records the test backs before it counts.
class GemCycles : public GemTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c = GemTest::config();
        c.ram_mb = 32;
        return c;
    }
};

TEST_F(GemCycles, AHundredThousandCreatePinMapFreeCyclesLeaveNothingBehind)
{
    constexpr u32 warm_up = 2000;
    constexpr u32 cycles = 100000;
    run_gem([this](gem_device& g) {
        store_log& log = g.new_log();
        // Pages come round through the store's own pool: giving each back
        // to the host costs more than the rest of a cycle.
        std::vector<page*> pool;
        log.pool = &pool;
        auto drain = [&] {
            g.drain();
            for (page* pg : pool)
                pages_put_order(pg, 0);
            pool.clear();
        };
        u32 failures = 0;
        // Mostly single pages, mapped at their own address; every eighth
        // object has two or three pages and a mapping of its own, of
        // either type.
        auto cycle = [&](u32 i) {
            bool big = i % 8 == 0;
            u32 pages = big ? i % 3 + 1 : 1;
            u32 type = big && i % 16 ? MAP_WC : MAP_WB;
            drm_vyra_gem_object* obj = g.object(pages * PAGE_SIZE, &real_store, &log);
            if (!obj || vyra_gem_object_lock_and_pin_pages(obj)) {
                failures++;
                return;
            }
            void* map = vyra_gem_object_lock_and_map(obj, type);
            if (IS_ERR(map)) {
                failures++;
            } else {
                static_cast<u8*>(map)[obj->base.size - 1] = static_cast<u8>(i);
                vyra_gem_object_flush_mapping(obj, 0, obj->base.size);
                vyra_gem_object_unpin_map(obj);
            }
            vyra_gem_object_unpin_pages(obj);
            vyra_gem_object_put(obj);
            // Let the free work and the RCU callbacks keep up.
            if (i % 500 == 499)
                Delay(1);
        };

        // The page records of a frame are backed when first looked up: all
        // of them before the count.
        for (u32 pfn = 0; pfn < machine().mem().ram_bytes() >> PAGE_SHIFT; pfn++)
            zuv_pfn_to_page(pfn);
        for (u32 i = 0; i < warm_up; i++)
            cycle(i);
        drain();
        u32 baseline = machine().mem().free_pages();
        size_t baseline_ranges = machine().mem().kernel_space_ranges();

        for (u32 i = 0; i < cycles; i++)
            cycle(i);
        drain();
        EXPECT_EQ(failures, 0u);
        EXPECT_EQ(log.gets, static_cast<int>(warm_up + cycles));
        EXPECT_EQ(log.puts, log.gets);
        EXPECT_EQ(atomic_read(&g.dev->mm.free_count), 0);
        EXPECT_EQ(g.dev->mm.shrink_count, 0u);
        EXPECT_EQ(machine().mem().free_pages(), baseline) << "pages and objects all went back";
        EXPECT_EQ(machine().mem().kernel_space_ranges(), baseline_ranges) << "so did the mappings' kernel space";
    });
}

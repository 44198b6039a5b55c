// Ids of one map taken out by several threads at once: the exchange that
// takes an id's pointer runs outside the owner's section, beside
// allocations and removals made inside it. The stress mode runs it with a
// possible preemption at every function entry of the library.
#include "lib/radix_support.h"
#include "support/host_threads.h"

#include <vantu/cpu.h>
#include <vantu/idr.h>

#include <map>
#include <random>
#include <set>
#include <vector>

using namespace vmod;

using IdrRace = RadixSim;

TEST_F(IdrRace, EveryPointerIsTakenOnceWhileOthersAllocateAndRemove)
{
    run_tree([&] {
        constexpr int threads = 3;
        constexpr int rounds = 300;
        idr_map map = idr_map_initial(1);
        // What the map holds, as far as the threads know: items go in before
        // their id is made, so that a thread taking the id first finds it.
        std::set<void*> live;
        std::map<void*, u32> id_of;
        std::vector<u32> published;
        std::map<void*, int> takes;
        u32 next_item = 0;
        int done = 0;
        std::string failure;

        for (int t = 0; t < threads; t++) {
            spawn(machine(), "taker", [&, t] {
                std::mt19937 rng(77 + t);
                for (int round = 0; round < rounds; round++) {
                    void* item = tree_item(next_item++);
                    live.insert(item);
                    int id;
                    {
                        (void)idr_preload_nodes(ALLOC_KERNEL);
                        cpu_irq_off_guard section;
                        id = idr_alloc_in_range(&map, item, 1, 0, ALLOC_ATOMIC);
                    }
                    if (id < 0) {
                        failure = "allocation failed";
                        live.erase(item);
                        break;
                    }
                    id_of[item] = static_cast<u32>(id);
                    published.push_back(static_cast<u32>(id));

                    // Another thread's id as often as one's own; it may be
                    // gone, or made again for a newer item.
                    u32 target = published[rng() % published.size()];
                    idr_position pos;
                    void* got = idr_take_entry(&map, target, &pos);
                    if (!got)
                        continue;
                    if (!live.count(got) || id_of[got] != target)
                        failure = "a pointer that the id did not hold";
                    live.erase(got);
                    takes[got]++;
                    Delay(rng() % 2);  // others run while the id stays reserved
                    {
                        cpu_irq_off_guard section;
                        idr_remove_at(&map, &pos);
                    }
                }
                done++;
            });
        }
        while (done < threads)
            Delay(1);
        EXPECT_EQ(failure, "");
        EXPECT_EQ(check_tree_shape(&map.root, tree_kind::id_map), "");

        // What is left is taken now, each item once more at its id.
        for (void* item : std::vector<void*>(live.begin(), live.end())) {
            idr_position pos;
            ASSERT_EQ(idr_take_entry(&map, id_of[item], &pos), item);
            idr_remove_at(&map, &pos);
            takes[item]++;
        }
        EXPECT_EQ(takes.size(), static_cast<size_t>(threads * rounds));
        for (auto& [item, count] : takes)
            ASSERT_EQ(count, 1) << "an item taken twice";
        EXPECT_EQ(map.root.head, nullptr);
        (void)radix_tree_drain_preload(0);  // what the threads preloaded
        EXPECT_EQ(nodes_out_settled(), 0u);
    });
}

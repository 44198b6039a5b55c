// The sync map: the latest seqno per fence context.
#include "support/sim_test.h"

#include "drivers/gpu/drm/vyra/vyra_syncmap.h"

#include <vantu/errno.h>
#include <vantu/runtime.h>

#include <map>
#include <random>

using namespace vmod;

namespace {

class SyncMap : public SimTest {
protected:
    // A failed ASSERT returns from the inner lambda, so the body never runs without an initialised
    // runtime.
    void run_started(std::function<void()> body)
    {
        run([&] {
            ASSERT_EQ(zuv_runtime_init(nullptr), 0);
            body();
        });
    }
};

// The map handle may rest on a node below the top, so the root is found by climbing the parent
// links. An empty map gives null.
vyra_syncmap_node* syncmap_root(vyra_syncmap map)
{
    while (map && map->parent)
        map = map->parent;
    return map;
}

}  // namespace

TEST_F(SyncMap, JoinsNeighboursAndAnswersOnlyStoredContexts)
{
    run_started([] {
        vyra_syncmap map;
        vyra_syncmap_clear(&map);
        EXPECT_FALSE(vyra_syncmap_has_passed(&map, 0x10, 0));
        ASSERT_EQ(vyra_syncmap_store(&map, 0x10, 5), 0);
        ASSERT_EQ(vyra_syncmap_store(&map, 0x20, 7), 0);
        // Two leaves under a join of height 4.
        vyra_syncmap_node* root = syncmap_root(map);
        ASSERT_NE(root, nullptr);
        // A leaf covers 16 contexts, so the join picks its child by the next four bits: 0x10 >> 4
        // is 1 and 0x20 >> 4 is 2, the two bits set below. Context 0x30 would be bit 3, which is
        // clear.
        EXPECT_EQ(root->height, 4u);
        EXPECT_EQ(root->bitmap, (1u << 1) | (1u << 2));
        EXPECT_FALSE(vyra_syncmap_has_passed(&map, 0x30, 0));
        EXPECT_TRUE(vyra_syncmap_has_passed(&map, 0x10, 5));
        EXPECT_FALSE(vyra_syncmap_has_passed(&map, 0x10, 6));
        EXPECT_TRUE(vyra_syncmap_has_passed(&map, 0x20, 7));
        EXPECT_FALSE(vyra_syncmap_has_passed(&map, 0x11, 0)) << "a neighbour in the same leaf was never stored";
        vyra_syncmap_release(&map);
        EXPECT_EQ(map, nullptr);
    });
}

TEST_F(SyncMap, SeqnosCompareAcrossTheWrap)
{
    run_started([] {
        struct wrap_case {
            u32 stored, asked;
            bool passed;
        };
        // The results follow the sign of stored - asked in 32 bits: 0xfffffff0 - 0x10 is -32, not
        // passed; 0x10 - 0xfffffff0 is +32, passed.
        const wrap_case cases[] = {
            {0xfffffff0, 0x10, false},
            {0x10, 0xfffffff0, true},
            {0x7fffffff, 0, true},
            {0x80000001, 0, false},
            {5, 5, true},
        };
        for (const auto& c : cases) {
            vyra_syncmap map = nullptr;
            ASSERT_EQ(vyra_syncmap_store(&map, 42, c.stored), 0);
            EXPECT_EQ(vyra_syncmap_has_passed(&map, 42, c.asked), c.passed) << c.stored << " " << c.asked;
            vyra_syncmap_release(&map);
        }
    });
}

TEST_F(SyncMap, RandomContextsAgreeWithAPlainMap)
{
    run_started([] {
        // A fixed seed, so a failing sequence repeats on the next run.
        std::mt19937_64 rng(7);
        std::map<u64, u32> truth;
        vyra_syncmap map = nullptr;
        for (int i = 0; i < 4000; i++) {
            // Clustered and far-apart ids, including the top of the range.
            u64 id = (i % 3 == 0) ? rng() : (i % 3 == 1) ? (rng() & 0xfff) : ~0ull - (rng() & 0xff);
            u32 seqno = static_cast<u32>(rng());
            ASSERT_EQ(vyra_syncmap_store(&map, id, seqno), 0);
            // The clustered ids repeat (about 1333 draws from the top 256 alone), and both maps
            // must keep the seqno stored last, even where it is the earlier one.
            truth[id] = seqno;
        }
        for (const auto& [id, seqno] : truth) {
            ASSERT_TRUE(vyra_syncmap_has_passed(&map, id, seqno)) << std::hex << id;
            // For seqno 0xffffffff the sum wraps to 0, which still counts as later, so the check
            // holds for every stored value.
            ASSERT_FALSE(vyra_syncmap_has_passed(&map, id, seqno + 1)) << std::hex << id;
        }
        for (int i = 0; i < 1000; i++) {
            u64 id = rng();
            // A random id could by chance be a stored one, about which this check says nothing.
            if (!truth.count(id))
                EXPECT_FALSE(vyra_syncmap_has_passed(&map, id, 0));
        }
        vyra_syncmap_release(&map);
    });
}

// The range allocator: every placement mode with alignment and ranges, best
// fit's tie-break, fixed reservations, release and merging, overlap lookup,
// the eviction scan with its colour victims, moving a node, the report and
// the teardown check.
#include "drm/mm_support.h"

#include <vantu/errno.h>

#include <vector>

using namespace vmod;

namespace {

// The highest 64-bit number. It serves as a range end that cuts nothing off, as the last number of
// an overlap query that reaches the top, and as the hit_start the scan test expects when no room
// was found.
constexpr u64 U = whole_range_end;

// [0, 0x10000) with A [1000, 2000), B [4000, 5000), C [5800, 8000) and
// D [c000, d000), reserved in that order. Holes: 1000 at 0, 2000 at 2000,
// 800 at 5000, 4000 at 8000, 3000 at d000; newest first: D's, C's, B's,
// A's, the head's.
void four_nodes(drm_mm_allocator* mm, node_pool& pool)
{
    // The order of the reservations matters as much as their places: each one splits a hole and so
    // makes new ones. D goes last, so the 0x3000 hole at d000 is the newest, and the cases for the
    // recent mode rest on that. Reordering these calls keeps the layout but changes those results.
    drm_mm_setup(mm, 0, 0x10000);
    pool.at(mm, 0x1000, 0x1000);
    pool.at(mm, 0x4000, 0x1000);
    pool.at(mm, 0x5800, 0x2800);
    pool.at(mm, 0xc000, 0x1000);
}

// An allocator over [0, range) with count nodes of 0x1000 side by side
// from first.
std::vector<drm_mm_block*> adjacent_nodes(drm_mm_allocator* mm, node_pool& pool, u64 range, u64 first, int count)
{
    // Node i covers 0x1000 from first + 0x1000 * i, so callers can turn a letter into an index
    // with letter - 'A'. No hole lies between the nodes. With range 0x4000, first 0 and count 4
    // the allocator is completely full, which is how the scan test starts.
    drm_mm_setup(mm, 0, range);
    std::vector<drm_mm_block*> nodes;
    for (int i = 0; i < count; i++)
        nodes.push_back(pool.at(mm, first + 0x1000 * i, 0x1000));
    return nodes;
}

// Narrows a hole by 0x1000 next to a neighbour of another colour, as guard
// pages between caching domains do.
void guard_colours(const drm_mm_block* hole_node, u32 colour, u64* start, u64* end)
{
    // The node before a hole carries that hole, so hole_node is the left neighbour. A neighbour
    // that isn't allocated asks for no guard. Example: colour 1 wants the hole 5000-11000 behind a
    // node of colour 0; start moves to 6000, so a reservation at 5000 is refused and one at 6000
    // succeeds.
    if (drm_mm_block_allocated(hole_node) && hole_node->colour != colour)
        *start += 0x1000;
    // The right neighbour is the next entry of the node list, because nothing but the hole lies
    // between them. Both sides are tested independently, so a hole between two nodes of other
    // colours loses 0x2000 in total.
    const drm_mm_block* next = container_of(hole_node->node_list.next, &drm_mm_block::node_list);
    if (drm_mm_block_allocated(next) && next->colour != colour)
        *end -= 0x1000;
}

}  // namespace

// Each case starts from the same four nodes and places one more. The expected start counts only
// when the result is 0; in the failing cases it is a filler. Two range ends are used: U leaves the
// allocator's own end as the limit, a smaller one cuts through or next to a hole.
TEST_F(RangeAllocator, PlacementByModeAlignmentAndRange)
{
    // Alignment worked through: best fit for 0x800 at 0x3000 first meets the hole 5000-5800, where
    // 5000 rounds up to 6000, past its end, so the 0x1000 hole at 0 is used. Low for 0x2000 rounds
    // 2000 to 3000, would end at 5000 beyond the hole's 4000, and goes on to 8000, which rounds to
    // 9000. High for 0x800 takes 10000 - 800 = f800 and rounds down to f000; a range start of f100
    // then rules it out.
    const struct {
        const char* what;
        u32 mode;
        u64 size, alignment, range_start, range_end;
        int result;
        u64 start;
    } cases[] = {
        {"best: the smallest hole that fits", DRM_MM_FIT_BEST, 0x800, 0, 0, U, 0, 0x5000},
        {"best: the next larger hole", DRM_MM_FIT_BEST, 0x900, 0, 0, U, 0, 0x0},
        {"best: a hole filled exactly", DRM_MM_FIT_BEST, 0x4000, 0, 0, U, 0, 0x8000},
        {"best: 0x3000 rounds by division, the smallest hole no longer fits", DRM_MM_FIT_BEST, 0x800, 0x3000, 0, U,
         0, 0x0},
        {"best: alignment 1 is none", DRM_MM_FIT_BEST, 0x800, 1, 0, U, 0, 0x5000},
        {"best: smaller holes outside the range are passed over", DRM_MM_FIT_BEST, 0x800, 0, 0x8000, U, 0, 0xd000},
        {"best: larger than the largest hole", DRM_MM_FIT_BEST, 0x4001, 0, 0, U, -ENOSPC, 0},
        {"an unknown mode is best fit", 7, 0x800, 0, 0, U, 0, 0x5000},
        {"low: the lowest hole that fits", DRM_MM_FIT_LOW, 0x1800, 0, 0, U, 0, 0x2000},
        {"low: from the range start inside a hole", DRM_MM_FIT_LOW, 0x100, 0, 0x5100, U, 0, 0x5100},
        {"low: a power of two rounds up", DRM_MM_FIT_LOW, 0x100, 0x1000, 0x2001, U, 0, 0x3000},
        {"low: 0x3000 rounds by division, a hole too short after rounding is passed", DRM_MM_FIT_LOW, 0x2000, 0x3000, 0,
         U, 0, 0x9000},
        {"low: a hole starting at the range end is not used", DRM_MM_FIT_LOW, 0x100, 0, 0x1000, 0x2000, -ENOSPC, 0},
        {"low: a range ending below its start", DRM_MM_FIT_LOW, 0x100, 0, 0x3000, 0x2000, -ENOSPC, 0},
        {"high: the top of the highest hole", DRM_MM_FIT_HIGH, 0x100, 0, 0, U, 0, 0xff00},
        {"high: the top of a range ending inside a hole", DRM_MM_FIT_HIGH, 0x100, 0, 0, 0xe000, 0, 0xdf00},
        {"high: a range ending inside a node uses the hole below", DRM_MM_FIT_HIGH, 0x100, 0, 0, 0xc800, 0, 0xbf00},
        {"high: rounded down to 0x3000", DRM_MM_FIT_HIGH, 0x800, 0x3000, 0, U, 0, 0xf000},
        {"high: rounded down below the range start", DRM_MM_FIT_HIGH, 0x800, 0x3000, 0xf100, U, -ENOSPC, 0},
        {"high: a hole ending at the range start is not used", DRM_MM_FIT_HIGH, 0x100, 0, 0xc000, 0xd000, -ENOSPC, 0},
        {"recent: the newest hole", DRM_MM_FIT_RECENT, 0x100, 0, 0, U, 0, 0xd000},
        {"recent: older holes when the newest is too small", DRM_MM_FIT_RECENT, 0x3800, 0, 0, U, 0, 0x8000},
        {"once: best tries the smallest fitting hole only", DRM_MM_FIT_BEST | DRM_MM_FIT_ONCE, 0x800, 0x3000, 0, U,
         -ENOSPC, 0},
        {"once: recent tries the newest hole only", DRM_MM_FIT_RECENT | DRM_MM_FIT_ONCE, 0x3800, 0, 0, U, -ENOSPC, 0},
        {"once: a first hole that fits", DRM_MM_FIT_RECENT | DRM_MM_FIT_ONCE, 0x100, 0, 0, U, 0, 0xd000},
        {"size 0", DRM_MM_FIT_BEST, 0, 0, 0, U, -ENOSPC, 0},
        {"a range shorter than the size", DRM_MM_FIT_LOW, 0x1000, 0, 0x2000, 0x2800, -ENOSPC, 0},
    };
    // The body is a lambda called by the fixture, so a failed ASSERT leaves just this case: the
    // nodes placed so far are still released and the next case runs.
    for_each_case(cases, [&](const auto& c, drm_mm_allocator& mm, node_pool& pool) {
        four_nodes(&mm, pool);
        std::string before = mm_layout(&mm);
        drm_mm_block* node = pool.fresh();
        // The record is filled with a pattern instead of zeroes, so a stray write by a failed
        // placement shows up in the comparison with the copy. The successful cases run on the same
        // filled record, so placement must also cope with one that wasn't zeroed.
        std::memset(node, 0xa5, sizeof(*node));
        drm_mm_block untouched = *node;

        // Colour 9 differs from the 0 of the four nodes. No colour hook is set, so it has no
        // influence on the place and is merely expected back in the record.
        ASSERT_EQ(drm_mm_place_node_in_range(&mm, node, c.size, c.alignment, 9, c.range_start, c.range_end,
                                             c.mode),
                  c.result);
        if (c.result) {
            EXPECT_EQ(std::memcmp(node, &untouched, sizeof(*node)), 0) << "a failed placement wrote the node";
            EXPECT_EQ(mm_layout(&mm), before);
            return;
        }
        // From here the placement succeeded. The fields show what was written to the record; the
        // index check then shows that the hole it came from was replaced consistently in the size
        // tree, the address tree and the hole stack.
        EXPECT_EQ(node->start, c.start) << std::hex << node->start;
        EXPECT_EQ(node->size, c.size);
        EXPECT_EQ(node->colour, 9u);
        EXPECT_EQ(node->allocator, &mm);
        EXPECT_TRUE(drm_mm_block_allocated(node));
        EXPECT_EQ(mm_index_problem(&mm), "");
    });
    // Looked at once after all the cases, so it covers the refused requests too: size 0, a range
    // that ends below its start and a request larger than any hole must fail without a warning.
    EXPECT_FALSE(board_has("WARNING")) << board();
}

// The boundary where a request equals the entire space: the hole vanishes instead of shrinking,
// and releasing the node must bring it back in full.
TEST_F(RangeAllocator, OneHoleCoversTheWholeRange)
{
    run([&] {
        drm_mm_allocator mm;
        node_pool pool;
        drm_mm_setup(&mm, 0, 0x10000);
        EXPECT_EQ(mm_layout(&mm), "0-10000 free");
        drm_mm_block* whole = pool.fresh();
        ASSERT_EQ(drm_mm_place_node_in_range(&mm, whole, 0x10000, 0, 0, 0, U, DRM_MM_FIT_BEST), 0);
        EXPECT_EQ(whole->start, 0u);
        // With no hole left, even a size of 1 fails. Both modes are asked because they start from
        // different indexes, the size tree for best and the hole stack for recent, and each has to
        // cope with being empty.
        EXPECT_EQ(drm_mm_place_node_in_range(&mm, pool.fresh(), 1, 0, 0, 0, U, DRM_MM_FIT_BEST), -ENOSPC);
        EXPECT_EQ(drm_mm_place_node_in_range(&mm, pool.fresh(), 1, 0, 0, 0, U, DRM_MM_FIT_RECENT), -ENOSPC);
        // The node is released by hand, as the layout has to be seen before teardown. Teardown
        // warns about nodes that are left, so this must come first.
        drm_mm_release_node(whole);
        EXPECT_EQ(mm_layout(&mm), "0-10000 free");
        EXPECT_FALSE(drm_mm_block_allocated(whole));
        drm_mm_teardown(&mm);
    });
}

// Of equal holes best fit takes the one made last; releasing a node remakes
// the hole before it, which then comes first.
TEST_F(RangeAllocator, BestFitPrefersTheNewestOfEqualHoles)
{
    // The setup leaves three holes of equal size, so size alone can't decide and the order in
    // which they were made does. Each placement of 0x1000 fills its hole exactly, leaving no
    // remainder to join the contest.
    run([&] {
        drm_mm_allocator mm;
        node_pool pool;
        drm_mm_setup(&mm, 0, 0x10000);
        // Holes of 0x1000 at 0 (made first), 2000 and 4000 (made last).
        pool.at(&mm, 0x1000, 0x1000);
        pool.at(&mm, 0x3000, 0x1000);
        // This node runs from 5000 to 10000, the very end of the range. Were it shorter, a fourth
        // hole would remain behind it and could take part in the choice.
        pool.at(&mm, 0x5000, 0xb000);
        drm_mm_block* placed[3];
        const u64 expected[] = {0x4000, 0x2000, 0x0};
        for (int i = 0; i < 3; i++) {
            placed[i] = pool.fresh();
            ASSERT_EQ(drm_mm_place_node_in_range(&mm, placed[i], 0x1000, 0, 0, 0, U, DRM_MM_FIT_BEST), 0);
            EXPECT_EQ(placed[i]->start, expected[i]) << i;
        }
        // The holes at 4000 and then 2000 come back, in that order.
        drm_mm_release_node(placed[0]);
        // Released second, so the hole at 2000 is now the newest although it was older than the
        // one at 4000 before. An order that depended on address or on the first creation would
        // answer 4000 below.
        drm_mm_release_node(placed[1]);
        drm_mm_block* again = pool.fresh();
        ASSERT_EQ(drm_mm_place_node_in_range(&mm, again, 0x1000, 0, 0, 0, U, DRM_MM_FIT_BEST), 0);
        EXPECT_EQ(again->start, 0x2000u);
        EXPECT_EQ(mm_index_problem(&mm), "");
        release_all(&mm);
    });
}

// A hole belongs to the node before it, so a released node hands its own space and the hole behind
// it to its predecessor. For BCA: B gives A the hole 2000-3000, C extends it to 2000-10000, and A
// passes everything to the head as 0-10000.
TEST_F(RangeAllocator, ReleaseMergesWithTheHoleBefore)
{
    // A [1000, 2000), B [2000, 3000), C [3000, 4000) in [0, 10000).
    const struct {
        // The string is both the name of the case and its program: its letters are released from
        // left to right. The layouts of the four cases that release all three must be equal,
        // whatever the order.
        const char* what;  // the order of release
        const char* layout;
    } cases[] = {
        {"B", "0-1000 free, 1000-2000 used, 2000-3000 free, 3000-4000 used, 4000-10000 free"},
        {"A", "0-2000 free, 2000-3000 used, 3000-4000 used, 4000-10000 free"},
        {"C", "0-1000 free, 1000-2000 used, 2000-3000 used, 3000-10000 free"},
        {"BA", "0-3000 free, 3000-4000 used, 4000-10000 free"},
        {"BC", "0-1000 free, 1000-2000 used, 2000-10000 free"},
        {"ABC", "0-10000 free"},
        {"CBA", "0-10000 free"},
        {"BCA", "0-10000 free"},
        {"CAB", "0-10000 free"},
    };
    for_each_case(cases, [&](const auto& c, drm_mm_allocator& mm, node_pool& pool) {
        // At the start A and B have no hole and C carries 4000-10000. Releasing B therefore has to
        // create a hole at A, while releasing C has to move an existing one.
        std::vector<drm_mm_block*> nodes = adjacent_nodes(&mm, pool, 0x10000, 0x1000, 3);
        for (const char* o = c.what; *o; o++) {
            // The indexes are checked after each step, not just at the end, because an entry left
            // stale by one release could be covered up by the next merge.
            drm_mm_release_node(nodes[*o - 'A']);
            EXPECT_EQ(mm_index_problem(&mm), "") << "after " << *o;
        }
        EXPECT_EQ(mm_layout(&mm), c.layout);
    });
}

// Here the caller picks the place and the allocator may only accept or refuse it. The cases cover
// the ways a request can meet a hole: inside, flush with either end, filling it, and crossing its
// border. A null layout stands for a refusal, after which the layout must be as before.
TEST_F(RangeAllocator, FixedReservations)
{
    // [1000, 11000) with N [4000, 5000) of colour 0.
    const struct {
        // The wrapping case adds up to fffffffffffff000 + 2000 = 1000 in 64 bits, an end below its
        // own start, so a test of the end alone against the limit of 11000 would let it pass.
        const char* what;
        u64 start, size;
        u32 colour;
        bool guard_hook;
        int result;
        const char* layout;
    } cases[] = {
        {"inside a hole: split in two", 0x2000, 0x800, 0, false, 0,
         "1000-2000 free, 2000-2800 used, 2800-4000 free, 4000-5000 used, 5000-11000 free"},
        {"at a hole's start", 0x5000, 0x1000, 0, false, 0, "1000-4000 free, 4000-5000 used, 5000-6000 used, 6000-11000 free"},
        {"at the range start", 0x1000, 0x800, 0, false, 0, "1000-1800 used, 1800-4000 free, 4000-5000 used, 5000-11000 free"},
        {"a whole hole", 0x1000, 0x3000, 0, false, 0, "1000-4000 used, 4000-5000 used, 5000-11000 free"},
        {"up to the range end", 0x10000, 0x1000, 0, false, 0,
         "1000-4000 free, 4000-5000 used, 5000-10000 free, 10000-11000 used"},
        {"straddling a node", 0x3800, 0x1000, 0, false, -ENOSPC, nullptr},
        {"over a node's end", 0x4800, 0x1000, 0, false, -ENOSPC, nullptr},
        {"a node's own range", 0x4000, 0x1000, 0, false, -ENOSPC, nullptr},
        {"below the range", 0x0, 0x800, 0, false, -ENOSPC, nullptr},
        {"across the range start", 0x800, 0x1000, 0, false, -ENOSPC, nullptr},
        {"across the range end", 0x10800, 0x1000, 0, false, -ENOSPC, nullptr},
        {"size 0", 0x2000, 0, 0, false, -ENOSPC, nullptr},
        {"wrapping past the top", 0xfffffffffffff000ull, 0x2000, 0, false, -ENOSPC, nullptr},
        {"the colour hook keeps a guard after a node of another colour", 0x5000, 0x1000, 1, true, -ENOSPC, nullptr},
        {"the colour hook: past the guard", 0x6000, 0x1000, 1, true, 0,
         "1000-4000 free, 4000-5000 used, 5000-6000 free, 6000-7000 used, 7000-11000 free"},
        {"the colour hook: the same colour needs no guard", 0x5000, 0x1000, 0, true, 0,
         "1000-4000 free, 4000-5000 used, 5000-6000 used, 6000-11000 free"},
    };
    for_each_case(cases, [&](const auto& c, drm_mm_allocator& mm, node_pool& pool) {
        // Setup takes a start and a size, not an end: 1000 with size 10000 ends at 11000. The
        // other tests that start at 0 don't show the difference. A start above 0 is also what
        // makes requests below the range possible.
        drm_mm_setup(&mm, 0x1000, 0x10000);
        pool.at(&mm, 0x4000, 0x1000);
        // Set after N is in place, so that the hook affects just the reservation under test. The
        // layout is recorded afterwards, as what a refusal must leave unchanged.
        if (c.guard_hook)
            mm.colour_adjust = guard_colours;
        std::string before = mm_layout(&mm);
        drm_mm_block* node = pool.fresh();
        node->start = c.start;
        node->size = c.size;
        node->colour = c.colour;
        ASSERT_EQ(drm_mm_reserve_fixed(&mm, node), c.result);
        EXPECT_EQ(mm_layout(&mm), c.layout ? c.layout : before);
        // A refused record must not look allocated, or a caller could release something that was
        // never entered in the indexes.
        EXPECT_EQ(drm_mm_block_allocated(node), c.result == 0);
        EXPECT_EQ(mm_index_problem(&mm), "");
    });
}

// Both bounds of a query are included, while a node's end is not: [1000, 2000) overlaps a query
// for 1fff but not one that starts at 2000. For 3800-8fff the node [3000, 3800) is just missed and
// the answer is 8000.
TEST_F(RangeAllocator, FirstOverlapFindsTheLowestOverlappingNode)
{
    constexpr u64 none = 1;  // the head node
    const struct {
        u64 start, last, found;
    } cases[] = {
        {0x0, 0xfff, none},       // ends just before the first node
        {0x0, 0x1000, 0x1000},    // its first number
        {0x1fff, 0x1fff, 0x1000}, // its last number
        {0x2000, 0x2fff, none},   // exactly a gap
        {0x2000, 0x3000, 0x3000},
        {0x1800, 0x9000, 0x1000}, // several overlap: the lowest start
        {0x3800, 0x8fff, 0x8000},
        {0x8fff, 0x9000, 0x8000},
        {0x9000, 0x9000, 0x9000}, // adjacent nodes
        {0xa000, U, none},        // above every node
        {0x0, U, 0x1000},
    };
    run([&] {
        drm_mm_allocator mm;
        node_pool pool;
        drm_mm_setup(&mm, 0, 0x100000);
        EXPECT_EQ(drm_mm_first_overlap(&mm, 0, U), &mm.head_node) << "empty";
        // The nodes are reserved out of address order, so the lowest start has to come from the
        // order of the index and not from the order of insertion.
        pool.at(&mm, 0x8000, 0x1000);
        pool.at(&mm, 0x1000, 0x1000);
        pool.at(&mm, 0x9000, 0x1000);
        pool.at(&mm, 0x3000, 0x800);
        for (const auto& c : cases) {
            drm_mm_block* found = drm_mm_first_overlap(&mm, c.start, c.last);
            // No match is reported as the head node, not as null, so the addresses are compared. A
            // caller has to test for the head before treating the result as an allocation.
            if (c.found == none)
                EXPECT_EQ(found, &mm.head_node) << std::hex << c.start << ".." << c.last;
            else
                EXPECT_EQ(found->start, c.found) << std::hex << c.start << ".." << c.last;
        }
        release_all(&mm);
    });
}

// Four nodes of 0x1000 fill [0, 4000). The scan takes nodes in the given
// order; each take answers whether room opened, each give-back (in the
// reverse order) whether the node must go. The place found is then freed
// and reserved.
TEST_F(RangeAllocator, ScanTakesAndGivesBackInReverse)
{
    // Worked through for ACB with size 2000: A opens 0-1000 and C opens 2000-3000, both too short;
    // B joins them to 0-3000. Best settles on 0-2000, so B and A must go and C may stay. High
    // settles on 1000-3000, so B and C go and A stays.
    const struct {
        const char* what;
        u32 mode;
        u64 size, alignment, range_start, range_end;
        const char* take;      // nodes in taking order
        const char* answers;   // 't'/'f' for each take
        const char* evict;     // the nodes give-back marks, in give-back order
        u64 hit_start;
    } cases[] = {
        {"best: room where two neighbours went", DRM_MM_FIT_BEST, 0x2000, 0, 0, U, "ACB", "fft", "BA", 0x0},
        {"high: the top of the opened hole", DRM_MM_FIT_HIGH, 0x2000, 0, 0, U, "ACB", "fft", "BC", 0x1000},
        {"alignment 0x3000", DRM_MM_FIT_BEST, 0x1000, 0x3000, 0, U, "BCD", "fft", "D", 0x3000},
        {"the range keeps the hit inside it", DRM_MM_FIT_LOW, 0x1000, 0, 0x2000, U, "AC", "ft", "C", 0x2000},
        {"the once flag is dropped, the mode kept", DRM_MM_FIT_HIGH | DRM_MM_FIT_ONCE, 0x800, 0, 0, U, "C", "t", "C", 0x2800},
        {"no room at all", DRM_MM_FIT_BEST, 0x5000, 0, 0, U, "ABCD", "ffff", "", U},
    };
    for_each_case(cases, [&](const auto& c, drm_mm_allocator& mm, node_pool& pool) {
        std::vector<drm_mm_block*> nodes = adjacent_nodes(&mm, pool, 0x4000, 0, 4);
        std::string before = mm_layout(&mm);

        drm_mm_scan_roster scan;
        // Size 0 is refused before any node is taken, so the same roster can be begun again with
        // the real size right below.
        EXPECT_EQ(drm_mm_scan_begin(&scan, &mm, 0, c.alignment, 0, c.range_start, c.range_end, c.mode), -EINVAL)
            << "a scan for nothing";
        ASSERT_EQ(drm_mm_scan_begin(&scan, &mm, c.size, c.alignment, 0, c.range_start, c.range_end, c.mode), 0);
        std::string answers;
        // Each node is taken whatever the earlier answers were, which records the complete string.
        // In all cases with a hit, it comes with the last take.
        for (const char* t = c.take; *t; t++)
            answers += drm_mm_scan_take(&scan, nodes[*t - 'A']) ? 't' : 'f';
        EXPECT_EQ(answers, c.answers);
        // The allocator counts the nodes that are out on a scan. The count must drop back to 0
        // below before the layout is compared and nodes are released.
        EXPECT_EQ(mm.scan_count, std::strlen(c.take));
        EXPECT_EQ(scan.hit_start, c.hit_start) << std::hex << scan.hit_start;

        std::string evict;
        // Walks the taking order backwards, and includes the nodes that turn out not to be needed.
        // The answer only marks a node: it is allocated again afterwards, and evicting it is left
        // to the caller.
        for (size_t i = std::strlen(c.take); i-- > 0;) {
            drm_mm_block* node = nodes[c.take[i] - 'A'];
            EXPECT_TRUE(drm_mm_block_scanned(node));
            if (drm_mm_scan_give_back(&scan, node))
                evict += c.take[i];
            EXPECT_FALSE(drm_mm_block_scanned(node));
        }
        EXPECT_EQ(evict, c.evict);
        EXPECT_EQ(mm.scan_count, 0u);
        EXPECT_EQ(mm_layout(&mm), before) << "giving back restores the layout";
        EXPECT_EQ(mm_index_problem(&mm), "");

        // U means no hit, so there is nothing to evict or reserve. Otherwise releasing the marked
        // nodes alone must be enough for a fixed reservation at hit_start; a node missing from the
        // marks would make it fail.
        if (c.hit_start != U) {
            for (char e : evict)
                drm_mm_release_node(nodes[e - 'A']);
            drm_mm_block* placed = pool.fresh();
            placed->start = scan.hit_start;
            placed->size = c.size;
            EXPECT_EQ(drm_mm_reserve_fixed(&mm, placed), 0);
        }
    });
}

// With a colour hook, a node given back because it lay outside the found
// place can still narrow the place once its neighbours are gone: it is
// the extra victim.
TEST_F(RangeAllocator, ScanColourVictims)
{
    // P, X, Y, Q fill [0, 10000) as [0, 1000), [1000, 2000), [2000, 3000)
    // and [3000, 10000); every colour is 1 except as given.
    const struct {
        // First case: with Y gone the hole 2000-3000 lies behind X of colour 7, so the guard uses
        // it up. With X gone too, 1000-3000 borders on colour 1 at both ends and high picks
        // 2000-3000. X lies outside and is kept, yet once back it needs a guard that cuts into the
        // place, so it is the victim. The second case mirrors this with low and Y.
        const char* what;
        u32 mode;
        u32 colour_x, colour_y;
        bool hook;
        const char* take;
        char evicted;
        char victim;  // 0: none
    } cases[] = {
        {"a different colour before the place", DRM_MM_FIT_HIGH, 7, 1, true, "YX", 'Y', 'X'},
        {"a different colour after the place", DRM_MM_FIT_LOW, 1, 7, true, "XY", 'X', 'Y'},
        {"the same colours", DRM_MM_FIT_HIGH, 1, 1, true, "X", 'X', 0},
        {"no hook", DRM_MM_FIT_HIGH, 7, 1, false, "YX", 'Y', 0},
    };
    for_each_case(cases, [&](const auto& c, drm_mm_allocator& mm, node_pool& pool) {
        drm_mm_setup(&mm, 0, 0x10000);
        pool.at(&mm, 0x0, 0x1000, 1);
        drm_mm_block* x = pool.at(&mm, 0x1000, 0x1000, c.colour_x);
        drm_mm_block* y = pool.at(&mm, 0x2000, 0x1000, c.colour_y);
        pool.at(&mm, 0x3000, 0xd000, 1);
        // The hook comes after the four reservations because they lie side by side with mixed
        // colours: with it set, X of colour 7 directly behind P of colour 1 would be refused.
        if (c.hook)
            mm.colour_adjust = guard_colours;
        auto node_of = [&](char n) { return n == 'X' ? x : y; };

        drm_mm_scan_roster scan;
        // The scan is for size 0x1000 without alignment and for colour 1, the colour of P and Q,
        // so just X or Y can call for a guard.
        ASSERT_EQ(drm_mm_scan_begin(&scan, &mm, 0x1000, 0, 1, 0, U, c.mode), 0);
        bool found = false;
        for (const char* t = c.take; *t; t++)
            found = drm_mm_scan_take(&scan, node_of(*t));
        ASSERT_TRUE(found);
        std::string evict;
        for (size_t i = std::strlen(c.take); i-- > 0;)
            if (drm_mm_scan_give_back(&scan, node_of(c.take[i])))
                evict += c.take[i];
        ASSERT_EQ(evict, std::string(1, c.evicted));
        // The marked node has to be released before asking for a victim, since the question is
        // whether the hole this leaves, next to the neighbours that stayed, is still wide enough.
        drm_mm_release_node(node_of(c.evicted));

        drm_mm_block* victim = drm_mm_scan_color_victim(&scan);
        if (c.victim)
            EXPECT_EQ(victim, node_of(c.victim));
        else
            EXPECT_EQ(victim, nullptr);
    });
}

// Moving must replace the old record in the node list, the interval tree and the three hole
// indexes without changing the layout. Any link still leading to the old record would be a
// dangling one as soon as its owner reuses it.
TEST_F(RangeAllocator, TransferMovesTheAllocationToAnotherRecord)
{
    run([&] {
        drm_mm_allocator mm;
        node_pool pool;
        drm_mm_setup(&mm, 0, 0x10000);
        drm_mm_block* first = pool.at(&mm, 0x1000, 0x1000);  // leftmost, with a hole
        pool.at(&mm, 0x4000, 0x1000);
        drm_mm_block* moved = pool.fresh();
        drm_mm_transfer_node(first, moved);
        EXPECT_FALSE(drm_mm_block_allocated(first));
        EXPECT_TRUE(drm_mm_block_allocated(moved));
        EXPECT_EQ(mm_index_problem(&mm), "");
        EXPECT_EQ(drm_mm_first_overlap(&mm, 0, U), moved);
        EXPECT_EQ(mm_layout(&mm), "0-1000 free, 1000-2000 used, 2000-4000 free, 4000-5000 used, 5000-10000 free");
        // The moved record is the one that is released and merged.
        std::memset(first, 0x5a, sizeof(*first));
        // The old record has just been overwritten, so this release works only if nothing leads
        // there any more. It joins 0-1000, the node's own 1000-2000 and its hole 2000-4000 into
        // 0-4000.
        drm_mm_release_node(moved);
        EXPECT_EQ(mm_layout(&mm), "0-4000 free, 4000-5000 used, 5000-10000 free");
        EXPECT_EQ(mm_index_problem(&mm), "");
        release_all(&mm);
    });
}

// Addresses are printed in hexadecimal and sizes in decimal: 1000-4000 is 0x3000, that is 12288.
// The totals must add up to the range, 8192 + 57344 = 65536. Both cases have the same totals
// although their holes lie elsewhere.
TEST_F(RangeAllocator, ReportListsNodesHolesAndTotals)
{
    const struct {
        const char* what;
        u64 first_node;
        const char* text;
    } cases[] = {
        {"a hole before the first node", 0x4000,
         "0x0000000000001000-0x0000000000004000: 12288: free\n"
         "0x0000000000004000-0x0000000000005000: 4096: used\n"
         "0x0000000000005000-0x0000000000006000: 4096: used\n"
         "0x0000000000006000-0x0000000000011000: 45056: free\n"
         "total: 65536, used 8192 free 57344\n"},
        {"a node at the range start", 0x1000,
         "0x0000000000001000-0x0000000000002000: 4096: used\n"
         "0x0000000000002000-0x0000000000005000: 12288: free\n"
         "0x0000000000005000-0x0000000000006000: 4096: used\n"
         "0x0000000000006000-0x0000000000011000: 45056: free\n"
         "total: 65536, used 8192 free 57344\n"},
    };
    for_each_case(cases, [&](const auto& c, drm_mm_allocator& mm, node_pool& pool) {
        // The range starts at 1000, so the first node can lie behind a hole or directly at the
        // start. In the second case the report must open with the node and not with an empty free
        // line.
        drm_mm_setup(&mm, 0x1000, 0x10000);
        pool.at(&mm, c.first_node, 0x1000);
        pool.at(&mm, 0x5000, 0x1000);
        string_printer printer;
        drm_mm_report(&mm, &printer.sink);
        EXPECT_EQ(printer.text, c.text);
    });
}

TEST_F(RangeAllocator, TeardownWarnsWhenNodesAreLeft)
{
    run([&] {
        drm_mm_allocator mm;
        node_pool pool;
        drm_mm_setup(&mm, 0, 0x1000);
        // Tearing down an empty allocator must be silent. The counts of 1 at the end cover both
        // teardowns, so a warning here would fail the test as well. The same record is then set up
        // again.
        drm_mm_teardown(&mm);
        drm_mm_setup(&mm, 0, 0x1000);
        drm_mm_block* left = pool.at(&mm, 0x100, 0x100);
        drm_mm_teardown(&mm);
        EXPECT_TRUE(drm_mm_block_allocated(left)) << "teardown frees nothing";
        // The layout can still be read, with the node in place: teardown reports the leftover but
        // doesn't unlink it.
        EXPECT_EQ(mm_layout(&mm), "0-100 free, 100-200 used, 200-1000 free");
    });
    EXPECT_EQ(count_of(board(), "WARNING: at drivers/gpu/drm/drm_mm:"), 1u) << board();
    EXPECT_EQ(count_of(board(), "Memory manager not clean during takedown.\n"), 1u) << board();
}

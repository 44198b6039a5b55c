// The range allocator against a reference: a std::map of the allocated
// ranges, from which the holes follow, and the time each hole was last
// made (which orders best fit's equal holes and the most-recent search).
// Random placements in every mode, reservations, releases, overlap lookups
// and eviction scans must agree with it at every step, near 0 and near the
// top of the 64-bit range.
#include "drm/mm_support.h"

#include <vantu/errno.h>

#include <map>
#include <optional>
#include <random>

using namespace vmod;

namespace {

// A free stretch [start, end), known by the node in front of it. Pointers to these last only until
// find_holes() rebuilds the list.
struct ref_hole {
    const drm_mm_block* owner;  // the node before it, or the head node
    u64 start, end;
};

// Where size goes in [lowest, end_limit) at the lowest (or highest)
// multiple of alignment, if anywhere.
std::optional<u64> low_fit(u64 lowest, u64 end_limit, u64 size, u64 alignment)
{
    // Tested in this order so the subtraction cannot wrap: a range clipped to nothing may have its
    // end below its start.
    if (end_limit <= lowest || end_limit - lowest < size)
        return std::nullopt;
    u64 at = lowest;
    if (alignment > 1 && at % alignment) {
        u64 up = alignment - at % alignment;
        // Compared with the slack rather than adding first, as lowest + up could wrap near the
        // top. From 100 with alignment 24, up is 20 and the place 120; with size 10 and end 125
        // the slack is 15, so nothing fits.
        if (up > end_limit - lowest - size)
            return std::nullopt;
        at += up;
    }
    return at;
}

// Works down from the end: for [100, 135), size 10 and alignment 24, 125 rounds down to 120. With
// the end at 125, 115 rounds down to 96, below the range, so there is no place. Alignments 0 and 1
// both mean none.
std::optional<u64> high_fit(u64 lowest, u64 end_limit, u64 size, u64 alignment)
{
    if (end_limit <= lowest || end_limit - lowest < size)
        return std::nullopt;
    u64 at = end_limit - size;
    if (alignment > 1)
        at -= at % alignment;
    if (at < lowest)
        return std::nullopt;
    return at;
}

struct request {
    u64 size, alignment, range_start, range_end;
    u32 mode;  // with the once flag
};

// Clips the hole to the requested range before placing. Only the HIGH mode packs against the upper
// end; the others, unlisted values included, take the lowest place in the hole.
std::optional<u64> fit(const request& r, u64 start, u64 end)
{
    u64 lowest = std::max(start, r.range_start), end_limit = std::min(end, r.range_end);
    return (r.mode & ~DRM_MM_FIT_ONCE) == DRM_MM_FIT_HIGH ? high_fit(lowest, end_limit, r.size, r.alignment)
                                                           : low_fit(lowest, end_limit, r.size, r.alignment);
}

// A node record with the time its hole was last made.
struct tracked {
    drm_mm_block node;
    // A clock_ reading, larger meaning newer. It means something only while a hole follows the
    // node.
    u64 made;
    bool taken;  // by the scan under way
};

// Models the allocator from its allocated nodes alone. Expectations are read before a change is
// reported through allocated() or released(), which restamp and rebuild the holes. Every node
// handed in must sit inside a tracked record, since the stamps are reached with container_of.
class reference {
public:
    reference(drm_mm_allocator* mm, u64 start, u64 size) : mm_(mm), lo_(start), hi_(start + size)
    {
        head_made_ = ++clock_;
        find_holes();
    }

    const std::vector<ref_hole>& holes() const { return holes_; }

    // The head node lives in the allocator, not in a tracked record, so container_of must not be
    // used on it; its stamp is kept in head_made_.
    u64 made(const drm_mm_block* owner) const
    {
        return owner == &mm_->head_node ? head_made_ : container_of(owner, &tracked::node)->made;
    }
    u64 made(const ref_hole& h) const { return made(h.owner); }

    // The start a placement must find, or nullopt for -ENOSPC; for the
    // once flag with the address modes (whose first hole depends on the
    // tree's shape) any valid place or none: *any_valid is set.
    std::optional<u64> expect_place(const request& r, bool* any_valid) const
    {
        *any_valid = false;
        // A range whose end lies below its start wraps to a large length and can get past this
        // test; fit() then refuses it for every hole, because the clipped end is not above the
        // clipped start.
        if (!r.size || r.range_end - r.range_start < r.size)
            return std::nullopt;
        const std::vector<ref_hole>& hs = holes();
        u64 largest = 0;
        for (const auto& h : hs)
            largest = std::max(largest, h.end - h.start);
        // Must precede the once case below: with no hole large enough the answer is a firm
        // -ENOSPC, even where the place itself could not be foretold.
        if (largest < r.size)
            return std::nullopt;
        u32 mode = r.mode & ~DRM_MM_FIT_ONCE;
        if (mode > DRM_MM_FIT_RECENT)
            mode = DRM_MM_FIT_BEST;
        bool once = r.mode & DRM_MM_FIT_ONCE;
        if (once && (mode == DRM_MM_FIT_LOW || mode == DRM_MM_FIT_HIGH)) {
            *any_valid = true;
            return std::nullopt;
        }

        // Best: smaller holes first, of equal ones the newest. Recent:
        // newest first. Only holes that can hold the size are in best's
        // order; recent's once takes the newest hole of all.
        auto better = [&](const ref_hole& a, const ref_hole& b) {
            if (mode == DRM_MM_FIT_BEST && a.end - a.start != b.end - b.start)
                return a.end - a.start < b.end - b.start;
            // No two stamps are equal, as each remake advances the clock, so the choice is never a
            // tie.
            return made(a) > made(b);
        };
        if (mode == DRM_MM_FIT_BEST || mode == DRM_MM_FIT_RECENT) {
            const ref_hole* chosen = nullptr;
            for (const auto& h : hs) {
                if (mode == DRM_MM_FIT_BEST && h.end - h.start < r.size)
                    continue;
                // Without once, a hole spoilt by alignment or range is passed over. With once, the
                // first hole in order is final: for size 0x100 aligned to 0x1000 and holes
                // 0x1080-0x1180 and 0x8000-0x9000, best fit picks the smaller one and fails,
                // though 0x8000 would do.
                if (!once && !fit(r, h.start, h.end))
                    continue;
                if (!chosen || better(h, *chosen))
                    chosen = &h;
            }
            return chosen ? fit(r, chosen->start, chosen->end) : std::nullopt;
        }
        std::optional<u64> best;
        for (const auto& h : hs) {
            auto at = fit(r, h.start, h.end);
            if (at && (!best || (mode == DRM_MM_FIT_LOW ? *at < *best : *at > *best)))
                best = at;
        }
        return best;
    }

    // Whether [start, start + size) lies in one hole.
    bool free_range(u64 start, u64 size) const
    {
        // The sum wraps for starts near the top, which the reservations try on purpose:
        // 0xfffffffffffff800 + 0x900 comes to 0x100 and is refused here.
        if (!size || start + size < start)
            return false;
        for (const auto& h : holes())
            if (start >= h.start && start + size <= h.end)
                return true;
        return false;
    }

    // Records an allocation and the holes it remakes.
    void allocated(drm_mm_block* node)
    {
        const ref_hole* in = nullptr;
        for (const auto& h : holes_)
            if (node->start >= h.start && node->start + node->size <= h.end)
                in = &h;
        ASSERT_NE(in, nullptr) << "an allocation outside every hole at " << std::hex << node->start;
        // The part in front keeps its owner and is stamped first; the part behind belongs to the
        // new node and is stamped later, hence newer. Placing 0x40-0x80 in a hole 0x0-0x100
        // remakes 0x0-0x40 and then 0x80-0x100; a part of no length gets no stamp.
        if (node->start > in->start)
            remade(in->owner);
        if (node->start + node->size < in->end)
            remade(node);
        used_[node->start] = node;
        // Comes last, because in points into the list this clears.
        find_holes();
    }

    // The freed space joins the holes on both sides into one owned by the node before, which
    // becomes the newest hole. The node is looked up by its start, so call this while the start is
    // still the allocated one.
    void released(drm_mm_block* node)
    {
        auto it = used_.find(node->start);
        const drm_mm_block* prev = it == used_.begin() ? &mm_->head_node : std::prev(it)->second;
        used_.erase(it);
        remade(prev);
        find_holes();
    }

    const drm_mm_block* first_overlap(u64 start, u64 last) const
    {
        auto it = used_.upper_bound(start);
        if (it != used_.begin()) {
            auto before = std::prev(it);
            // Nodes don't overlap, so only the last one starting at or before start can reach it.
            // The end computed here is inclusive, like last: 0x100 + 0x100 - 1 = 0x1ff meets a
            // start of 0x1ff but not one of 0x200.
            if (before->first + before->second->size - 1 >= start)
                return before->second;
        }
        if (it != used_.end() && it->first <= last)
            return it->second;
        return &mm_->head_node;
    }

    // The hole a scan's take opens around node, the taken ones gone.
    ref_hole opened_around(const drm_mm_block* node) const
    {
        auto taken = [](const drm_mm_block* n) { return container_of(n, &tracked::node)->taken; };
        // Begins with the whole range and narrows it to the nearest untaken node on either side;
        // taken nodes are still in used_. With A, B and C filling 0x0-0xc0 evenly, taking A and
        // then C gives 0x0-0x40 and 0x80-0xc0, and B then opens all of 0x0-0xc0.
        ref_hole h{&mm_->head_node, lo_, hi_};
        auto at = used_.find(node->start);
        for (auto before = at; before != used_.begin();) {
            --before;
            if (!taken(before->second)) {
                h.owner = before->second;
                h.start = before->first + before->second->size;
                break;
            }
        }
        for (auto after = std::next(at); after != used_.end(); ++after) {
            if (!taken(after->second)) {
                h.end = after->first;
                break;
            }
        }
        return h;
    }

    // Layout, members and hole recency, against the allocator; empty when
    // they agree.
    std::string disagreement() const
    {
        const std::vector<ref_hole>& hs = holes_;
        bool same = true;
        size_t hole = 0;
        // Steps through the holes in address order along with the nodes. A node with no hole
        // behind it must have hole_size 0, so a stale size is caught too.
        auto hole_agrees = [&](const drm_mm_block* owner) {
            bool has = hole < hs.size() && hs[hole].owner == owner;
            u64 size = has ? hs[hole].end - hs[hole].start : 0;
            if (has)
                hole++;
            return owner->hole_size == size;
        };
        same = hole_agrees(&mm_->head_node);
        const list_head* link = mm_->head_node.node_list.next;
        for (const auto& [start, node] : used_) {
            if (!same || link != &node->node_list || node->start != start) {
                same = false;
                break;
            }
            same = hole_agrees(node);
            link = link->next;
        }
        if (!same || link != &mm_->head_node.node_list || hole != hs.size())
            return "layout\n  allocator " + mm_layout(mm_) + "\n  reference " + layout_text(hs);

        std::string problem = mm_index_problem(mm_);
        if (!problem.empty())
            return problem;

        // The hole stack runs from the newest hole to the oldest.
        u64 newer = ~0ull;
        for (const list_head* l = mm_->hole_stack.next; l != &mm_->hole_stack; l = l->next) {
            u64 when = made(container_of(l, &drm_mm_block::hole_stack));
            if (when >= newer)
                return "hole stack order";
            newer = when;
        }
        return "";
    }

    // Writes the same form as mm_layout(), for example "0-40 used, 40-100 free", so that the two
    // lines can be compared by eye.
    std::string layout_text(const std::vector<ref_hole>& hs) const
    {
        std::string out;
        char buf[64];
        size_t hole = 0;
        auto add = [&](u64 start, u64 end, const char* what) {
            std::snprintf(buf, sizeof(buf), "%s%llx-%llx %s", out.empty() ? "" : ", ", start, end, what);
            out += buf;
        };
        auto add_hole_of = [&](const drm_mm_block* owner) {
            if (hole < hs.size() && hs[hole].owner == owner) {
                add(hs[hole].start, hs[hole].end, "free");
                hole++;
            }
        };
        add_hole_of(&mm_->head_node);
        for (const auto& [start, node] : used_) {
            add(start, start + node->size, "used");
            add_hole_of(node);
        }
        return out;
    }

    size_t count() const { return used_.size(); }
    drm_mm_block* nth(size_t i) const { return std::next(used_.begin(), static_cast<long>(i))->second; }
    std::vector<drm_mm_block*> nodes() const
    {
        std::vector<drm_mm_block*> out;
        for (const auto& [start, node] : used_)
            out.push_back(node);
        return out;
    }
    u64 lo() const { return lo_; }
    u64 hi() const { return hi_; }

private:
    void remade(const drm_mm_block* owner)
    {
        if (owner == &mm_->head_node)
            head_made_ = ++clock_;
        else
            container_of(const_cast<drm_mm_block*>(owner), &tracked::node)->made = ++clock_;
    }

    // Rebuilds the holes from the gaps between neighbours. In 0x0-0x100 with nodes 0x20-0x40 and
    // 0x40-0x80, the head owns 0x0-0x20, the second node owns 0x80-0x100 and the first owns none.
    // Stamps are left alone.
    void find_holes()
    {
        holes_.clear();
        const drm_mm_block* owner = &mm_->head_node;
        u64 at = lo_;
        for (const auto& [start, node] : used_) {
            if (start > at)
                holes_.push_back({owner, at, start});
            owner = node;
            at = start + node->size;
        }
        if (hi_ > at)
            holes_.push_back({owner, at, hi_});
    }

    drm_mm_allocator* mm_;
    u64 lo_, hi_;
    std::map<u64, drm_mm_block*> used_;
    std::vector<ref_hole> holes_;
    u64 head_made_ = 0;
    u64 clock_ = 0;
};

struct random_run {
    u64 base;
    u64 size;
    int operations;
    u64 seed;
};

void run_against_reference(const random_run& run)
{
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    std::mt19937_64 rng(run.seed);
    // n must not be 0: n - 1 would wrap and open the full 64-bit range. Callers that index a list
    // check that it isn't empty.
    auto below = [&](u64 n) { return std::uniform_int_distribution<u64>(0, n - 1)(rng); };
    auto chance = [&](int percent) { return below(100) < static_cast<u64>(percent); };

    drm_mm_allocator mm;
    drm_mm_setup(&mm, run.base, run.size);
    reference ref(&mm, run.base, run.size);
    // A deque, because the allocator links the nodes in place and growing a deque at its end
    // leaves existing elements where they are; a vector would move them.
    std::deque<tracked> pool;
    std::vector<drm_mm_block*> spare;
    auto record = [&] {
        if (spare.empty()) {
            pool.emplace_back();
            std::memset(&pool.back(), 0, sizeof(tracked));
            return &pool.back().node;
        }
        drm_mm_block* n = spare.back();
        spare.pop_back();
        return n;
    };
    const u64 alignments[] = {0, 1, 2, 3, 24, 0x1000, 0x3000, 0x10000, 7, 0x8000000000000000ull};
    auto random_size = [&]() -> u64 {
        switch (below(8)) {
        case 0:
            return below(0x40000) + 1;
        case 1:
        case 2:
            return below(0x100) + 1;
        default:
            return below(0x4000) + 1;
        }
    };
    // Anywhere around the managed range, a little outside it included.
    auto random_point = [&]() { return run.base - 0x1000 + below(run.size + 0x2000); };

    for (int op = 0; op < run.operations; op++) {
        u64 kind = below(100);
        // Any value from 55 to 84 would do; it stops the list from growing much past 200 nodes.
        if (ref.count() > 200)
            kind = 60;  // a release
        if (kind < 40) {
            request r;
            r.size = chance(1) ? 0 : random_size();
            r.alignment = alignments[below(std::size(alignments))];
            // Exact fits, where a subtree's largest hole equals the size.
            if (chance(20) && !ref.holes().empty()) {
                const ref_hole& h = ref.holes()[below(ref.holes().size())];
                r.size = h.end - h.start;
                r.alignment = 0;
            }
            if (chance(60)) {
                r.range_start = 0;
                r.range_end = whole_range_end;
            } else {
                r.range_start = random_point();
                r.range_end = chance(90) ? r.range_start + below(0x60000) : random_point();
            }
            r.mode = static_cast<u32>(below(5));  // 4: an unlisted mode, best fit
            if (chance(15))
                r.mode |= DRM_MM_FIT_ONCE;
            bool any_valid;
            std::optional<u64> expected = ref.expect_place(r, &any_valid);
            drm_mm_block* node = record();
            int ret = drm_mm_place_node_in_range(&mm, node, r.size, r.alignment, static_cast<u32>(op), r.range_start,
                                                 r.range_end, r.mode);
            if (any_valid) {
                if (ret == 0) {
                    std::optional<u64> at;
                    // The reference has not been told yet, so its holes are still those the
                    // allocator chose from.
                    for (const auto& h : ref.holes())
                        if (node->start >= h.start && node->start < h.end)
                            at = fit(r, h.start, h.end);
                    ASSERT_EQ(at, std::optional<u64>(node->start)) << "not the hole's own place, mode " << r.mode << ", operation " << op;
                }
            } else {
                ASSERT_EQ(ret, expected ? 0 : -ENOSPC)
                    << std::hex << "size " << r.size << " alignment " << r.alignment << " range " << r.range_start
                    << ".." << r.range_end << " mode " << r.mode << std::dec << ", operation " << op;
                if (expected) {
                    ASSERT_EQ(node->start, *expected) << std::hex << "size " << r.size << " alignment " << r.alignment
                                                      << " range " << r.range_start << ".." << r.range_end << " mode "
                                                      << r.mode << std::dec << ", operation " << op;
                }
            }
            if (ret == 0) {
                ASSERT_EQ(node->size, r.size);
                ref.allocated(node);
            } else {
                spare.push_back(node);
            }
        } else if (kind < 55) {
            drm_mm_block* node = record();
            node->start = chance(5) ? ~0ull - below(0x1000) : random_point();
            node->size = chance(2) ? 0 : random_size();
            bool expected = ref.free_range(node->start, node->size);
            int ret = drm_mm_reserve_fixed(&mm, node);
            ASSERT_EQ(ret, expected ? 0 : -ENOSPC)
                << std::hex << node->start << "+" << node->size << std::dec << ", operation " << op;
            if (ret == 0)
                ref.allocated(node);
            else
                spare.push_back(node);
        } else if (kind < 85) {
            if (!ref.count())
                continue;
            drm_mm_block* node = ref.nth(below(ref.count()));
            ref.released(node);
            drm_mm_release_node(node);
            ASSERT_FALSE(drm_mm_block_allocated(node));
            spare.push_back(node);
        } else {
            u64 start = random_point();
            u64 last = start + below(0x8000);
            if (chance(10) || last < start)
                last = whole_range_end;
            ASSERT_EQ(drm_mm_first_overlap(&mm, start, last), ref.first_overlap(start, last))
                << std::hex << start << ".." << last << std::dec << ", operation " << op;
            // A lookup changes nothing, so the comparison below is skipped, and with it the scan
            // if this was its turn.
            continue;
        }
        std::string disagreement = ref.disagreement();
        ASSERT_EQ(disagreement, "") << "operation " << op;

        if (op % 50 != 49 || !ref.count())
            continue;
        // An eviction scan over the nodes in a random order.
        request r;
        r.size = random_size();
        // Leaves out the last entry, 0x8000000000000000, which the placements above do try.
        r.alignment = alignments[below(std::size(alignments) - 1)];
        r.range_start = chance(50) ? 0 : random_point();
        r.range_end = chance(50) ? whole_range_end : r.range_start + below(0x80000);
        r.mode = static_cast<u32>(below(4));
        drm_mm_scan_roster scan;
        ASSERT_EQ(drm_mm_scan_begin(&scan, &mm, r.size, r.alignment, 0, r.range_start, r.range_end, r.mode), 0);
        std::vector<drm_mm_block*> order = ref.nodes();
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<drm_mm_block*> taking;
        std::optional<u64> hit;
        for (drm_mm_block* node : order) {
            container_of(node, &tracked::node)->taken = true;
            taking.push_back(node);
            ref_hole h = ref.opened_around(node);
            std::optional<u64> at = fit(r, h.start, h.end);
            ASSERT_EQ(drm_mm_scan_take(&scan, node), at.has_value())
                << std::hex << h.start << ".." << h.end << std::dec << ", operation " << op;
            if (at) {
                ASSERT_EQ(scan.hit_start, *at);
                hit = at;
                break;
            }
        }
        std::vector<drm_mm_block*> evict;
        // Every node taken must go back before the allocator is changed again, last taken first;
        // i-- > 0 tests before it decrements, so index 0 is included.
        for (size_t i = taking.size(); i-- > 0;) {
            drm_mm_block* node = taking[i];
            container_of(node, &tracked::node)->taken = false;
            // Half-open ranges that merely touch don't overlap: with a hit at 0x100 and size 0x80,
            // a node starting at 0x180 stays.
            bool overlaps = hit && node->start < *hit + r.size && node->start + node->size > *hit;
            ASSERT_EQ(drm_mm_scan_give_back(&scan, node), overlaps) << "operation " << op;
            if (overlaps)
                evict.push_back(node);
        }
        ASSERT_EQ(mm.scan_count, 0u);
        // Taking and giving back must leave no trace, the order of the hole stack included, since
        // the reference saw none of it.
        ASSERT_EQ(ref.disagreement(), "") << "after giving back, operation " << op;
        if (!hit)
            continue;
        for (drm_mm_block* node : evict) {
            ref.released(node);
            drm_mm_release_node(node);
            spare.push_back(node);
        }
        drm_mm_block* placed = record();
        placed->start = *hit;
        placed->size = r.size;
        ASSERT_EQ(drm_mm_reserve_fixed(&mm, placed), 0) << "the scan's place after evicting, operation " << op;
        ref.allocated(placed);
        ASSERT_EQ(ref.disagreement(), "") << "after evicting, operation " << op;
    }

    // The reference is not told, as it is not asked again; teardown comes after the last node is
    // gone.
    for (drm_mm_block* node : ref.nodes())
        drm_mm_release_node(node);
    EXPECT_TRUE(drm_mm_clean(&mm));
    char whole[64];
    std::snprintf(whole, sizeof(whole), "%llx-%llx free", run.base, run.base + run.size);
    EXPECT_EQ(mm_layout(&mm), whole);
    drm_mm_teardown(&mm);
}

}  // namespace

TEST_F(RangeAllocator, RandomOperationsAgreeWithAReferenceNearZero)
{
    // Base, size, number of operations and seed. With base 0, points drawn below the base wrap
    // round to the top of the 64-bit range.
    run([&] { run_against_reference({0x0, 0x400000, 100000, 1}); });
    EXPECT_FALSE(board_has("WARNING")) << board();
}

// Below the top of the 64-bit range, where aligning upwards can wrap.
TEST_F(RangeAllocator, RandomOperationsAgreeWithAReferenceNearTheTop)
{
    // The managed range ends at 0xfffffffffffff000. The 0x1000 left above it lets random_point()
    // reach 0xffffffffffffffff at most without wrapping, and keeps the range's end representable.
    run([&] { run_against_reference({0xffffffffffc00000ull - 0x1000, 0x400000, 100000, 2}); });
    EXPECT_FALSE(board_has("WARNING")) << board();
}

// The range allocator: nodes in address order, holes indexed by size, by
// address and most recent first, an interval tree over the allocated
// nodes, and the eviction scan.
#include <drm/drm_mm.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/math64.h>
#include <vantu/printk.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Hands out address ranges from one managed span, keeping allocated nodes in an address-ordered
// list where each node also owns the free space behind it. The embedded head node closes the list
// and owns the hole before the first node. Placing picks a hole through one of the indexes, checks
// colour, range and alignment, then splits it; releasing merges the space into the previous node's
// hole. A hole is indexed while its owner's hole_size is nonzero, so it is delisted before its
// bounds change and enlisted afterwards. The eviction scan unlinks nodes from the list only, and
// they must return in reverse order.
drm_mm_block* block_of(list_head* link) { return container_of(link, &drm_mm_block::node_list); }
const drm_mm_block* block_of(const list_head* link) { return container_of(link, &drm_mm_block::node_list); }
drm_mm_block* span_entry(rb_tree_node* rb) { return rb_entry(rb, &drm_mm_block::span_rb); }
drm_mm_block* size_entry(rb_tree_node* rb) { return rb_entry(rb, &drm_mm_block::hole_size_rb); }
drm_mm_block* addr_entry(rb_tree_node* rb) { return rb_entry(rb, &drm_mm_block::hole_addr_rb); }

drm_mm_block* next_block(const drm_mm_block* node) { return block_of(node->node_list.next); }
// Inclusive, so a node that ends at the very top of the u64 space still has a last address that
// does not wrap. A node at 0x1000 of size 0x1000 has last 0x1fff.
u64 block_last(const drm_mm_block* node) { return node->start + node->size - 1; }

u64 max_u64(u64 a, u64 b) { return a > b ? a : b; }
u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }

// ---------------------------------------------------------------------------
// Subtree summaries: the largest last of the interval tree, the largest
// hole of the address tree. Each is the largest of a node's own value and
// its children's summaries.

template <rb_tree_node drm_mm_block::*Link, u64 drm_mm_block::*Summary, u64 (*Own)(const drm_mm_block*)>
struct subtree_summary {
    static drm_mm_block* entry(rb_tree_node* rb) { return rb_entry(rb, Link); }

    // Looks at the node and its two direct children only, so the children's summaries must be
    // right before this is called.
    static u64 compute(drm_mm_block* node)
    {
        u64 value = Own(node);
        rb_tree_node* rb = &(node->*Link);
        if (rb->left)
            value = max_u64(value, entry(rb->left)->*Summary);
        if (rb->right)
            value = max_u64(value, entry(rb->right)->*Summary);
        return value;
    }

    // Above an unchanged summary nothing changes either.
    static void propagate(rb_tree_node* rb, rb_tree_node* stop)
    {
        // Works from the bottom up because each step reads the summary the step before has just
        // written; stop itself is not touched.
        for (; rb != stop; rb = rb_parent(rb)) {
            drm_mm_block* node = entry(rb);
            u64 value = compute(node);
            if (node->*Summary == value)
                break;
            node->*Summary = value;
        }
    }

    static void copy(rb_tree_node* old_node, rb_tree_node* new_node)
    {
        entry(new_node)->*Summary = entry(old_node)->*Summary;
    }

    // The new subtree root takes the old one's summary; the old one, now
    // its child, recomputes its own.
    static void rotate(rb_tree_node* old_root, rb_tree_node* new_root)
    {
        // The copy must come first. A rotation leaves the set of nodes under the top unchanged, so
        // the old root's value is right for the new root, and it would be lost once the old root
        // is recomputed.
        copy(old_root, new_root);
        entry(old_root)->*Summary = compute(entry(old_root));
    }

    static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};
};

u64 own_hole(const drm_mm_block* node) { return node->hole_size; }

using span_summary = subtree_summary<&drm_mm_block::span_rb, &drm_mm_block::subtree_last, block_last>;
using max_gap_summary = subtree_summary<&drm_mm_block::hole_addr_rb, &drm_mm_block::subtree_max_hole, own_hole>;

}  // namespace

// Insertion passes the rebalance this one function, not the whole callback set, since its descent
// has already raised the summaries of all ancestors.
static void drm_mm_tree_last_rotate(rb_tree_node* old_root, rb_tree_node* new_root)
{
    span_summary::rotate(old_root, new_root);
}

static void drm_mm_max_gap_rotate(rb_tree_node* old_root, rb_tree_node* new_root)
{
    max_gap_summary::rotate(old_root, new_root);
}

// ---------------------------------------------------------------------------
// Holes.

static void drm_mm_hole_enlist(drm_mm_block* node)
{
    drm_mm_allocator* mm = node->allocator;
    u64 hole_start = drm_mm_hole_start(node);
    // The hole reaches from the end of node to the start of the next one; after the last node that
    // is the head, whose start is the end of the managed range. In an empty allocator set up with
    // start 0x1000 and size 0x3000 the head is its own neighbour, and 0x4000 - 0x1000 gives
    // 0x3000.
    node->hole_size = next_block(node)->start - hole_start;
    node->subtree_max_hole = node->hole_size;

    rb_tree_node** link = &mm->holes_size.root.node;
    rb_tree_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        // Sorted by falling size, so the cached leftmost node is the largest hole. Equal sizes go
        // right, which puts a newer hole behind older ones of its size.
        if (node->hole_size > size_entry(parent)->hole_size) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    rb_link_node(&node->hole_size_rb, parent, link);
    rb_insert_rebalance_cached(&node->hole_size_rb, &mm->holes_size, leftmost);

    link = &mm->holes_addr.node;
    parent = nullptr;
    while (*link) {
        parent = *link;
        drm_mm_block* p = addr_entry(parent);
        // Every node passed here becomes an ancestor of the new one, so its summary is raised on
        // the way down.
        if (p->subtree_max_hole < node->hole_size)
            p->subtree_max_hole = node->hole_size;
        link = hole_start < drm_mm_hole_start(p) ? &parent->left : &parent->right;
    }
    rb_link_node(&node->hole_addr_rb, parent, link);
    rb_insert_rebalance_augmented(&node->hole_addr_rb, &mm->holes_addr, drm_mm_max_gap_rotate);

    list_add(&node->hole_stack, &mm->hole_stack);
}

static void drm_mm_hole_delist(drm_mm_block* node)
{
    drm_mm_allocator* mm = node->allocator;
    list_del(&node->hole_stack);
    rb_remove_node_cached(&node->hole_size_rb, &mm->holes_size);
    rb_erase_augmented(&node->hole_addr_rb, &mm->holes_addr, &max_gap_summary::callbacks);
    // Zero also marks the node as not indexed: release and transfer test hole_size to learn
    // whether the hole links are live.
    node->hole_size = 0;
    node->subtree_max_hole = 0;
}

// The hole containing addr if one of at least size does; else the last
// node of the descent, which need not contain it; or null.
static drm_mm_block* drm_mm_hole_by_addr(drm_mm_allocator* mm, u64 addr, u64 size)
{
    drm_mm_block* candidate = nullptr;
    rb_tree_node* rb = mm->holes_addr.node;
    while (rb) {
        drm_mm_block* node = addr_entry(rb);
        // No hole in this subtree is big enough, so the node found so far stands; at the root that
        // leaves null. A size of 0 never stops the descent here.
        if (node->subtree_max_hole < size)
            break;
        candidate = node;
        u64 hole_start = drm_mm_hole_start(node);
        // An addr equal to the hole's end counts as inside, so a search from the top with
        // range_end 0x4000 finds the hole [0x3000, 0x4000) that ends right there.
        if (addr < hole_start)
            rb = rb->left;
        else if (addr > hole_start + node->hole_size)
            rb = rb->right;
        else
            break;
    }
    return candidate;
}

static void drm_mm_span_tree_link(drm_mm_block* hole_node, drm_mm_block* node)
{
    drm_mm_allocator* mm = hole_node->allocator;
    u64 last = block_last(node);
    node->subtree_last = last;

    rb_tree_node** link;
    rb_tree_node* parent;
    bool leftmost;
    // The head node is never flagged allocated and is not in this tree. A node placed after it
    // precedes all others, hence the start from the root and the leftmost flag in the other
    // branch.
    if (drm_mm_block_allocated(hole_node)) {
        // The node follows hole_node by start: it goes to the leftmost
        // place of hole_node's right subtree, below hole_node's ancestors.
        for (rb_tree_node* rb = &hole_node->span_rb; rb; rb = rb_parent(rb)) {
            drm_mm_block* up = span_entry(rb);
            // Summaries never shrink towards the root, so the first ancestor that already reaches
            // last ends the walk.
            if (up->subtree_last >= last)
                break;
            up->subtree_last = last;
        }
        parent = &hole_node->span_rb;
        link = &parent->right;
        leftmost = false;
    } else {
        parent = nullptr;
        link = &mm->span_tree.root.node;
        leftmost = true;
    }
    while (*link) {
        parent = *link;
        drm_mm_block* p = span_entry(parent);
        if (p->subtree_last < last)
            p->subtree_last = last;
        if (node->start < p->start) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    rb_link_node(&node->span_rb, parent, link);
    if (leftmost)
        mm->span_tree.leftmost = &node->span_rb;
    rb_insert_rebalance_augmented(&node->span_rb, &mm->span_tree.root, drm_mm_tree_last_rotate);
}

namespace {

void span_tree_unlink(drm_mm_allocator* mm, drm_mm_block* node)
{
    // The successor has to be looked up while the node is still linked into the tree.
    if (mm->span_tree.leftmost == &node->span_rb)
        mm->span_tree.leftmost = rb_successor(&node->span_rb);
    rb_erase_augmented(&node->span_rb, &mm->span_tree.root, &span_summary::callbacks);
}

// What a request asks of a hole, for placing and for scanning.
struct fit_request {
    u64 size;
    u64 alignment;  // 0: none
    u64 mask;       // alignment - 1 for a power of two, else 0
    u64 range_start;
    u64 range_end;
    u32 mode;  // without DRM_MM_FIT_ONCE
};

// Alignments 0 and 1 both demand nothing and become 0, which leaves the placing code one value to
// test.
u64 effective_alignment(u64 alignment) { return alignment > 1 ? alignment : 0; }
// 0x1000 has a single bit set and gives 0xfff, so the remainder is a plain AND. For 0x3000 the
// test 0x3000 & 0x2fff is not zero, so the mask is 0 and the remainder comes from a division.
u64 remainder_mask(u64 alignment) { return alignment && !(alignment & (alignment - 1)) ? alignment - 1 : 0; }

// The hole after node as [*start, *end), narrowed for colour by the hook.
void candidate_of(const drm_mm_allocator* mm, const drm_mm_block* node, u64 hole_end, u32 colour, u64* start,
                  u64* end)
{
    *start = drm_mm_hole_start(node);
    *end = hole_end;
    // The indexes know the full hole only, so a hole chosen by size can still fail the fit check
    // once the hook has moved its ends.
    if (mm->colour_adjust)
        mm->colour_adjust(node, colour, start, end);
}

// Where the request goes in the candidate [start, end), if it fits.
bool fit_in_candidate(const fit_request& req, u64 start, u64 end, u64* place)
{
    u64 lowest = max_u64(start, req.range_start);
    u64 end_limit = min_u64(end, req.range_end);
    // The first test keeps the unsigned subtraction from wrapping when hole and range do not meet.
    if (end_limit <= lowest || end_limit - lowest < req.size)
        return false;
    u64 at = req.mode == DRM_MM_FIT_HIGH ? end_limit - req.size : lowest;
    if (req.alignment) {
        u64 rem;
        if (req.mask)
            rem = at & req.mask;
        else
            u64_div_rem(at, req.alignment, &rem);
        if (rem) {
            // Rounds down, then one step up again unless placing from the top. With alignment
            // 0x1000, 0x1100 becomes 0x2000 in the low direction, while 0x4800 becomes 0x4000 in
            // the high one. Either move can leave the candidate, hence the second check.
            at -= rem;
            if (req.mode != DRM_MM_FIT_HIGH)
                at += req.alignment;
            // A wrap past the top lands below lowest and is refused too.
            if (at < lowest || end_limit <= at || end_limit - at < req.size)
                return false;
        }
    }
    *place = at;
    return true;
}

drm_mm_block* first_hole(drm_mm_allocator* mm, const fit_request& req)
{
    switch (req.mode) {
    case DRM_MM_FIT_LOW:
        return drm_mm_hole_by_addr(mm, req.range_start, req.size);
    case DRM_MM_FIT_HIGH:
        // This mode walks downwards, so it starts from the hole at the upper end of the range.
        return drm_mm_hole_by_addr(mm, req.range_end, req.size);
    case DRM_MM_FIT_RECENT:
        return list_empty(&mm->hole_stack) ? nullptr : container_of(mm->hole_stack.next, &drm_mm_block::hole_stack);
    default: {
        // Larger holes are to the left: the last fitting node of the
        // descent is the smallest fit, of equal ones the last inserted.
        drm_mm_block* best = nullptr;
        rb_tree_node* rb = mm->holes_size.root.node;
        while (rb) {
            drm_mm_block* node = size_entry(rb);
            if (node->hole_size >= req.size) {
                best = node;
                rb = rb->right;
            } else {
                rb = rb->left;
            }
        }
        return best;
    }
    }
}

// The in-order neighbour in the address tree towards `Toward` whose
// subtree can hold size, skipping subtrees that cannot.
template <rb_tree_node* rb_tree_node::*Toward, rb_tree_node* rb_tree_node::*Back>
drm_mm_block* next_by_addr(drm_mm_block* node, u64 size)
{
    rb_tree_node* rb = &node->hole_addr_rb;
    // Inside the subtree the walk turns back as far as the summaries still promise a large enough
    // hole, which gives the nearest candidate. A summary covers a whole subtree, so the node
    // returned may itself be too small; the caller's fit check then rejects it and asks for the
    // next.
    if (rb->*Toward && addr_entry(rb->*Toward)->subtree_max_hole >= size) {
        rb = rb->*Toward;
        while (rb->*Back && addr_entry(rb->*Back)->subtree_max_hole >= size)
            rb = rb->*Back;
        return addr_entry(rb);
    }
    rb_tree_node* parent;
    // Climbs for as long as it comes from the wanted side; the first parent reached from the other
    // side is next in address order. Its own hole is not compared with size.
    while ((parent = rb_parent(rb)) && rb == parent->*Toward)
        rb = parent;
    return parent ? addr_entry(parent) : nullptr;
}

drm_mm_block* next_hole(drm_mm_allocator* mm, drm_mm_block* node, const fit_request& req)
{
    switch (req.mode) {
    case DRM_MM_FIT_LOW:
        return next_by_addr<&rb_tree_node::right, &rb_tree_node::left>(node, req.size);
    case DRM_MM_FIT_HIGH:
        return next_by_addr<&rb_tree_node::left, &rb_tree_node::right>(node, req.size);
    case DRM_MM_FIT_RECENT:
        return node->hole_stack.next == &mm->hole_stack ? nullptr
                                                         : container_of(node->hole_stack.next, &drm_mm_block::hole_stack);
    default:
        // Larger holes lie to the left, so stepping to the predecessor makes best fit try holes in
        // rising order of size.
        return rb_entry_or_null(rb_predecessor(&node->hole_size_rb), &drm_mm_block::hole_size_rb);
    }
}

// Links the allocated node into the hole [hole_start, hole_end) after
// hole_node, which keeps what is left below it; the node takes what is left
// above.
void take_from_hole(drm_mm_block* hole_node, drm_mm_block* node, u64 hole_start, u64 hole_end)
{
    // Linking comes first because drm_mm_hole_enlist measures up to the next node in the list.
    // Taking [0x2000, 0x3000) out of the hole [0x1000, 0x4000) leaves hole_node [0x1000, 0x2000)
    // and gives node [0x3000, 0x4000).
    list_add(&node->node_list, &hole_node->node_list);
    drm_mm_span_tree_link(hole_node, node);
    // The old hole leaves the indexes before its size changes, as the size tree is ordered by it.
    // An empty remainder is not enlisted and keeps hole_size 0.
    drm_mm_hole_delist(hole_node);
    if (node->start > hole_start)
        drm_mm_hole_enlist(hole_node);
    if (node->start + node->size < hole_end)
        drm_mm_hole_enlist(node);
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and teardown.

void drm_mm_setup(drm_mm_allocator* mm, u64 start, u64 size)
{
    // A colour hook has to be set after this call, which clears it.
    mm->colour_adjust = nullptr;
    list_init(&mm->hole_stack);
    mm->span_tree = {{nullptr}, nullptr};
    mm->holes_size = {{nullptr}, nullptr};
    mm->holes_addr = {nullptr};
    mm->scan_count = 0;

    drm_mm_block* head = &mm->head_node;
    list_init(&head->node_list);
    head->allocator = mm;
    head->flags = 0;
    head->colour = 0;
    // The size is negative modulo 2^64, so the head's start + size wraps round to the first
    // managed address. That makes the head's hole the free space ahead of the first node, with no
    // special case in the hole code.
    head->start = start + size;
    head->size = 0 - size;
    head->subtree_last = 0;
    head->hole_size = 0;
    head->subtree_max_hole = 0;
    // An empty range has no hole to index.
    if (size)
        drm_mm_hole_enlist(head);
}

void drm_mm_teardown(drm_mm_allocator* mm)
{
    // Nodes still present are only reported; nothing is released here.
    WARN(!drm_mm_clean(mm), "Memory manager not clean during takedown.\n");
}

// ---------------------------------------------------------------------------
// Allocation and release.

int drm_mm_place_node_in_range(drm_mm_allocator* mm, drm_mm_block* node, u64 size, u64 alignment, u32 colour,
                               u64 range_start, u64 range_end, u32 mode)
{
    if (!size || range_end - range_start < size)
        return -ENOSPC;
    // The leftmost entry of the size tree is the largest hole, so a request too big for every hole
    // ends without a search.
    rb_tree_node* largest = mm->holes_size.leftmost;
    if (!largest || size_entry(largest)->hole_size < size)
        return -ENOSPC;

    fit_request req;
    req.size = size;
    req.alignment = effective_alignment(alignment);
    req.mask = remainder_mask(req.alignment);
    req.range_start = range_start;
    req.range_end = range_end;
    req.mode = mode & ~DRM_MM_FIT_ONCE;
    bool once = mode & DRM_MM_FIT_ONCE;

    // With DRM_MM_FIT_ONCE the first hole offered is the only one tried, even if a later one would
    // fit.
    for (drm_mm_block* hole = first_hole(mm, req); hole; hole = once ? nullptr : next_hole(mm, hole, req)) {
        u64 hole_start = drm_mm_hole_start(hole);
        u64 hole_end = hole_start + hole->hole_size;
        // Holes come in rising address order in this mode, so once one starts at or past the range
        // no later one can help. The next test is the mirror case for falling order.
        if (req.mode == DRM_MM_FIT_LOW && hole_start >= range_end)
            return -ENOSPC;
        if (req.mode == DRM_MM_FIT_HIGH && hole_end <= range_start)
            return -ENOSPC;

        // The narrowed bounds serve the fit check alone. take_from_hole gets the full hole, so
        // what the hook cut off stays free and indexed.
        u64 start, end, at;
        candidate_of(mm, hole, hole_end, colour, &start, &end);
        if (!fit_in_candidate(req, start, end, &at))
            continue;

        // The node is written only after a place is found, so -ENOSPC leaves it as the caller
        // passed it.
        node->allocator = mm;
        node->size = size;
        node->start = at;
        node->colour = colour;
        node->hole_size = 0;
        node->subtree_max_hole = 0;
        node->flags = DRM_MM_BLOCK_ALLOCATED;
        take_from_hole(hole, node, hole_start, hole_end);
        return 0;
    }
    return -ENOSPC;
}

int drm_mm_reserve_fixed(drm_mm_allocator* mm, drm_mm_block* node)
{
    u64 end = node->start + node->size;
    // The caller has filled in start, size and colour. This one comparison refuses both a zero
    // size and an end that wraps past the top.
    if (end <= node->start)
        return -ENOSPC;
    drm_mm_block* hole = drm_mm_hole_by_addr(mm, node->start, 0);
    if (!hole)
        return -ENOSPC;
    u64 hole_start = drm_mm_hole_start(hole);
    u64 hole_end = hole_start + hole->hole_size;
    u64 start, limit;
    candidate_of(mm, hole, hole_end, node->colour, &start, &limit);
    // The lookup may have ended at a hole beside the wanted range, so containment is decided here,
    // on the bounds the hook has narrowed.
    if (start > node->start || limit < end)
        return -ENOSPC;

    node->allocator = mm;
    node->flags = DRM_MM_BLOCK_ALLOCATED;
    node->hole_size = 0;
    node->subtree_max_hole = 0;
    take_from_hole(hole, node, hole_start, hole_end);
    return 0;
}

void drm_mm_release_node(drm_mm_block* node)
{
    drm_mm_allocator* mm = node->allocator;
    drm_mm_block* prev = block_of(node->node_list.prev);

    if (node->hole_size)
        drm_mm_hole_delist(node);
    span_tree_unlink(mm, node);
    // With node off the list, prev's neighbour is the node after it, so the enlist below measures
    // the whole gap. If prev ends at 0x1000, node is [0x2000, 0x3000) and the next one starts at
    // 0x5000, one hole of 0x4000 results.
    list_del(&node->node_list);

    // The freed range and its hole join the previous node's hole.
    if (prev->hole_size)
        drm_mm_hole_delist(prev);
    drm_mm_hole_enlist(prev);

    irq_lock_guard irq_off;
    // Cleared last, when the node has left the list and every tree.
    node->flags &= ~DRM_MM_BLOCK_ALLOCATED;
}

void drm_mm_transfer_node(drm_mm_block* old_node, drm_mm_block* new_node)
{
    drm_mm_allocator* mm = old_node->allocator;
    *new_node = *old_node;
    // The copy carries links, summaries and hole size over unchanged. What remains is to turn each
    // pointer at old_node towards new_node; keys and order stay the same, so no tree needs
    // rebalancing.
    new_node->flags |= DRM_MM_BLOCK_ALLOCATED;

    new_node->node_list.prev->next = &new_node->node_list;
    new_node->node_list.next->prev = &new_node->node_list;
    // The cached leftmost pointer lies outside the tree proper and rb_replace is given only the
    // root, so the cache is moved by hand.
    if (mm->span_tree.leftmost == &old_node->span_rb)
        mm->span_tree.leftmost = &new_node->span_rb;
    rb_replace(&old_node->span_rb, &new_node->span_rb, &mm->span_tree.root);

    // Without a hole these links belong to no list or tree and must not be followed.
    if (old_node->hole_size) {
        new_node->hole_stack.prev->next = &new_node->hole_stack;
        new_node->hole_stack.next->prev = &new_node->hole_stack;
        if (mm->holes_size.leftmost == &old_node->hole_size_rb)
            mm->holes_size.leftmost = &new_node->hole_size_rb;
        rb_replace(&old_node->hole_size_rb, &new_node->hole_size_rb, &mm->holes_size.root);
        rb_replace(&old_node->hole_addr_rb, &new_node->hole_addr_rb, &mm->holes_addr);
    }

    irq_lock_guard irq_off;
    old_node->flags &= ~DRM_MM_BLOCK_ALLOCATED;
}

// ---------------------------------------------------------------------------
// Lookup.

drm_mm_block* drm_mm_first_overlap(drm_mm_allocator* mm, u64 start, u64 last)
{
    rb_tree_node* rb = mm->span_tree.root.node;
    // The head node stands for no overlap. Past these tests the subtree at rb is known to reach
    // start, and the loop keeps that true for each subtree it enters.
    if (!rb || span_entry(rb)->subtree_last < start || span_entry(mm->span_tree.leftmost)->start > last)
        return &mm->head_node;
    for (;;) {
        // A left subtree that reaches start holds the answer if any does.
        while (rb->left && span_entry(rb->left)->subtree_last >= start)
            rb = rb->left;
        drm_mm_block* node = span_entry(rb);
        // Nothing to the left reaches start and everything to the right begins later still, so no
        // node can overlap. With nodes [0x1000, 0x1fff] and [0x3000, 0x3fff], a query for 0x2000
        // to 0x2fff ends here at the second node.
        if (node->start > last)
            return &mm->head_node;
        if (block_last(node) >= start)
            return node;
        rb = rb->right;
        if (!rb || span_entry(rb)->subtree_last < start)
            return &mm->head_node;
    }
}

// ---------------------------------------------------------------------------
// Eviction scan.

int drm_mm_scan_begin(drm_mm_scan_roster* scan, drm_mm_allocator* mm, u64 size, u64 alignment, u32 colour,
                      u64 range_start, u64 range_end, u32 mode)
{
    if (!size)
        return -EINVAL;
    scan->allocator = mm;
    scan->size = size;
    scan->alignment = effective_alignment(alignment);
    scan->remainder_mask = remainder_mask(scan->alignment);
    scan->range_start = range_start;
    scan->range_end = range_end;
    // This is an empty hit: no node starts below a hit_end of 0, so drm_mm_scan_give_back returns
    // false until a take has succeeded.
    scan->hit_start = ~0ull;
    scan->hit_end = 0;
    scan->colour = colour;
    scan->mode = mode & ~DRM_MM_FIT_ONCE;
    return 0;
}

bool drm_mm_scan_take(drm_mm_scan_roster* scan, drm_mm_block* node)
{
    drm_mm_allocator* mm = scan->allocator;
    // The node stays in the interval tree and any hole it owns stays indexed; taking changes the
    // address list alone.
    node->flags |= DRM_MM_BLOCK_SCANNED;
    mm->scan_count++;

    // The node's own links stay, so that give-back finds its place again;
    // the previous node's hole now reaches the next remaining node.
    list_unlink(&node->node_list);
    drm_mm_block* prev = block_of(node->node_list.prev);

    u64 start, end, at;
    // The gap is measured from the list because prev's hole_size still describes the old hole. It
    // grows with each neighbouring node taken, and a later take that also fits overwrites the hit.
    candidate_of(mm, prev, next_block(prev)->start, scan->colour, &start, &end);
    fit_request req = {scan->size, scan->alignment, scan->remainder_mask, scan->range_start, scan->range_end,
                       scan->mode};
    if (!fit_in_candidate(req, start, end, &at))
        return false;
    scan->hit_start = at;
    scan->hit_end = at + scan->size;
    return true;
}

bool drm_mm_scan_give_back(drm_mm_scan_roster* scan, drm_mm_block* node)
{
    node->flags &= ~DRM_MM_BLOCK_SCANNED;
    scan->allocator->scan_count--;
    list_head* prev = node->node_list.prev;
    // Nodes must come back in the reverse order of taking. From A, B, C, D, taking B and then C
    // leaves both with A as previous link. C first and then B restores the order, while B first
    // would end as A, C, B, D.
    list_link_between(&node->node_list, prev, prev->next);
    // True means the node overlaps the hit and has to be evicted to free it. A node that ends
    // exactly at hit_start or begins at hit_end does not count.
    return node->start + node->size > scan->hit_start && node->start < scan->hit_end;
}

drm_mm_block* drm_mm_scan_color_victim(drm_mm_scan_roster* scan)
{
    drm_mm_allocator* mm = scan->allocator;
    if (!mm->colour_adjust || list_empty(&mm->hole_stack))
        return nullptr;

    drm_mm_block* hole = nullptr;
    // Looks for the hole that encloses the whole hit, which exists only once the nodes in the hit
    // have been released. Releasing puts the merged hole at the front, so the search tends to end
    // early.
    for (list_head* link = mm->hole_stack.next; link != &mm->hole_stack; link = link->next) {
        drm_mm_block* node = container_of(link, &drm_mm_block::hole_stack);
        u64 hole_start = drm_mm_hole_start(node);
        if (hole_start <= scan->hit_start && hole_start + node->hole_size >= scan->hit_end) {
            hole = node;
            break;
        }
    }
    if (!hole)
        return nullptr;

    u64 start, end;
    candidate_of(mm, hole, drm_mm_hole_end(hole), scan->colour, &start, &end);
    // The hook still cuts into the hit. If the lower end moved up, the node owning the hole is
    // named; if the upper end came down, the node after it. Only one is named per call, the lower
    // side first.
    if (start > scan->hit_start)
        return hole;
    if (end < scan->hit_end)
        return next_block(hole);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Report.

void drm_mm_report(const drm_mm_allocator* mm, drm_print_sink* printer)
{
    u64 used = 0, free = 0;
    auto print_hole = [&](const drm_mm_block* node) {
        if (!node->hole_size)
            return;
        drm_printer_printf(printer, "%#018llx-%#018llx: %llu: free\n", drm_mm_hole_start(node), drm_mm_hole_end(node),
                           node->hole_size);
        free += node->hole_size;
    };
    // The head's hole comes ahead of the first node. Nodes taken by a scan are off the list and
    // missing from the totals until given back.
    const drm_mm_block* head = &mm->head_node;
    print_hole(head);
    for (const list_head* link = head->node_list.next; link != &head->node_list; link = link->next) {
        const drm_mm_block* node = block_of(link);
        drm_printer_printf(printer, "%#018llx-%#018llx: %llu: used\n", node->start, node->start + node->size,
                           node->size);
        used += node->size;
        print_hole(node);
    }
    drm_printer_printf(printer, "total: %llu, used %llu free %llu\n", used + free, used, free);
}

}  // namespace vmod

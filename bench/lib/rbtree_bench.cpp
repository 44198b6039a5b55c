// The red-black tree beside std::set, the list merge sort beside
// std::list::sort, and SipHash-2-4 in bytes per cycle. Each tree and sort
// benchmark times the module's work and the standard peer's on the same
// input and reports both and their ratio (module / peer; below 1 is
// faster).
#include <vantu/rbtree.h>
#include <vantu/siphash.h>
#include <vantu/sort.h>

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <numeric>
#include <random>
#include <set>
#include <vector>

using namespace vmod;

namespace {

using bench_clock = std::chrono::steady_clock;

// The tree links through the embedded node, so a keyed must stay at its address while it is
// linked; the benchmarks size their vectors before the first insert and never grow them.
struct keyed {
    u32 key;
    rb_tree_node node;
};

inline keyed* keyed_of(rb_tree_node* n) { return rb_entry(n, &keyed::node); }

// Descends with a pointer to the child slot rather than to the node, so an empty tree and a leaf's
// empty side take the same path: link ends at the null slot to fill, parent at its owner or null
// for the root. An equal key goes right and would be kept as a duplicate, where std::set would
// drop it; the keys passed in are distinct.
inline void tree_insert(rb_tree_root* root, keyed* k)
{
    rb_tree_node** link = &root->node;
    rb_tree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = k->key < keyed_of(parent)->key ? &parent->left : &parent->right;
    }
    // The node has to hang in its slot before the rebalance, which starts from it and may change
    // the root.
    rb_link_node(&k->node, parent, link);
    rb_insert_rebalance(&k->node, root);
}

// The tree's own look-up: down from the root, stopping at the key.
inline keyed* tree_find(const rb_tree_root* root, u32 key)
{
    rb_tree_node* n = root->node;
    while (n) {
        keyed* k = keyed_of(n);
        if (key < k->key)
            n = n->left;
        else if (k->key < key)
            n = n->right;
        else
            return k;
    }
    // Reached only for an absent key; the look-up benchmark asks only for keys it inserted.
    return nullptr;
}

// The keys 0 to n-1 times an odd constant, modulo 2^32. An odd multiplier is invertible there, so
// no two keys collide: 0 stays 0, 1 becomes 2654435761, 2 wraps to 1013904226. The fixed seed
// gives the same order in every run.
std::vector<u32> shuffled_keys(size_t n, u32 seed)
{
    std::vector<u32> keys(n);
    std::iota(keys.begin(), keys.end(), 0u);
    for (auto& k : keys)
        k = k * 2654435761u;  // distinct, spread
    std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
    return keys;
}

double seconds_since(bench_clock::time_point start)
{
    return std::chrono::duration<double>(bench_clock::now() - start).count();
}

// Takes the seconds summed over all iterations and the items handled in one iteration: 0.5 s over
// 100 iterations of 2000 items is 2500 ns per item. The ratio is 0 when the peer took no
// measurable time.
void report(benchmark::State& state, double module_s, double peer_s, size_t items)
{
    state.counters["module_ns"] = benchmark::Counter(module_s * 1e9 / static_cast<double>(items) /
                                                     static_cast<double>(state.iterations()));
    state.counters["peer_ns"] = benchmark::Counter(peer_s * 1e9 / static_cast<double>(items) /
                                                   static_cast<double>(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(peer_s > 0 ? module_s / peer_s : 0);
}

}  // namespace

// Inserting n keys in random order, then erasing them in another order.
static void BM_RbTreeInsertEraseVsStdSet(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<u32> keys = shuffled_keys(n, 1);
    // A permutation of indices, not of keys, so both sides erase the same keys in the same order:
    // the module through nodes[i], the peer through keys[i].
    std::vector<u32> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(2));
    std::vector<keyed> nodes(n);
    for (size_t i = 0; i < n; i++)
        nodes[i].key = keys[i];
    // The nodes are allocated outside the timed span and used again in each pass, which works
    // because a pass removes every node it inserted. The peer's time includes std::set's own
    // allocation and freeing of nodes.
    auto module = [&] {
        auto t0 = bench_clock::now();
        rb_tree_root root = {};
        for (auto& k : nodes)
            tree_insert(&root, &k);
        for (u32 i : order)
            rb_remove_node(&nodes[i].node, &root);
        benchmark::DoNotOptimize(root.node);
        return seconds_since(t0);
    };
    auto peer = [&] {
        auto t1 = bench_clock::now();
        {
            // The inner block ends the set's life before the clock is read, so its destruction is
            // timed too.
            std::set<u32> set;
            for (u32 k : keys)
                set.insert(k);
            for (u32 i : order)
                set.erase(keys[i]);
            benchmark::DoNotOptimize(set.size());
        }
        return seconds_since(t1);
    };
    double module_s = 0, peer_s = 0;
    bool module_first = true;
    for (auto _ : state) {
        // Taking turns at going first keeps warm caches and predictors fair.
        double p = module_first ? 0 : peer();
        double m = module();
        if (module_first)
            p = peer();
        module_first = !module_first;
        module_s += m;
        peer_s += p;
        // With UseManualTime the library's reported time is the module's alone; the peer shows up
        // only in the counters.
        state.SetIterationTime(m);
    }
    // Each key counts twice, once inserted and once erased: 1000 keys make 2000 items.
    report(state, module_s, peer_s, 2 * n);
}
BENCHMARK(BM_RbTreeInsertEraseVsStdSet)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Looking up every key of a full tree in random order.
static void BM_RbTreeLookupVsStdSet(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<u32> keys = shuffled_keys(n, 3);
    std::vector<keyed> nodes(n);
    rb_tree_root root = {};
    std::set<u32> set;
    for (size_t i = 0; i < n; i++) {
        nodes[i].key = keys[i];
        tree_insert(&root, &nodes[i]);
        set.insert(keys[i]);
    }
    // Shuffled again after the build, so look-ups don't follow the order in which the nodes were
    // inserted.
    std::shuffle(keys.begin(), keys.end(), std::mt19937(4));
    double module_s = 0, peer_s = 0;
    bool peer_first = false;
    for (auto _ : state) {
        // Alternating who goes first keeps warm caches and predictors fair.
        double m = 0, p = 0;
        for (int side = 0; side < 2; side++) {
            auto t = bench_clock::now();
            // True on exactly one of the two sides: with peer_first false the module runs at side
            // 0 and the peer at side 1, with peer_first true the other way round.
            if ((side == 0) != peer_first) {
                for (u32 k : keys)
                    benchmark::DoNotOptimize(tree_find(&root, k));
                m = seconds_since(t);
            } else {
                for (u32 k : keys)
                    benchmark::DoNotOptimize(set.find(k));
                p = seconds_since(t);
            }
        }
        peer_first = !peer_first;
        module_s += m;
        peer_s += p;
        state.SetIterationTime(m);
    }
    report(state, module_s, peer_s, n);
}
BENCHMARK(BM_RbTreeLookupVsStdSet)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);

namespace {

struct sorted_item {
    u32 key;
    list_head link;
};

// Negative, zero or positive by key. Comparing instead of subtracting matters for unsigned keys: 1
// - 0xffffffff wraps to 2 and would order them wrongly.
int compare_items(void*, const list_head* a, const list_head* b)
{
    u32 ka = container_of(a, &sorted_item::link)->key;
    u32 kb = container_of(b, &sorted_item::link)->key;
    return ka < kb ? -1 : ka > kb;
}

}  // namespace

// Sorting a list of n nodes in random order, both sides stable merge sorts.
static void BM_ListSortVsStdListSort(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<u32> keys(n);
    std::mt19937 rng(5);
    for (auto& k : keys)
        k = rng();
    std::vector<sorted_item> items(n);
    double module_s = 0, peer_s = 0;
    bool module_first = true;
    for (auto _ : state) {
        // The sort relinks the items, so each iteration builds the list anew in the unsorted key
        // order, outside the timed spans; the peer list is copied afresh for the same reason.
        list_head head;
        list_init(&head);
        for (size_t i = 0; i < n; i++) {
            items[i].key = keys[i];
            list_add_tail(&items[i].link, &head);
        }
        std::list<u32> peer(keys.begin(), keys.end());

        auto sort_module = [&] {
            auto t0 = bench_clock::now();
            list_merge_sort(nullptr, &head, compare_items);
            benchmark::DoNotOptimize(head.next);
            return seconds_since(t0);
        };
        auto sort_peer = [&] {
            auto t1 = bench_clock::now();
            peer.sort();
            benchmark::DoNotOptimize(peer.front());
            return seconds_since(t1);
        };
        // Taking turns at going first, as the other pairs do.
        double p = module_first ? 0 : sort_peer();
        double m = sort_module();
        if (module_first)
            p = sort_peer();
        module_first = !module_first;

        module_s += m;
        peer_s += p;
        state.SetIterationTime(m);
    }
    report(state, module_s, peer_s, n);
}
BENCHMARK(BM_ListSortVsStdListSort)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// SipHash-2-4 of short inputs, in bytes per processor cycle.
static void BM_SipHashBytesPerCycle(benchmark::State& state)
{
    size_t len = static_cast<size_t>(state.range(0));
    // The start offset below goes up to 31, so the last byte read is at most len + 30, inside the
    // 64 spare bytes.
    std::vector<u8> data(len + 64);
    std::iota(data.begin(), data.end(), u8{0});
    siphash_key key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    // Many hashes between two counter reads make the cost of the reads themselves small beside the
    // work.
    constexpr int rounds = 1024;
    u64 cycles = 0;
    for (auto _ : state) {
        u64 h = 0;
        u64 start = __rdtsc();
        // The offset cycles through 0 to 31, which varies both input and alignment; folding each
        // result into h keeps the calls from being dropped.
        for (int i = 0; i < rounds; i++)
            h ^= siphash_bytes(data.data() + (i & 31), len, key);
        cycles += __rdtsc() - start;
        benchmark::DoNotOptimize(h);
    }
    // For 8-byte inputs one iteration hashes 8 * 1024 = 8192 bytes.
    double bytes = static_cast<double>(len) * rounds * static_cast<double>(state.iterations());
    state.counters["bytes_per_cycle"] = benchmark::Counter(cycles ? bytes / static_cast<double>(cycles) : 0);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SipHashBytesPerCycle)->Arg(8)->Arg(64);

// The GT's microcontrollers as a driver meets them: the WOPCM registers
// that lock with their first write, the firmware DMA and the GuC's boot
// (to ready, or to each failure the driver decodes), the MMIO request
// channel with its retry and busy replies, the command transport with its
// replies, events and refusals, GuC-scheduled contexts, and the HuC's
// verification. Images are synthetic ones written from the file layout.
#include "gt_support.h"

#include "gpu/uc_image.h"
#include "host/disk.h"

#include <fstream>
#include <iterator>

using namespace gt_test;
using sim::gpu::guc_boot;

namespace {

constexpr u32 wopcm_guc_base = 0x40000;
constexpr u32 wopcm_guc_size = 0x80000;
constexpr u32 guc_image_gtt = 0x400000;
constexpr u32 huc_image_gtt = 0x440000;
constexpr u32 huc_rsa_gtt = 0x480000;
constexpr u32 ct_gtt = 0x500000;          // descriptors, then the H2G ring, then the G2H ring
constexpr u32 h2g_desc = ct_gtt, g2h_desc = ct_gtt + 0x800;
constexpr u32 h2g_ring = ct_gtt + 0x1000, g2h_ring = ct_gtt + 0x2000;
constexpr u32 h2g_dwords = 1024, g2h_dwords = 4096;
constexpr u32 pool_gtt = 0x600000;        // context descriptors, 128 bytes each
constexpr u32 slpc_gtt = 0x610000;

// Reply types in send register 0 and on the G2H ring.
constexpr u32 reply_busy = 3, reply_retry = 5, reply_failure = 6, reply_success = 7;
constexpr u32 reply_none = 0;   // nothing but busy within the loader's second
u32 reply_type(u32 header) { return header >> 28 & 7; }
bool reply_from_guc(u32 header) { return header >> 31; }

}  // namespace

class Uc : public GtTest {
public:
    sim::gpu::guc_model& guc() { return *gt().guc(); }
    u32 send_reg(u32 i) const { return (fam().gen >= 11 ? 0x190240 : 0xc180) + 4 * i; }
    u32 doorbell() const { return fam().gen >= 11 ? 0x1901f0 : 0xc4c8; }

    // Bytes into the global GTT at `gtt`, page by page.
    void put_bytes(u32 gtt, const std::vector<u8>& bytes)
    {
        for (u32 off = 0; off < bytes.size(); off += host_page_size) {
            u32 p = place(gtt + off);
            std::memcpy(ram(p), bytes.data() + off, std::min<size_t>(host_page_size, bytes.size() - off));
        }
    }
    // The GGTT pages [gtt, gtt + bytes) bound to fresh pages; their physical
    // addresses.
    std::vector<u32> area(u32 gtt, u32 bytes)
    {
        std::vector<u32> pages;
        for (u32 off = 0; off < bytes; off += host_page_size)
            pages.push_back(place(gtt + off));
        return pages;
    }
    void program_wopcm()
    {
        wr(0xc050, wopcm_guc_size);
        wr(0xc340, wopcm_guc_base | 2);
    }
    // The DMA the loader makes; true once it completed.
    bool dma(u32 src, u32 dst, u32 size, u32 flags)
    {
        wr(0xc300, src);
        wr(0xc304, 0);
        wr(0xc308, dst);
        wr(0xc30c, 0x70000);
        wr(0xc310, size);
        wr(0xc314, (flags | 1) << 16 | flags | 1);
        bool done = wait_for([&] { return !(rd(0xc314) & 1); }, 1'000'000);
        wr(0xc314, flags << 16);
        return done;
    }
    // The GuC domain reset as the loader sanitises before each load.
    bool reset_guc()
    {
        u32 bit = fam().gen >= 11 ? 0x8 : 0x20;
        wr(0x941c, bit);
        return wait_for([&] { return !(rd(0x941c) & bit); });
    }
    // The GuC's image uploaded with its signature in the RSA scratch
    // registers, after a reset (and what the loader uploads before it); the
    // status once the boot settled.
    u32 boot(const sim::gpu::uc_image_spec& spec = {}, guc_boot outcome = guc_boot::ready,
             const std::function<void()>& before = {})
    {
        EXPECT_TRUE(reset_guc());
        std::vector<u8> img = sim::gpu::uc_image(spec);
        put_bytes(guc_image_gtt, img);
        u32 upload = static_cast<u32>(img.size()) - sim::gpu::uc_rsa_bytes;
        for (u32 i = 0; i < 64; i++) {
            u32 v;
            std::memcpy(&v, img.data() + upload + 4 * i, 4);
            wr(0xc200 + 4 * i, v);
        }
        guc().set_boot(outcome);
        program_wopcm();
        if (before)
            before();
        EXPECT_TRUE(dma(guc_image_gtt, 0x2000, upload, 0x10)) << "the GuC's DMA did not complete";
        wait_for([&] { return ready(rd(0xc000)); }, 1'000'000);
        return rd(0xc000);
    }
    // Ready as the loader decodes it.
    static bool ready(u32 status)
    {
        u32 uk = status >> 8 & 0xff;
        return uk == 0xf0 || (uk == 0x30 && (status & 1u << 16));
    }

    // One MMIO request: the reply header once the GuC wrote one (0: none).
    u32 mmio(std::initializer_list<u32> req, u64 limit_ns = 1'000'000)
    {
        u32 i = 0;
        for (u32 v : req)
            wr(send_reg(i++), v);
        wr(doorbell(), 1);
        wait_for([&] { return reply_from_guc(rd(send_reg(0))); }, limit_ns);
        u32 h = rd(send_reg(0));
        return reply_from_guc(h) ? h : 0;
    }

    // The CT buffers registered, G2H first; the GuC's interrupt let through.
    void start_ct()
    {
        area(ct_gtt, 0x6000);
        ASSERT_EQ(reply_type(mmio({0x4505, 0x103, g2h_desc, g2h_ring})), reply_success);
        ASSERT_EQ(reply_type(mmio({0x4505, 0x000, h2g_desc, h2g_ring})), reply_success);
        if (fam().gen >= 11) {
            wr(0x190038, 0x80000000);
            wr(0x1900e8, 0x7fffffff);
        } else {
            wr(0x44324, 0x7fffffff);
            wr(0x4432c, 0x80000000);
        }
    }
    u32 gtt32(u32 gtt) { u32 v = 0; gpu().gt().mem().read(sim::gpu::gpu_space{}, gtt, &v, 4, {}); return v; }
    void set_gtt32(u32 gtt, u32 v) { gpu().gt().mem().write32(sim::gpu::gpu_space{}, gtt, v, {}); }
    // One H2G message (type 0 request or 1 event) with its fence.
    void h2g(u32 fence, u32 type, u32 action, std::vector<u32> payload)
    {
        u32 tail = gtt32(h2g_desc + 4);
        std::vector<u32> m = {fence << 16 | static_cast<u32>(payload.size() + 1), type << 28 | action};
        m.insert(m.end(), payload.begin(), payload.end());
        for (u32 v : m) {
            set_gtt32(h2g_ring + 4 * tail, v);
            tail = (tail + 1) % h2g_dwords;
        }
        set_gtt32(h2g_desc + 4, tail);
        wr(doorbell(), 1);
    }
    // The next G2H message (CT header first), or nothing within the limit.
    std::vector<u32> g2h(u64 limit_ns = 1'000'000)
    {
        if (!wait_for([&] { return gtt32(g2h_desc) != gtt32(g2h_desc + 4); }, limit_ns))
            return {};
        u32 head = gtt32(g2h_desc);
        u32 len = (gtt32(g2h_ring + 4 * head) & 0xff) + 1;
        std::vector<u32> m;
        for (u32 i = 0; i < len; i++)
            m.push_back(gtt32(g2h_ring + 4 * ((head + i) % g2h_dwords)));
        set_gtt32(g2h_desc, (head + len) % g2h_dwords);
        return m;
    }
    void ring_doorbell() { wr(doorbell(), 1); }
    bool guc_interrupt()
    {
        if (fam().gen >= 11)
            return rd(0x190018) & 1u << 25;
        return rd(0x44328) & 1u << 31;
    }
};

// ---------------------------------------------------------------------------
// WOPCM.

TEST_P(Uc, WopcmRegistersReadZeroThenLockWithTheirFirstWrite)
{
    run([&] {
        map_gt();
        EXPECT_EQ(rd(0xc050), 0u);
        EXPECT_EQ(rd(0xc340), 0u);
        program_wopcm();
        EXPECT_EQ(rd(0xc050) & 0xfffff001, wopcm_guc_size | 1);
        EXPECT_EQ(rd(0xc340) & 0xffffc003, wopcm_guc_base | 3) << "offset, HuC agent and valid bits";
        wr(0xc050, 0x20000);
        wr(0xc340, 0x10000);
        EXPECT_EQ(rd(0xc050), wopcm_guc_size | 1) << "a locked size register took a write";
        EXPECT_EQ(rd(0xc340), wopcm_guc_base | 3) << "a locked offset register took a write";
    });
}

class UcLocked : public Uc {
    sim::machine_config config() override
    {
        return named_with("laptop-tgl", [](sim::gpu::gpu_config& g) {
            g.gt.guc.wopcm_locked = true;
            g.gt.guc.locked_offset = 0x80000;
            g.gt.guc.locked_size = 0x20000;
        });
    }
};

TEST_P(UcLocked, AnEarlierBootLeavesTheRegistersLockedAtItsValues)
{
    run([&] {
        map_gt();
        EXPECT_EQ(rd(0xc050), 0x20001u);
        EXPECT_EQ(rd(0xc340), 0x80001u);
        program_wopcm();
        EXPECT_EQ(rd(0xc050), 0x20001u) << "the driver's partition replaced a locked one";
        EXPECT_EQ(rd(0xc340), 0x80001u);
    });
}

// A DMA the WOPCM cannot take never completes; a GuC reset clears it.
TEST_P(Uc, AnUploadTheWopcmRefusesNeverCompletes)
{
    run([&] {
        map_gt();
        std::vector<u8> img = sim::gpu::uc_image({});
        put_bytes(guc_image_gtt, img);
        u32 upload = static_cast<u32>(img.size()) - sim::gpu::uc_rsa_bytes;
        EXPECT_FALSE(dma(guc_image_gtt, 0x2000, upload, 0x10)) << "an upload before WOPCM was partitioned";
        ASSERT_TRUE(reset_guc());
        EXPECT_EQ(rd(0xc314) & 1, 0u) << "the GuC reset left the DMA running";
        EXPECT_EQ(rd(0xc000) & 1, 1u) << "the MIA core is not held in reset";

        ASSERT_TRUE(ready(boot()));
        EXPECT_FALSE(dma(guc_image_gtt, 0x2000, upload, 0x10)) << "an upload over the running GuC's WOPCM";
        EXPECT_FALSE(dma(guc_image_gtt, wopcm_guc_size - 0x1000, upload, 0x10)) << "an upload past the GuC region";
        EXPECT_FALSE(guc().refusals().empty());
    });
}

// ---------------------------------------------------------------------------
// Boot.

struct guc_boot_case {
    const char* what;
    guc_boot outcome;
    bool good_signature;
    bool ready;
    u32 bootrom;   // status bits 7:1
    u32 ukernel;   // status bits 15:8
};

const guc_boot_case guc_boot_cases[] = {
    {"a good image boots to ready", guc_boot::ready, true, true, 0x76, 0xf0},
    {"the low-power ready form counts as ready", guc_boot::low_power_ready, true, true, 0x76, 0x30},
    {"an image with a bad signature stops in the boot ROM", guc_boot::ready, false, false, 0x50, 0x00},
    {"a boot ROM refusing any image", guc_boot::bad_signature, true, false, 0x50, 0x00},
    {"a uKernel exception", guc_boot::exception, true, false, 0x76, 0x70},
    {"a uKernel that never gets ready", guc_boot::hang, true, false, 0x76, 0x20},
};

TEST_P(Uc, TheBootStatusReachesReadyOrTheRequestedFailure)
{
    for (const guc_boot_case& c : guc_boot_cases) {
        SCOPED_TRACE(c.what);
        run([&] {
            map_gt();
            wr(0xc180 + 4 * 4, 0x1234);  // boot parameter 3
            wr(0xc180 + 4 * 5, 0x1234);  // parameter 4: the ADS page, doubled
            u32 status = boot({.good_signature = c.good_signature}, c.outcome);
            EXPECT_EQ(ready(status), c.ready) << std::hex << status;
            EXPECT_EQ(status >> 1 & 0x7f, c.bootrom) << std::hex << status;
            EXPECT_EQ(status >> 8 & 0xff, c.ukernel) << std::hex << status;
            EXPECT_EQ(status & 1, 0u) << "the MIA core still in reset";
            if (c.ukernel == 0x70)
                EXPECT_NE(rd(0xc180 + 4 * 13), 0u) << "no instruction pointer for the exception";
            if (c.ready) {
                EXPECT_EQ(guc().boot_params()[3], 0x1234u) << "the boot parameters the GuC read";
                EXPECT_EQ(guc().ads_address(), 0x91a000u) << "the ADS the boot parameters name";
            }
        });
    }
}

// ---------------------------------------------------------------------------
// MMIO requests.

struct guc_mmio_case {
    const char* what;
    u32 retries;
    u64 busy_ns;
    u32 action;
    std::vector<u32> replies;   // types seen, in order, before the request is answered or given up
};

const guc_mmio_case guc_mmio_cases[] = {
    {"an action gets its success reply", 0, 0, 0x5507, {reply_success}},
    {"an unknown action fails", 0, 0, 0x7777, {reply_failure}},
    {"retry replies are answered by sending again", 2, 0, 0x5507, {reply_retry, reply_retry, reply_success}},
    {"a busy GuC answers within the second", 0, 200'000, 0x5507, {reply_busy, reply_success}},
    {"a GuC busy for longer than the second", 0, 2'000'000'000, 0x5507, {reply_busy, reply_none}},
};

TEST_P(Uc, MmioRequestsGetTheirReplies)
{
    for (const guc_mmio_case& c : guc_mmio_cases) {
        SCOPED_TRACE(c.what);
        run([&] {
            map_gt();
            ASSERT_TRUE(ready(boot()));
            guc().set_mmio_retries(c.retries);
            guc().set_mmio_busy(c.busy_ns);
            std::vector<u32> seen;
            u32 h = mmio({c.action});
            while (h && seen.size() < c.replies.size()) {
                seen.push_back(reply_type(h));
                if (reply_type(h) == reply_retry) {
                    h = mmio({c.action});
                } else if (reply_type(h) == reply_busy) {
                    // The loader gives a busy GuC a second (slept in ticks).
                    u32 ticks = 0;
                    while (reply_type(h = rd(send_reg(0))) == reply_busy && ticks++ < 1'000'000'000 / sim::tick_ns)
                        Delay(1);
                    if (reply_type(h) == reply_busy) {
                        seen.push_back(reply_none);
                        break;
                    }
                } else {
                    break;
                }
            }
            EXPECT_EQ(seen, c.replies);
        });
    }
}

TEST_P(Uc, AGucThatDoesNotRunAnswersNoRequest)
{
    run([&] {
        map_gt();
        EXPECT_EQ(mmio({0x5507}, 100'000), 0u);
    });
}

// ---------------------------------------------------------------------------
// Command transport.

TEST_P(Uc, ACtRequestGetsItsReplyAndTheGucReportsAResetUnasked)
{
    run([&] {
        map_gt();
        // SLPC answers only when the boot parameters turn it on (feature
        // flag 4 in parameter 2), and reads its page's size word first.
        ASSERT_TRUE(ready(boot({}, guc_boot::ready, [&] { wr(0xc18c, 4); })));
        start_ct();
        area(slpc_gtt, 0x2000);
        set_gtt32(slpc_gtt, 0x2000);
        h2g(7, 0, 0x3003, {0x002 << 8 | 2, slpc_gtt, 0});
        std::vector<u32> m = g2h();
        ASSERT_EQ(m.size(), 2u) << "no reply to the SLPC reset";
        EXPECT_EQ(m[0], 7u << 16 | 1) << "the reply's fence and length";
        EXPECT_EQ(m[1], 0xf0000000u) << "a success reply from the GuC";
        EXPECT_TRUE(guc_interrupt()) << "the GuC raised no interrupt";
        EXPECT_TRUE(wait_for([&] { return gtt32(slpc_gtt + 4) == 3; })) << "SLPC is not running";

        // A context the GuC resets on its own: an event, fence 0.
        area(pool_gtt, 0x1000);
        set_gtt32(pool_gtt + 0, 0x20000 | 0x109);
        set_gtt32(pool_gtt + 12, 1);
        h2g(8, 1, 0x4502, {0, pool_gtt});
        EXPECT_TRUE(g2h(100'000).empty()) << "a non-blocking registration was answered";
        ASSERT_TRUE(guc().reset_context(0));
        m = g2h();
        EXPECT_EQ(m, (std::vector<u32>{2, 0x90001008, 0})) << "the context-reset event";
    });
}

// Enabling a registered context's scheduling runs its ring on its engine;
// later work is handed over by scheduling it again. The GuC confirms
// scheduling changes and deregistration with its events.
TEST_P(Uc, ARegisteredContextIsScheduledOntoItsEngine)
{
    run([&] {
        map_gt();
        ASSERT_TRUE(ready(boot()));
        start_ct();
        u32 hwsp = place(0x10000);
        wr(rcs + 0x80, 0x10000);
        enable_execlists(rcs);
        rewind_csb(rcs, hwsp);
        u32 target = place(0x300000);
        context c = make_context(rcs, 0x20000, 0x30000, 5);
        std::vector<u32> ring = store_dword(0x300000, 0x600d);
        put(c.ring_phys, 0, ring);
        set_image(c, 7, static_cast<u32>(4 * ring.size()));
        area(pool_gtt, 0x1000);
        set_gtt32(pool_gtt + 128 * 5, static_cast<u32>(c.desc()));
        set_gtt32(pool_gtt + 128 * 5 + 12, 1);

        h2g(1, 1, 0x4502, {5, pool_gtt + 128 * 5});
        h2g(2, 1, 0x1001, {5, 1});
        EXPECT_EQ(g2h(), (std::vector<u32>{3, 0x90001002, 5, 1})) << "scheduling enable was not confirmed";
        EXPECT_TRUE(guc().context_registered(5));
        ASSERT_TRUE(wait_for([&] { return peek(target, 0) == 0x600d; })) << gt().report();
        EXPECT_EQ(guc().submissions(), 1u) << "enabling scheduling runs the context once";

        // New work once the context left its engine (which saved its image):
        // the ring grows and the image's tail follows.
        ASSERT_TRUE(wait_for([&] { return !gt().engine(0)->context_loaded(); })) << gt().report();
        std::vector<u32> more = store_dword(0x300004, 0xbeef);
        put(c.ring_phys, static_cast<u32>(4 * ring.size()), more);
        set_image(c, 7, static_cast<u32>(4 * (ring.size() + more.size())));
        h2g(3, 1, 0x1000, {5});
        ASSERT_TRUE(wait_for([&] { return peek(target, 4) == 0xbeef; })) << gt().report();
        EXPECT_EQ(guc().submissions(), 2u);
        EXPECT_EQ(guc().runs_of(5), 2u);
        h2g(4, 1, 0x4503, {5});
        EXPECT_EQ(g2h(), (std::vector<u32>{2, 0x90004600, 5})) << "deregistration was not confirmed";
        EXPECT_FALSE(guc().context_registered(5));
    });
}

// What the firmware refuses: actions for a context nobody registered (a
// failure reply with the message's fence), and rings whose descriptor is
// broken (marked in its status, nothing more read).
struct guc_refusal_case {
    const char* what;
    void (*act)(Uc& t);
    u32 h2g_status;      // the H2G descriptor's status afterwards
    bool failure_reply;  // a failure reply on the G2H ring
};

const guc_refusal_case guc_refusal_cases[] = {
    {"scheduling an unregistered context", [](Uc& t) { t.h2g(9, 1, 0x1000, {42}); }, 0, true},
    {"enabling scheduling of an unregistered context", [](Uc& t) { t.h2g(9, 1, 0x1001, {42, 1}); }, 0, true},
    {"a tail outside the ring",
     [](Uc& t) {
         t.set_gtt32(h2g_desc + 4, h2g_dwords + 3);
         t.ring_doorbell();
     },
     1, false},
    {"a message longer than what was written",
     [](Uc& t) {
         t.set_gtt32(h2g_ring, 9u << 16 | 10);
         t.set_gtt32(h2g_desc + 4, 2);
         t.ring_doorbell();
     },
     2, false},
};

TEST_P(Uc, TheFirmwareRefusesWhatAWrongDriverSends)
{
    for (const guc_refusal_case& c : guc_refusal_cases) {
        SCOPED_TRACE(c.what);
        run([&] {
            map_gt();
            ASSERT_TRUE(ready(boot()));
            start_ct();
            size_t refused = guc().refusals().size();
            u32 submitted = guc().submissions();
            c.act(*this);
            std::vector<u32> m = g2h(200'000);
            EXPECT_EQ(gtt32(h2g_desc + 8), c.h2g_status);
            if (c.failure_reply) {
                ASSERT_EQ(m.size(), 2u);
                EXPECT_EQ(m[0] >> 16, 9u) << "the failure reply's fence";
                EXPECT_EQ(reply_type(m[1]), reply_failure);
            } else {
                EXPECT_TRUE(m.empty());
            }
            EXPECT_GT(guc().refusals().size(), refused);
            EXPECT_EQ(guc().submissions(), submitted);
        });
    }
}

// ---------------------------------------------------------------------------
// HuC.

struct huc_auth_case {
    const char* what;
    bool upload;
    bool good_image;
    bool right_signature;   // the copy handed to the GuC is the image's
    bool verified;
};

const huc_auth_case huc_auth_cases[] = {
    {"a good upload is verified", true, true, true, true},
    {"nothing uploaded", false, true, true, false},
    {"an image whose signature does not match", true, false, true, false},
    {"another image's signature handed over", true, true, false, false},
};

TEST_P(Uc, TheHucIsVerifiedOnlyAfterAGoodUpload)
{
    for (const huc_auth_case& c : huc_auth_cases) {
        SCOPED_TRACE(c.what);
        run([&] {
            map_gt();
            std::vector<u8> img = sim::gpu::uc_image({.major = 7, .minor = 9, .code_bytes = 0x8000,
                                                      .good_signature = c.good_image, .seed = 9});
            u32 upload = static_cast<u32>(img.size()) - sim::gpu::uc_rsa_bytes;
            put_bytes(huc_image_gtt, img);
            // The loader uploads the HuC before the GuC that verifies it.
            ASSERT_TRUE(ready(boot({}, guc_boot::ready, [&] {
                if (c.upload)
                    EXPECT_TRUE(dma(huc_image_gtt, 0, upload, 0x200));
            })));
            start_ct();
            std::vector<u8> sig(img.end() - sim::gpu::uc_rsa_bytes, img.end());
            if (!c.right_signature)
                sig = std::vector<u8>(sim::gpu::uc_rsa_bytes, 0x5a);
            put_bytes(huc_rsa_gtt, sig);
            h2g(11, 0, 0x4000, {huc_rsa_gtt});
            std::vector<u32> m = g2h();
            ASSERT_EQ(m.size(), 2u);
            EXPECT_EQ(reply_type(m[1]), reply_success) << "the GuC did not acknowledge the request";
            u32 reg = fam().gen >= 11 ? 0xc1dc : 0xd3b0, bit = fam().gen >= 11 ? 0x1 : 0x80;
            EXPECT_EQ(wait_for([&] { return (rd(reg) & bit) != 0; }, 1'000'000), c.verified);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Families, Uc, testing::Values(&gen9, &gen12), family_name);
INSTANTIATE_TEST_SUITE_P(Families, UcLocked, testing::Values(&gen12), family_name);

// A machine keeps synthetic firmware files in its disk folder, where the
// driver's firmware loader looks for them.
class UcDisk : public Uc {
    sim::machine_config config() override
    {
        return named_with("laptop-tgl", [](sim::gpu::gpu_config& g) {
            g.gt.guc.images.push_back({"sys/drivers/firmware/vyra/tgl_guc_62.0.0.bin", {.code_bytes = 0x2000}});
            g.gt.guc.images.push_back({"/sys/drivers/firmware/vyra/tgl_huc_7.9.3.bin", {.major = 7, .minor = 9}});
        });
    }
};

TEST_P(UcDisk, TheMachinesFirmwareFilesAreOnItsDisk)
{
    struct {
        const char* host_path;
        sim::gpu::uc_image_spec spec;
    } files[] = {
        {"/sys/drivers/firmware/vyra/tgl_guc_62.0.0.bin", {.code_bytes = 0x2000}},
        {"/sys/drivers/firmware/vyra/tgl_huc_7.9.3.bin", {.major = 7, .minor = 9}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.host_path);
        auto file = machine().drive().resolve(f.host_path);
        ASSERT_TRUE(file);
        std::ifstream in(*file, std::ios::binary);
        std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, sim::gpu::uc_image(f.spec));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, UcDisk, testing::Values(&gen12), family_name);

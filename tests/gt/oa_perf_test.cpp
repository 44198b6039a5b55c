// OA performance monitoring after a full driver load on simulated
// machines: metrics configurations added and removed through their ioctls
// (allow lists, masked registers, duplicate UUIDs), the stream-open checks,
// and a valid open that programs the OA unit and the render contexts from
// the GPU, waits out the NOA delay, meets the host's refusal of a stream
// descriptor and undoes it all.
#include "support/module_loader.h"
#include "support/text_helpers.h"
#include "support/user_memory.h"
#include "vyra/machine_jobs.h"

#include "gpu/gpu.h"
#include "gpu/regfile.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"

#include <drm/drm_file.h>
#include <vantu/errno.h>
#include <vantu/pci.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// PCI packs a device and function number into one byte, device in the upper five bits and function
// in the lower three, so device 2, function 0 becomes 0x10.
constexpr u32 oa_gpu_devfn = 2 << 3;

// Runs the module's entry, then fetches the GPU on bus 0 and returns the driver's private pointer
// from it. The result is null when no such device exists or when no driver data was attached to
// it, so callers record "bound" and stop there before using it.
vyra_device* oa_loaded_device()
{
    (void)call_module_entry("-v7 -d2");
    zuv_pci_dev* pdev = pci_dev_lookup(0, oa_gpu_devfn);
    return pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
}

using reg_list = std::vector<oa_reg>;

// A configuration's lists copied into the running program's memory.
struct user_config {
    // Zeroed first, so that any field the constructor does not fill reaches the driver as 0.
    drm_vyra_oa_config_param param = {};
    // Each count comes from its own list, so param is consistent as built; tests that need a count
    // and a list that disagree change param afterwards. The uuid must have at least 36 readable
    // characters.
    user_config(sim::machine& m, const char* uuid, const reg_list& mux, const reg_list& boolean, const reg_list& flex)
    {
        // 32 hex digits and 4 hyphens make 36 bytes; the terminating zero is left out. The
        // misplaced-hyphen case also has 36 characters (9, 3, 4, 4 and 12 digits), so it tests the
        // position of the hyphens and not the length.
        std::memcpy(param.uuid, uuid, 36);
        param.n_mux_regs = static_cast<u32>(mux.size());
        param.n_boolean_regs = static_cast<u32>(boolean.size());
        param.n_flex_regs = static_cast<u32>(flex.size());
        param.mux_regs_ptr = copy(m, mux);
        param.boolean_regs_ptr = copy(m, boolean);
        param.flex_regs_ptr = copy(m, flex);
    }
    // Copies a list byte for byte into a fresh user buffer and returns its address as the ioctl
    // field wants it.
    static u64 copy(sim::machine& m, const reg_list& l)
    {
        // An empty list gives address 0 to go with its count of 0. The null-list check relies on
        // this: it raises only the count and finds the pointer already null.
        if (l.empty())
            return 0;
        u8* p = user_buffer(m, static_cast<u32>(l.size() * sizeof(oa_reg)));
        std::memcpy(p, l.data(), l.size() * sizeof(oa_reg));
        return user_field(p);
    }
};

// A host program's DRM file with its client record, closed at scope exit.
struct client_file {
    drm_dev* drm;
    drm_file_priv file = {};
    // Members are initialised in the order they are declared, so drm and file must stay above this
    // one: its initialiser passes both to vyra_client_open. Zero means the open succeeded.
    int opened;
    explicit client_file(vyra_device* dev) : drm(&dev->drm), opened(vyra_client_open(drm, &file)) {}
    ~client_file()
    {
        // A failed open left no client to close, so only a successful one is undone.
        if (opened == 0)
            vyra_client_close(drm, &file);
    }
};

// Returns the new configuration's id, or a negative errno. The parameter block is taken by value,
// so the ioctl works on a copy and the caller's block stays as it was. Each call opens and closes
// its own client, so a configuration outlives the client that added it and can be removed through
// another.
int add_config(vyra_device* dev, drm_vyra_oa_config_param param)
{
    client_file f(dev);
    return vyra_perf_config_add_ioctl(&dev->drm, &param, &f.file);
}

// The id stays 64 bits wide all the way to the ioctl, which lets a test pass one that does not fit
// 32 bits.
int remove_config(vyra_device* dev, u64 id)
{
    client_file f(dev);
    return vyra_perf_config_remove_ioctl(&dev->drm, &id, &f.file);
}

// Two 64-bit words, id then value, copied unchanged into user memory as one element of the
// property list.
struct prop {
    u64 id, value;
};

// Puts the properties in user memory and opens a stream through a client that lives only for this
// call. An empty vector is passed as count 0 with a null pointer. The result is the ioctl's own, a
// negative errno on refusal.
int open_stream(sim::machine& m, vyra_device* dev, const std::vector<prop>& props, u32 flags = 0)
{
    drm_vyra_perf_open_param param = {flags, static_cast<u32>(props.size()), 0};
    if (!props.empty()) {
        u8* p = user_buffer(m, static_cast<u32>(props.size() * sizeof(prop)));
        std::memcpy(p, props.data(), props.size() * sizeof(prop));
        param.properties_ptr = user_field(p);
    }
    client_file f(dev);
    return vyra_perf_open_stream_ioctl(&dev->drm, &param, &f.file);
}

// Mixes lower-case and upper-case hex digits, so the format check has to accept both; the board is
// expected to show them as given.
const char uuid_a[] = "01234567-89ab-cdef-0123-456789ABCDEF";
const char uuid_b[] = "11111111-2222-3333-4444-555555555555";

// ---------------------------------------------------------------------------
// Configurations.

struct config_case {
    // Shown as the trace when a check on this case fails.
    const char* what;
    const char* uuid;
    reg_list mux, boolean, flex;
    // Compared exactly, so an expected id also fixes how many earlier cases of the same run were
    // added: ids start at 2 and the lowest free one is taken.
    int result;             // > 0: an id is expected
    const char* message;    // a line the board shows, or null
};

// What one run recorded. The run itself only stores values here, and the tests check them once it
// has ended.
struct config_seen {
    bool bound = false;
    std::vector<int> results;
    std::vector<u32> mux_values;  // of the first valid configuration, as stored
    int duplicate = 0, first_kept = 0;
    int remove_unknown = 0, remove_wide = 0, remove_first = 0, readd = 0;
    int null_list = 0, bad_address = 0;
    std::vector<int> too_long;  // lists of 2^28 and 2^29 registers
    std::string board;
};

// Order matters: the first case is the only valid one and takes id 2, which the steps after the
// cases look up and remove. The refused cases can share uuid_b because none of them is added, so
// no duplicate arises. Flex address 0xe45c + 4 is 0xe460, 8 bytes past the accepted 0xe458.
const std::vector<config_case> gen9_config_cases = {
    {"mux, boolean and flex registers", uuid_a, {{0xe180, 0xffffffff}, {0x20cc, 0xffffffff}, {0x9888, 0x12345678}},
     {{0x2710, 0xabc}}, {{0xe458, 1}}, 2, "Added config 01234567-89ab-cdef-0123-456789ABCDEF id=2"},
    {"a boolean counter outside the allow list", uuid_b, {}, {{0x2708, 1}}, {}, -EINVAL,
     "Invalid oa_reg address: 2708"},
    {"a flex register that is not an EU counter", uuid_b, {}, {}, {{0xe45c + 4, 1}}, -EINVAL,
     "Failed to create OA config for flex_regs"},
    {"no registers", uuid_b, {}, {}, {}, -EINVAL, "No OA registers given"},
    {"a hyphen out of place", "111111111-222-3333-4444-555555555555", {{0x9888, 1}}, {}, {}, -EINVAL,
     "Invalid uuid format for OA config"},
};

// Loads the driver on the named machine, adds the cases in order on that one device, then runs a
// fixed series of follow-up steps on id 2 and on malformed lists. The follow-ups run for every
// machine, but only the first test checks them; the others read just the results and the board.
config_seen run_configs(const char* machine, const std::vector<config_case>& cases)
{
    auto r = run_on_machines<config_seen>(
        1, [&](size_t) { return *sim::named_machine(machine); },
        [&](size_t, sim::machine& m, config_seen& out) {
            vyra_device* dev = oa_loaded_device();
            out.bound = dev != nullptr;
            if (!dev)
                return;
            for (const config_case& c : cases)
                out.results.push_back(add_config(dev, user_config(m, c.uuid, c.mux, c.boolean, c.flex).param));
            // Lookup hands out a reference, which is dropped below once the values are copied.
            // They are read back from the driver's stored form to see the masking: 0xffffffff for
            // 0xe180 is stored as 0xdfffdfff, bit 13 and its write enable 16 places higher, bit
            // 29, both cleared.
            if (vyra_oa_config* c = vyra_oa_config_lookup(&dev->perf, 2)) {
                for (u32 i = 0; i < c->mux_regs_len; i++)
                    out.mux_values.push_back(c->mux_regs[i].value);
                vyra_oa_config_unref(c);
            }
            // Same UUID but a different register value, so the refusal must come from the UUID
            // alone and not from comparing contents.
            out.duplicate = add_config(dev, user_config(m, uuid_a, {{0x9888, 7}}, {}, {}).param);
            out.first_kept = vyra_oa_config_lookup(&dev->perf, 2) ? 1 : 0;
            vyra_oa_config_unref(vyra_oa_config_lookup(&dev->perf, 2));
            vyra_oa_config_unref(vyra_oa_config_lookup(&dev->perf, 2));
            // On the laptop only id 2 is in use, so 3 is unknown. The Cherryview cases do add an
            // id 3, but their test does not look at this result.
            out.remove_unknown = remove_config(dev, 3);
            // The id is 64 bits wide: one past 32 bits is not id 2.
            out.remove_wide = remove_config(dev, (u64{1} << 32) | 2);
            // Comes after the two removals that must fail: had the wide id been cut to 32 bits, id
            // 2 would already be gone and this would not return 0.
            out.remove_first = remove_config(dev, 2);
            // Adding the same UUID again shows that removal freed both the UUID and the id.
            out.readd = add_config(dev, user_config(m, uuid_a, {{0x9888, 7}}, {}, {}).param);

            // A count without its list, and a list the program has not mapped.
            drm_vyra_oa_config_param p = user_config(m, uuid_b, {{0x9888, 1}}, {}, {}).param;
            // The boolean list was empty, so its pointer is 0 while the count now claims two
            // registers.
            p.n_boolean_regs = 2;
            out.null_list = add_config(dev, p);
            p = user_config(m, uuid_b, {{0x9888, 1}}, {}, {}).param;
            p.mux_regs_ptr = 0xbff00000;
            out.bad_address = add_config(dev, p);
            // More registers than can be allocated (2 GiB), and a count
            // whose size does not fit 32 bits: no memory either way.
            for (u32 count : {0x10000000u, 0x20000000u}) {
                // At 8 bytes a register, 0x10000000 of them take 0x80000000 bytes, and 0x20000000
                // take 0x100000000, which would wrap to 0 in 32 bits. A wrapped size would look
                // like a tiny request, so the second count must fail as the first does. The user
                // list still holds a single register.
                p = user_config(m, uuid_b, {{0x9888, 1}}, {}, {}).param;
                p.n_mux_regs = count;
                out.too_long.push_back(add_config(dev, p));
            }
            // Read last, so it holds the messages of the cases and of all the follow-up steps.
            out.board = m.debug_board().text();
        });
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. Callers
    // stop on their own when bound is false.
    EXPECT_TRUE(r[0].ok) << r[0].failure;
    return r[0].result;
}

}  // namespace

TEST(OaConfigs, AllowListsMaskingAndUuidsDecideWhatIsAdded)
{
    config_seen seen = run_configs("laptop", gen9_config_cases);
    ASSERT_TRUE(seen.bound) << seen.board;
    ASSERT_EQ(seen.results.size(), gen9_config_cases.size());
    for (size_t i = 0; i < gen9_config_cases.size(); i++) {
        const config_case& c = gen9_config_cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(seen.results[i], c.result);
        // The board covers the whole run, so this proves that the message appeared, not which case
        // printed it. The per-case evidence is the result above.
        if (c.message)
            EXPECT_TRUE(contains(seen.board, c.message)) << seen.board;
    }
    // The clock-gating bit of 0xe180 and the NOA enable of 0x20cc stay
    // with the driver, write enables included.
    EXPECT_EQ(seen.mux_values, (std::vector<u32>{0xdfffdfff, 0xfffefffe, 0x12345678}));
    EXPECT_EQ(seen.duplicate, -EADDRINUSE);
    EXPECT_TRUE(contains(seen.board, "OA config already exists with this uuid")) << seen.board;
    EXPECT_EQ(seen.first_kept, 1);
    EXPECT_EQ(seen.remove_unknown, -ENOENT);
    EXPECT_TRUE(contains(seen.board, "Failed to remove unknown OA config"));
    EXPECT_EQ(seen.remove_wide, -ENOENT);
    EXPECT_EQ(seen.remove_first, 0);
    EXPECT_TRUE(contains(seen.board, "Removed config 01234567-89ab-cdef-0123-456789ABCDEF id=2"));
    EXPECT_EQ(seen.readd, 2) << "the lowest free id again";
    EXPECT_EQ(seen.null_list, -EINVAL) << "a count with no list is refused, not ignored";
    EXPECT_EQ(seen.bad_address, -EFAULT);
    EXPECT_EQ(seen.too_long, (std::vector<int>{-ENOMEM, -ENOMEM}));
}

// The refused flex case uses the same mux and flex addresses that the Cherryview cases accept, so
// here it is the machine that decides. The board prints addresses in upper-case hex without
// leading zeros, hence D00 for 0x0d00.
TEST(OaConfigs, HaswellTakesNoFlexRegistersAndItsOwnRanges)
{
    const std::vector<config_case> cases = {
        {"a Haswell mux range", uuid_a, {{0x25100, 1}}, {}, {}, 2, nullptr},
        {"a flex register", uuid_b, {{0x9800, 1}}, {}, {{0xe458, 1}}, -EINVAL, nullptr},
        {"a version-8 mux register", uuid_b, {{0x0d00, 1}}, {}, {}, -EINVAL, "Invalid oa_reg address: D00"},
    };
    config_seen seen = run_configs("desktop-hsw", cases);
    ASSERT_TRUE(seen.bound) << seen.board;
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(seen.results[i], cases[i].result);
        if (cases[i].message)
            EXPECT_TRUE(contains(seen.board, cases[i].message)) << seen.board;
    }
}

// Tests the ranges at their edges: 0x91dc is taken and 0x91e0, the next register, is refused;
// likewise 0x1823a4 and 0x1823a8. Register 0x0d00 is valid on Icelake and invalid on Cherryview,
// so one shared list could not satisfy both.
TEST(OaConfigs, IcelakeAndCherryviewHaveMuxRangesOfTheirOwn)
{
    // The last Cherryview case is valid, and uuid_a is already in use there. It gets id 3 because
    // the first case holds 2.
    const char uuid_c[] = "22222222-3333-4444-5555-666666666666";
    struct machine_cases {
        const char* machine;
        std::vector<config_case> cases;
    };
    const std::vector<machine_cases> machines = {
        {"laptop-icl",
         {
             {"the version-11 mux range and a version-8 one", uuid_a, {{0x91dc, 1}, {0x0d00, 2}, {0x9884, 3}}, {}, {},
              2, nullptr},
             {"past the version-11 range", uuid_b, {{0x91e0, 1}}, {}, {}, -EINVAL, "Invalid oa_reg address: 91E0"},
             {"a Cherryview mux register", uuid_b, {{0x182300, 1}}, {}, {}, -EINVAL,
              "Invalid oa_reg address: 182300"},
         }},
        {"laptop-chv",
         {
             {"the Cherryview range, first and last", uuid_a, {{0x182300, 1}, {0x1823a4, 2}, {0x9800, 3}}, {}, {}, 2,
              nullptr},
             {"past the Cherryview range", uuid_b, {{0x1823a8, 1}}, {}, {}, -EINVAL,
              "Invalid oa_reg address: 1823A8"},
             {"a version-8 mux register other machines take", uuid_b, {{0x0d00, 1}}, {}, {}, -EINVAL,
              "Invalid oa_reg address: D00"},
             {"the clock-gating register of version 8", uuid_b, {{0x20cc, 1}}, {}, {}, -EINVAL,
              "Invalid oa_reg address: 20CC"},
             {"a flex register", uuid_c, {{0x9800, 1}}, {}, {{0xe458, 5}}, 3, nullptr},
         }},
    };
    // Each machine is a run of its own with a newly loaded driver, so ids start at 2 again and
    // uuid_a can be reused.
    for (const machine_cases& mc : machines) {
        SCOPED_TRACE(mc.machine);
        config_seen seen = run_configs(mc.machine, mc.cases);
        ASSERT_TRUE(seen.bound) << seen.board;
        ASSERT_EQ(seen.results.size(), mc.cases.size());
        for (size_t i = 0; i < mc.cases.size(); i++) {
            SCOPED_TRACE(mc.cases[i].what);
            EXPECT_EQ(seen.results[i], mc.cases[i].result);
            if (mc.cases[i].message)
                EXPECT_TRUE(contains(seen.board, mc.cases[i].message)) << seen.board;
        }
    }
}

// The missing support must be noticed before the request is examined: id 2 was never added and the
// open names no format, which would give -ENOENT and -EINVAL on a machine that has OA.
TEST(OaConfigs, AGenerationWithoutOaAnswersNotSupported)
{
    struct seen_t {
        bool bound = false;
        int add = 0, remove = 0, open = 0;
    };
    auto r = run_on_machines<seen_t>(
        1, [](size_t) { return *sim::named_machine("desktop-ivb"); },
        [](size_t, sim::machine& m, seen_t& out) {
            vyra_device* dev = oa_loaded_device();
            out.bound = dev != nullptr;
            if (!dev)
                return;
            out.add = add_config(dev, user_config(m, uuid_a, {{0x9888, 1}}, {}, {}).param);
            out.remove = remove_config(dev, 2);
            out.open = open_stream(m, dev, {{VYRA_PERF_PROP_SAMPLE_OA, 1}});
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    ASSERT_TRUE(r[0].result.bound);
    EXPECT_EQ(r[0].result.add, -ENOTSUPP);
    EXPECT_EQ(r[0].result.remove, -ENOTSUPP);
    EXPECT_EQ(r[0].result.open, -ENOTSUPP);
}

// ---------------------------------------------------------------------------
// Opening a stream.

namespace {

// One request and its expected answer; the message is looked for only in the text this request
// added to the board.
struct open_case {
    const char* what;
    std::vector<prop> props;
    u32 flags;
    int result;
    const char* message;
};

// Format 8 and exponent 5 on configuration 2, which every case but the
// ones that change it names.
std::vector<prop> valid_props(std::vector<prop> more = {})
{
    std::vector<prop> p = {{VYRA_PERF_PROP_SAMPLE_OA, 1},
                           {VYRA_PERF_PROP_OA_METRICS_SET, 2},
                           {VYRA_PERF_PROP_OA_FORMAT, 8},
                           {VYRA_PERF_PROP_OA_EXPONENT, 5}};
    // Extras go after the defaults, so an id may appear twice and the later value has to win. With
    // {OA_METRICS_SET, 77} the list holds 2 and then 77, and the refusal is expected to name 77.
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

// Several cases sit just past a limit: exponent 32 against 31, and a poll period of 99999 ns
// against the 100000 ns that a valid case uses. Nine properties fail on their count, while id 9
// comes in a list of five and fails on the id itself. Metric set 0 is refused as a value, 77 only
// because no such configuration exists.
const std::vector<open_case> open_cases = {
    {"an unknown flag", valid_props(), 1u << 3, -EINVAL, "Unknown drm_vyra_perf_open_param flag"},
    {"no properties", {}, 0, -EINVAL, "No vyra perf properties given"},
    {"nine properties", std::vector<prop>(9, {VYRA_PERF_PROP_SAMPLE_OA, 1}), 0, -EINVAL,
     "More vyra perf properties specified than exist"},
    {"property id 0", valid_props({{0, 1}}), 0, -EINVAL, "Unknown vyra perf property ID"},
    {"property id 9", valid_props({{9, 1}}), 0, -EINVAL, "Unknown vyra perf property ID"},
    {"format 11", valid_props({{VYRA_PERF_PROP_OA_FORMAT, 11}}), 0, -EINVAL, "Out-of-range OA report format 11"},
    {"a Haswell format", valid_props({{VYRA_PERF_PROP_OA_FORMAT, 1}}), 0, -EINVAL,
     "Unsupported OA report format 1"},
    {"exponent 32", valid_props({{VYRA_PERF_PROP_OA_EXPONENT, 32}}), 0, -EINVAL, "OA timer exponent too high (> 31)"},
    {"a poll period under 100 us", valid_props({{VYRA_PERF_PROP_POLL_OA_PERIOD, 99999}}), 0, -EINVAL,
     "OA availability timer too small (99999ns < 100us)"},
    {"metric set 0", valid_props({{VYRA_PERF_PROP_OA_METRICS_SET, 0}}), 0, -EINVAL, "Unknown OA metric set ID"},
    {"hold preemption without a context", valid_props({{VYRA_PERF_PROP_HOLD_PREEMPTION, 1}}), 0, -EINVAL,
     "preemption disable with no context"},
    {"a context the client does not have", valid_props({{VYRA_PERF_PROP_CTX_HANDLE, 5}}), 0, -ENOENT,
     "Failed to look up context with ID 5 for opening perf stream"},
    {"no OA sampling",
     {{VYRA_PERF_PROP_OA_METRICS_SET, 2}, {VYRA_PERF_PROP_OA_FORMAT, 8}, {VYRA_PERF_PROP_SAMPLE_OA, 0}}, 0, -EINVAL,
     "Only OA report sampling supported"},
    {"no format", {{VYRA_PERF_PROP_SAMPLE_OA, 1}, {VYRA_PERF_PROP_OA_METRICS_SET, 2}}, 0, -EINVAL,
     "OA report format not specified"},
    {"a configuration never added", valid_props({{VYRA_PERF_PROP_OA_METRICS_SET, 77}}), 0, -EINVAL,
     "Invalid OA config id=77"},
    // Valid: the stream is built and programmed, and the host refuses its
    // descriptor.
    {"a poll period of 100 us", valid_props({{VYRA_PERF_PROP_POLL_OA_PERIOD, 100000}}), 0, -ENODEV, nullptr},
    {"the smallest request", valid_props(), 0, -ENODEV, nullptr},
};

}  // namespace

// Runs all the requests on one loaded driver, so a refused request must also leave nothing behind
// that changes the answer to the next.
TEST(OaOpen, EachRefusedRequestNamesItsReason)
{
    struct seen_t {
        bool bound = false;
        int config = 0;
        std::vector<int> results;
        std::vector<std::string> boards;
        int unmapped = 0;
    };
    auto r = run_on_machines<seen_t>(
        1, [](size_t) { return *sim::named_machine("laptop"); },
        [](size_t, sim::machine& m, seen_t& out) {
            vyra_device* dev = oa_loaded_device();
            out.bound = dev != nullptr;
            if (!dev)
                return;
            // valid_props names configuration 2, so this must be the first one added; the test
            // stops below if it got another id.
            out.config = add_config(dev, user_config(m, uuid_a, {{0x9888, 1}}, {}, {}).param);
            for (const open_case& c : open_cases) {
                // Remembering the length beforehand lets the new text be cut out afterwards, so a
                // message from an earlier case cannot satisfy this one.
                size_t before = m.debug_board().text().size();
                out.results.push_back(open_stream(m, dev, c.props, c.flags));
                out.boards.push_back(m.debug_board().text().substr(before));
            }
            // A count of 2 gets past the check for an empty list, so the address is what fails.
            // The ioctl is called directly because open_stream would place the list in mapped
            // memory.
            drm_vyra_perf_open_param param = {0, 2, 0xbff00000};
            client_file f(dev);
            out.unmapped = vyra_perf_open_stream_ioctl(&dev->drm, &param, &f.file);
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    const seen_t& seen = r[0].result;
    ASSERT_TRUE(seen.bound);
    ASSERT_EQ(seen.config, 2);
    ASSERT_EQ(seen.results.size(), open_cases.size());
    for (size_t i = 0; i < open_cases.size(); i++) {
        const open_case& c = open_cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(seen.results[i], c.result) << seen.boards[i];
        if (c.message)
            EXPECT_TRUE(contains(seen.boards[i], c.message)) << seen.boards[i];
        EXPECT_FALSE(contains(seen.boards[i], "WARNING")) << seen.boards[i];
    }
    EXPECT_EQ(seen.unmapped, -EFAULT) << "a property list the program has not mapped";
}

namespace {

// Every value the GPU or the driver wrote to a register, with its time.
struct write_log {
    struct entry {
        u64 ns;
        u32 value;
    };
    // Keyed by register offset; each vector is in the order the writes happened, which the checks
    // on first and second entries depend on.
    std::map<u32, std::vector<entry>> writes;

    // Hooks every given register so that each write is stored with the GPU's current time. The
    // hooks keep this object's address, so it must stay in place for as long as the machine may
    // write.
    void watch(sim::machine& m, const std::vector<u32>& offsets)
    {
        sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
        for (u32 off : offsets)
            gpu->regs().on_write(off, [this, gpu](u32 o, u32, u32 v) {
                writes[o].push_back({gpu->gt().now(), v});
            });
    }
    // Uses find, so a register that was never written gives an empty vector; the version-12 test
    // relies on that to show that nothing was loaded.
    std::vector<u32> values(u32 off) const
    {
        std::vector<u32> v;
        auto it = writes.find(off);
        if (it != writes.end())
            for (const entry& e : it->second)
                v.push_back(e.value);
        return v;
    }
    // Needs at least one write: at() throws for a register without an entry.
    u64 first_ns(u32 off) const { return writes.at(off).front().ns; }
    u64 last_ns(u32 off) const { return writes.at(off).back().ns; }
};

struct open_seen {
    bool bound = false;
    int config = 0, result = 0, again = 0, removed = 0;
    // Starts as true so that a run which never reached the check fails the test.
    bool stream_left = true;
    u32 noa_enable_after = 0;
    std::vector<u32> flex_after;  // 0xe458, 0xe55c
    write_log log;
    std::string board;
};

// Adds one configuration, opens a stream with it twice and records register writes, the state
// after the first open, and whether the configuration can then be removed. noa_reg and noa_bit
// differ between generations, so the caller supplies them.
open_seen open_on(const char* machine, const reg_list& mux, const reg_list& boolean, const reg_list& flex,
                  const std::vector<u32>& watch, u32 noa_reg, u32 noa_bit)
{
    auto r = run_on_machines<open_seen>(
        1, [&](size_t) { return *sim::named_machine(machine); },
        [&](size_t, sim::machine& m, open_seen& out) {
            vyra_device* dev = oa_loaded_device();
            out.bound = dev != nullptr;
            if (!dev)
                return;
            out.config = add_config(dev, user_config(m, uuid_a, mux, boolean, flex).param);
            sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
            // Attached only after the driver has loaded, so the log leaves out the writes made
            // during load and the expected counts cover just the two opens.
            out.log.watch(m, watch);
            gpu->regs().on_write(noa_reg, [](u32, u32, u32) {});
            // Set beforehand so that finding the bit clear afterwards means the driver cleared it,
            // not that it was never on.
            gpu->regs().set(noa_reg, noa_bit);
            out.result = open_stream(m, dev, valid_props());
            // Sampled between the two opens, as are the values below, so they describe what the
            // first open alone left behind.
            out.stream_left = dev->perf.active_stream != nullptr;
            out.noa_enable_after = gpu->regs().get(noa_reg) & noa_bit;
            for (u32 flex : {0xe458u, 0xe55cu})
                out.flex_after.push_back(static_cast<u32>(gpu->regs().read(flex, 4)));
            // Nothing of the first stream is left to stand in the way.
            out.again = open_stream(m, dev, valid_props());
            // Must follow both opens, since it is expected to find the configuration without any
            // stream still using it.
            out.removed = remove_config(dev, 2);
            out.board = m.debug_board().text();
        });
    EXPECT_TRUE(r[0].ok) << r[0].failure;
    return r[0].result;
}

// Exponent 5 shifted by 2 is 20, and the two low bits make it 23, or 0x17. The 5 must match the
// exponent in valid_props.
constexpr u32 ctx_control_exp5 = (5 << 2) | 2 | 1;  // period, timer on, resume
// 500 microseconds. The version-9 test measures from the first write of 0x9888 to the second write
// of 0x2360, which is the first open's teardown, as the writes come in the order enable, teardown,
// enable, teardown.
constexpr u64 noa_delay_ns = 500000;

}  // namespace

// Because open_on opens twice, each configuration register shows its value twice. The flex list
// names 0xe458 two times with different values, so a repeated register must be accepted.
TEST(OaOpen, AValidOpenOnVersion9ProgramsTheUnitAndEveryContextThenTearsDown)
{
    const u32 noa_chicken = 0x9840, noa_enable = 1u << 7;
    open_seen seen = open_on("laptop", {{0x20cc, 0xffffffff}, {0x9888, 0x12345678}}, {{0x2710, 0xabc}},
                             {{0xe458, 0x111}, {0xe458, 0x222}, {0xe55c, 0x333}},
                             {0x20cc, 0x9888, 0x2710, 0x2360, 0x20c8, 0x2b04}, noa_chicken, noa_enable);
    ASSERT_TRUE(seen.bound) << seen.board;
    ASSERT_EQ(seen.config, 2);
    EXPECT_EQ(seen.result, -ENODEV) << "the host hands out no stream descriptor";
    EXPECT_FALSE(seen.stream_left);
    EXPECT_EQ(seen.again, -ENODEV);
    EXPECT_EQ(seen.removed, 0) << "the streams gave their configuration references back";

    const write_log& log = seen.log;
    // Two opens, each running the configuration batch on the GPU, the
    // NOA power bit and its write enable masked out.
    EXPECT_EQ(log.values(0x20cc), (std::vector<u32>{0xfffefffe, 0xfffefffe}));
    EXPECT_EQ(log.values(0x9888), (std::vector<u32>{0x12345678, 0x12345678}));
    EXPECT_EQ(log.values(0x2710), (std::vector<u32>{0xabc, 0xabc}));
    // The flex counters (steered registers): the batch wrote them, the
    // render kernel context's load at teardown put zeros back.
    EXPECT_EQ(seen.flex_after, (std::vector<u32>{0, 0}));
    // The render kernel context loads the OA context control at enable and
    // at teardown, the stream's period kept on the way out.
    EXPECT_EQ(log.values(0x2360), std::vector<u32>(4, ctx_control_exp5));
    EXPECT_FALSE(log.values(0x20c8).empty()) << "the slice configuration is loaded with them";
    // The upper half enables writes to the matching bits of the lower half, so 0x00600060 sets
    // bits 5 and 6 and leaves the others alone.
    EXPECT_EQ(log.values(0x2b04).front(), 0x00600060u) << "clock-ratio reports on";
    // The request that wrote the configuration ran the NOA wait to its end
    // before the open went on to the descriptor.
    EXPECT_GE(log.writes.at(0x2360)[1].ns - log.first_ns(0x9888), noa_delay_ns);
    EXPECT_EQ(seen.noa_enable_after, 0u) << "teardown turns NOA off";
    EXPECT_TRUE(contains(seen.board, "opening stream oa config uuid=01234567-89ab-cdef-0123-456789ABCDEF"));
    EXPECT_FALSE(contains(seen.board, "WARNING")) << seen.board;
}

// The counterpart of the version-9 test: the same two opens, but most of the per-context state is
// expected to be absent, which the empty logs below establish.
TEST(OaOpen, AValidOpenOnVersion12ProgramsOnlyTheSliceConfigurationPerContext)
{
    const u32 rpm_config1 = 0x0d04, noa_enable = 1u << 9;
    open_seen seen = open_on("laptop-tgl", {{0x9888, 0x12345678}}, {{0xd900, 0xabc}}, {{0xe458, 0x111}},
                             {0x9888, 0xd900, 0x2360, 0x2960, 0x20c8, 0xdaf8, 0x2b28}, rpm_config1, noa_enable);
    ASSERT_TRUE(seen.bound) << seen.board;
    ASSERT_EQ(seen.config, 2);
    EXPECT_EQ(seen.result, -ENODEV);
    EXPECT_FALSE(seen.stream_left);
    EXPECT_EQ(seen.again, -ENODEV);
    EXPECT_EQ(seen.removed, 0);

    const write_log& log = seen.log;
    EXPECT_EQ(log.values(0x9888), (std::vector<u32>{0x12345678, 0x12345678}));
    EXPECT_EQ(log.values(0xd900), (std::vector<u32>{0xabc, 0xabc}));
    // On version 9 the same counter reads 0 at this point; here the value from the configuration
    // is still in place after teardown.
    EXPECT_EQ(seen.flex_after[0], 0x111u) << "only the configuration batch writes flex: no context load undoes it";
    EXPECT_TRUE(log.values(0x2360).empty()) << "no OA context control in version-12 images";
    EXPECT_TRUE(log.values(0x2960).empty()) << "no filter context: no render OA counters";
    EXPECT_FALSE(log.values(0x20c8).empty());
    // Write enables 0x62 cover bits 1, 5 and 6, and the value 0x60 sets 5 and 6, so bit 1 is
    // actively cleared, unlike in the version-9 write.
    EXPECT_EQ(log.values(0xdaf8).front(), 0x00620060u);
    // The control value that version 9 loads through 0x2360 is written to this register instead,
    // with the same period and low bits.
    EXPECT_EQ(log.values(0x2b28).front(), ctx_control_exp5);
    EXPECT_EQ(seen.noa_enable_after, 0u);
    EXPECT_FALSE(contains(seen.board, "WARNING")) << seen.board;
}

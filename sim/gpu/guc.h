// The GT's microcontrollers (graphics version 9 on), as the driver meets
// them:
// - WOPCM: the GuC region's size and offset registers read 0 on a fresh
//   machine and lock with their first write (later writes are dropped);
// - the firmware DMA: source in the global GTT, destination in WOPCM (the
//   GuC's image relative to its region, the HuC's at a WOPCM offset), the
//   start bit reading 1 while it runs. A DMA the WOPCM cannot take (no
//   locked region, outside it, or over a GuC that runs from it) never
//   completes: the start bit stays set until the GuC is reset;
// - the GuC's boot after its image landed: the boot ROM checks the image
//   against the signature in the RSA scratch registers, then the uKernel
//   starts and reads the boot parameters from the soft scratch registers;
//   the status register walks through its stages to ready, or stops at the
//   failure the machine asks for (bad signature, exception, a hang, or the
//   low-power ready form);
// - the MMIO request channel: a request in the send registers and the
//   doorbell get a reply in send register 0 (success, failure, retry or
//   busy, as asked for);
// - the command transport: the CT buffers registered by MMIO, H2G messages
//   read at each doorbell, replies and events written to the G2H ring with
//   the GuC's interrupt. A descriptor with a bad index or an incomplete
//   message is marked in its status and nothing more is read from it;
//   requests the firmware refuses get a failure reply;
// - contexts: registration from the descriptor pool, scheduling enable and
//   disable (with their done events), deregistration (with its done
//   event), and the schedule action that submits the context's image to
//   its engine; actions for a context that is not registered are refused.
//   The GuC keeps a run queue per engine: a context scheduled while its
//   engine runs another waits for the engine to go idle; enabling a
//   context's scheduling runs it; disabling a running one is confirmed once
//   it left its engine. A context reset takes the engine down and restores
//   its submission mode, and leaves the context's scheduling disabled; a
//   context that does not leave its engine within its preemption timeout
//   after its scheduling was disabled is reset that way too (the reset
//   event, then the disable's done event);
// - the HuC: its image uploaded by DMA is verified when the GuC is asked
//   to with a copy of its signature, and the status bit shows the verdict;
// - the services: the ADS read at each boot (register lists must be mapped
//   and sorted), the log level, RC6 control, policy updates, and SLPC
//   (only when the boot parameters turn it on) with its reset, queries and
//   parameters in the shared data page.
#pragma once

#include "uc_image.h"

#include "host/records.h"

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gpu {

class cs_engine;
class gt_model;
class regfile;

// The ADS as the GuC read it at its last boot.
struct guc_ads_seen {
    u64 address = 0;  // 0: none was read
    u32 policies_ptr = 0, system_info_ptr = 0, private_ptr = 0;
    u32 dpc_promote_time = 0, policies_valid = 0, max_work_items = 0, global_flags = 0;
    std::array<u32, 16> engine_masks{}, generic_info{}, golden_addr{}, golden_size{};
    std::array<std::array<u8, 32>, 16> mapping{};
    struct reg {
        u32 offset;
        u32 flags;
    };
    // By class and instance: where the list lies and its entries.
    std::map<std::pair<u8, u8>, std::pair<u32, std::vector<reg>>> reg_lists;
};

// A context as the GuC knows it: its id, the image and engines of its
// descriptor, whether its scheduling is on, how often it ran.
struct guc_context_seen {
    u16 id;
    u32 lrc;
    u8 cls;
    u32 engines;
    bool enabled;
    u32 runs;
};

// One host-to-GuC request as the firmware read it from the H2G ring.
struct guc_h2g_seen {
    u32 action;
    std::vector<u32> payload;
};

enum class guc_boot : u8 {
    ready,
    low_power_ready,  // the uKernel's 0x30 with the MIA core idle
    bad_signature,    // the boot ROM refuses whatever image came
    exception,        // the uKernel faults during start-up
    hang,             // the uKernel never reaches ready
};
const char* guc_boot_name(guc_boot b);
std::optional<guc_boot> guc_boot_named(std::string_view word);

// A synthetic firmware file the machine keeps in its disk folder.
struct uc_disk_image {
    std::string path;   // relative to the disk folder
    uc_image_spec spec;
};

struct guc_config {
    guc_boot boot = guc_boot::ready;
    u32 mmio_retries = 0;        // retry replies before each MMIO answer
    u64 mmio_busy_ns = 0;        // busy replies this long before each MMIO answer
    bool wopcm_locked = false;   // an earlier boot left the WOPCM registers locked at:
    u32 locked_offset = 0x80000;
    u32 locked_size = 0x40000;
    u64 dma_bytes_per_ns = 4;
    u64 stage_ns = 20'000;       // each boot stage
    u64 reply_ns = 2'000;        // an MMIO or CT answer
    u64 auth_ns = 10'000;        // the HuC's verification
    u32 doorbells_per_sqidi = 16;  // version 12 on
    std::vector<uc_disk_image> images;  // written into the disk folder at power-on
};

class guc_model {
public:
    guc_model(gt_model& gt, regfile& regs, const guc_config& c);

    // Faults a test or the machine asks for.
    void set_boot(guc_boot b) { cfg_.boot = b; }
    void set_mmio_retries(u32 n) { cfg_.mmio_retries = n; }
    void set_mmio_busy(u64 ns) { cfg_.mmio_busy_ns = ns; }
    // Unsolicited messages: an event on the G2H ring (context reset,
    // engine failure ...) or message bits in soft scratch 15; both raise the
    // GuC's interrupt.
    void post_event(u32 action, const std::vector<u32>& payload);
    void post_host_message(u32 bits);
    // The firmware marks the H2G descriptor's status as on a ring it could
    // not read: the host's channel is dead until the next load.
    void break_h2g();
    // The GuC resets the engine a registered context runs on and reports it.
    bool reset_context(u16 id);
    // How many times the context was handed to its engine.
    u32 runs_of(u16 id) const;

    // What a test sees.
    bool running();
    bool huc_verified() const { return huc_verified_; }
    const std::array<u32, 14>& boot_params() const { return boot_params_; }
    // The ADS the boot parameters named (0: none).
    u64 ads_address() const;
    bool ct_registered() const { return h2g_.ring && g2h_.ring; }
    bool context_registered(u16 id) const { return contexts_.count(id) != 0; }
    bool scheduling_enabled(u16 id) const;
    std::vector<guc_context_seen> contexts() const;
    u32 submissions() const { return submissions_; }
    // The latest H2G requests read, oldest first (a bounded record).
    const std::deque<guc_h2g_seen>& h2g() const { return h2g_seen_; }
    // A line for the watchdog's report.
    std::string describe();
    // Messages the firmware refused or could not read, a line each.
    const std::vector<std::string>& refusals() const { return refusals_; }

    // The services: the ADS read at boot, the log level, SLPC's state and
    // parameters (an SLPC that never leaves "resetting" when stuck), RC6
    // control, policy updates.
    const guc_ads_seen& ads() const { return ads_; }
    std::optional<u32> log_control() const { return log_control_; }
    void set_slpc_stuck(bool stuck) { slpc_stuck_ = stuck; }
    std::optional<u32> slpc_param(u32 id) const;
    std::optional<u32> rc_mode() const { return rc_mode_; }
    u32 policy_updates() const { return policy_updates_; }

    // The GT's reset of the GuC domain.
    void reset();

private:
    struct ring {
        u32 desc = 0;   // GGTT addresses; 0: not registered
        u32 ring = 0;
        u32 dwords = 0;
    };
    struct context {
        u32 lrc = 0;
        u8 cls = 0;
        u32 engines = 0;
        u32 band = 0;
        u32 preempt_us = 0;   // preemption timeout (0: none)
        bool enabled = false;
    };
    struct reply {
        bool ok = true;
        u32 data = 0;
        u32 code = 0;
    };

    void build_registers();
    void write_images() const;
    u32 status();
    u32 wopcm_total() const;
    u32 wopcm_size() const;
    u32 wopcm_offset() const;
    bool wopcm_ready() const;
    void dma_write(u32 value, u32 bytes);
    void dma_done();
    bool dma_fits(u32 flags, u32 dst, u32 size, std::string& why) const;
    bool signature_good();
    void doorbell();
    void mmio_request();
    void mmio_answer(const std::vector<u32>& req);
    reply mmio_action(const std::vector<u32>& req);
    void ct_process();
    bool ct_read_message(std::vector<u32>& msg);
    reply ct_action(u32 action, const std::vector<u32>& payload);
    reply register_ctb(const std::vector<u32>& req);
    reply register_context(const std::vector<u32>& p);
    reply schedule(u16 id);
    cs_engine* engine_of(const context& c);
    void run(u16 id);
    void engine_idle(u32 engine);
    void unqueue(u16 id);
    void preemption_timed_out(u16 id, u32 engine);
    reply huc_auth(const std::vector<u32>& p);
    reply slpc(const std::vector<u32>& p);
    reply slpc_reset_event(const std::vector<u32>& p);
    void slpc_publish();
    reply log_control_action(const std::vector<u32>& p);
    reply update_policies(const std::vector<u32>& p);
    void read_ads();
    void reset_services();
    void g2h(u32 fence, u32 hxg, const std::vector<u32>& payload);
    void g2h_flush();
    void refuse(std::string why);
    u32 desc_word(const ring& r, u32 index);
    void set_desc_word(const ring& r, u32 index, u32 value);
    void raise();

    gt_model& gt_;
    regfile& regs_;
    guc_config cfg_;
    u8 gen_;
    u32 send_;       // send register 0
    u32 doorbell_;

    std::vector<u8> wopcm_;
    u32 dma_ctrl_ = 0;
    bool dma_stuck_ = false;
    u64 dma_event_ = 0;

    // Boot: when the GuC's image landed (0: held in reset), and its outcome.
    bool in_reset_ = true;
    u64 boot_at_ = 0;
    bool image_good_ = false;
    guc_boot outcome_ = guc_boot::ready;
    bool booted_ = false;
    std::array<u32, 14> boot_params_{};
    u32 huc_image_bytes_ = 0;
    bool huc_verified_ = false;

    u64 mmio_busy_until_ = 0;
    u32 mmio_retries_left_ = 0;
    std::vector<u32> mmio_last_;
    ring h2g_, g2h_;
    std::vector<std::vector<u32>> g2h_queue_;   // messages waiting for G2H space
    std::map<u16, context> contexts_;
    std::map<u32, std::deque<u16>> runq_;   // engine id -> contexts waiting for it
    std::map<u32, u16> disabling_;          // engine id -> context whose disable waits for it
    std::map<u16, u32> runs_;
    u32 submissions_ = 0;
    u32 slpc_shared_ = 0;
    u32 slpc_state_ = 0;
    bool slpc_stuck_ = false;
    std::map<u32, u32> slpc_params_;
    guc_ads_seen ads_;
    std::optional<u32> log_control_;
    std::optional<u32> rc_mode_;
    u32 policy_updates_ = 0;
    std::vector<std::string> refusals_;
    std::deque<guc_h2g_seen> h2g_seen_;
};

}  // namespace sim::gpu

// A DisplayPort sink behind an AUX channel, from the DisplayPort standard:
// its DPCD (receiver capabilities, the extended capability block at 0x2200,
// sink count, DSC and FEC capabilities, the sink and branch descriptors),
// link training as a state machine, I2C-over-AUX to its DDC bus with the
// E-DDC EEPROM of its EDID, optional link-training repeaters (LTTPRs), and
// faults on request.
//
// What the sink receives depends on the source too, where the source tells
// it: without a signal at the link rate the sink was set to, no lane locks;
// clock recovery needs a training pattern on the link, equalisation the
// pattern the DPCD names, both on the link when the pattern is written to
// the DPCD (the source sets its own first). Once training is off, the lock
// the lanes reached holds while the source keeps sending at that rate on
// the lanes the sink was set for: a source that stripes its stream over
// another number of lanes leaves the lanes unaligned, and a signal that
// goes away (its clock stopped, its buffer off) loses the lock for good,
// until the link is trained again.
//
// Link training: writing a training pattern and lane settings makes the
// sink (or a repeater in non-transparent mode) compute new lane status;
// clock recovery is done on a lane once its voltage swing reaches what the
// sink requires, equalisation once its pre-emphasis does too with a
// pattern the sink supports, and the adjust requests always name the
// required levels. The new status shows only after the training interval
// (100 us for clock recovery, the DPCD's AUX read interval for
// equalisation); reads before that see the previous status. A rate or lane
// count the sink does not support never recovers the clock. In
// non-transparent mode a PHY trains only once the one upstream of it (the
// repeater nearer the source, which drives it) has.
//
// I2C-over-AUX runs a line-level I2C master on the sink's DDC bus. Reads
// are answered at once, or (as slow sinks do) deferred with I2C DEFER or
// partly answered while the bytes still come in at the DDC bus's rate.
#pragma once

#include "dp_aux.h"
#include "i2c_devices.h"
#include "i2c_master.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// DPCD addresses of the DisplayPort and eDP standards the models use.
namespace dpcd {
constexpr u32 rev = 0x000;
constexpr u32 max_link_rate = 0x001;
constexpr u32 max_lane_count = 0x002;
constexpr u32 max_downspread = 0x003;
constexpr u32 downstream_present = 0x005;
constexpr u32 channel_coding = 0x006;
constexpr u32 port_count = 0x007;
constexpr u32 receive_port0 = 0x008;
constexpr u32 training_interval = 0x00e;
constexpr u32 supported_rates = 0x010;    // eDP 1.4: 8 entries of 2 bytes, 200 kHz units
constexpr u32 mstm_cap = 0x021;
constexpr u32 guid = 0x030;
constexpr u32 dsc_support = 0x060;
constexpr u32 fec_cap = 0x090;
constexpr u32 link_bw_set = 0x100;
constexpr u32 lane_count_set = 0x101;
constexpr u32 training_pattern_set = 0x102;
constexpr u32 training_lane0_set = 0x103;
constexpr u32 mstm_ctrl = 0x111;
constexpr u32 link_rate_set = 0x115;
constexpr u32 payload_allocate_set = 0x1c0;
constexpr u32 payload_allocate_start = 0x1c1;
constexpr u32 payload_allocate_count = 0x1c2;
constexpr u32 sink_count = 0x200;
constexpr u32 device_service_irq = 0x201;
constexpr u32 lane0_1_status = 0x202;
constexpr u32 lane_align_status = 0x204;
constexpr u32 sink_status = 0x205;
constexpr u32 adjust_request_lane0_1 = 0x206;
constexpr u32 test_request = 0x218;       // automated test requests
constexpr u32 test_link_rate = 0x219;
constexpr u32 test_lane_count = 0x220;
constexpr u32 test_response = 0x260;
constexpr u32 test_edid_checksum = 0x261;
constexpr u32 payload_table_status = 0x2c0;
constexpr u32 payload_table = 0x2c1;      // slot 1 .. 63
constexpr u32 source_oui = 0x300;
constexpr u32 sink_oui = 0x400;
constexpr u32 branch_oui = 0x500;
constexpr u32 set_power = 0x600;
constexpr u32 psr_support = 0x070;
constexpr u32 psr_caps = 0x071;
constexpr u32 psr2_su_x_granularity = 0x072;
constexpr u32 psr2_su_y_granularity = 0x074;
constexpr u32 receiver_alpm_cap = 0x02e;
constexpr u32 receiver_alpm_config = 0x116;
constexpr u32 psr_en_cfg = 0x170;
constexpr u32 psr_error_status = 0x2006;
constexpr u32 psr_esi = 0x2007;
constexpr u32 psr_status = 0x2008;
constexpr u32 sync_latency = 0x2009;
constexpr u32 receiver_alpm_status = 0x200b;
constexpr u32 early_scanline = 0x3f0;
constexpr u32 edp_rev = 0x700;
constexpr u32 edp_general_cap_1 = 0x701;
constexpr u32 edp_backlight_cap = 0x702;
constexpr u32 edp_general_cap_2 = 0x703;
constexpr u32 edp_display_control = 0x720;
constexpr u32 edp_backlight_mode = 0x721;
constexpr u32 edp_brightness_msb = 0x722;
constexpr u32 edp_brightness_lsb = 0x723;
constexpr u32 edp_pwmgen_bits = 0x724;
constexpr u32 edp_pwmgen_bits_min = 0x725;
constexpr u32 edp_pwmgen_bits_max = 0x726;
constexpr u32 edp_backlight_freq = 0x728;
constexpr u32 hdr_backlight_caps = 0x340;     // 4 bytes: version, bit 4 nits, bit 0 SDR over AUX
constexpr u32 hdr_backlight_ctrl = 0x344;     // bit 4: brightness from 0x354
constexpr u32 hdr_backlight_level = 0x354;    // 16 bits, low byte first
constexpr u32 down_request = 0x1000;      // sideband windows, 48 bytes each
constexpr u32 up_reply = 0x1200;
constexpr u32 down_reply = 0x1400;
constexpr u32 up_request = 0x1600;
constexpr u32 window_size = 48;
constexpr u32 sink_count_esi = 0x2002;
constexpr u32 service_irq_esi0 = 0x2003;
constexpr u32 service_irq_esi1 = 0x2004;
constexpr u32 link_service_irq_esi0 = 0x2005;
constexpr u32 lane0_1_status_esi = 0x200c;
constexpr u32 extended_caps = 0x2200;
constexpr u32 lttpr_caps = 0xf0000;       // 8 bytes of common capabilities
constexpr u32 lttpr_mode = 0xf0003;
constexpr u32 lttpr_stride = 0x50;
constexpr u32 lttpr_training_pattern = 0xf0010;  // + stride x (n - 1), lane settings after it
constexpr u32 lttpr_phy_caps = 0xf0020;
constexpr u32 lttpr_lane_status = 0xf0030;
constexpr u8 lttpr_transparent = 0x55;
constexpr u8 lttpr_non_transparent = 0xaa;
// Bits.
constexpr u8 irq_automated_test = 0x02;
constexpr u8 test_link_training = 0x01;
constexpr u8 irq_down_reply_ready = 0x10;
constexpr u8 irq_up_request_ready = 0x20;
constexpr u8 mst_enable = 0x01;
constexpr u8 up_request_enable = 0x02;
constexpr u8 payload_table_updated = 0x01;
constexpr u8 act_handled = 0x02;
}  // namespace dpcd

// A fault the sink shows on its next `count` AUX requests (0: from then
// on), in the order the list gives them.
struct aux_fault {
    enum class kind : u8 { defer, nack, timeout, receive_error };
    kind what = kind::defer;
    u32 count = 1;
};

// What a source's transmitter puts on the main link.
struct dp_source_signal {
    enum class pattern : u8 { none, tps1, tps2, tps3, tps4, idle, video };
    bool driving = false;   // the port's buffer sends
    u32 rate_khz = 0;       // the link clock as a port clock (270000 for 2.7 Gb/s)
    u8 lanes = 0;
    pattern sent = pattern::none;
};

struct dp_sink_config {
    u8 revision = 0x12;
    u8 max_link_rate = 0x14;      // DPCD code: 0x06, 0x0a, 0x14, 0x1e
    u8 max_lanes = 4;
    bool enhanced_framing = true;
    bool tps3 = true;
    bool tps4 = false;
    u8 training_interval = 0;     // DPCD 0x00e bits 6:0
    u8 extended_revision = 0;     // 0: no block at 0x2200
    u8 extended_max_link_rate = 0;
    u8 sink_count = 1;
    bool dsc = false;
    bool fec = false;
    u32 oui = 0;                  // 0: no descriptor OUI
    std::string device_id;        // six characters at most
    u8 hw_revision = 0x10;
    u8 sw_major = 1, sw_minor = 0;
    std::array<u8, 4> required_swing{};    // per lane, 0-3
    std::array<u8, 4> required_preemph{};
    std::vector<u32> cr_fail_khz;  // link rates (kHz) at which clock recovery never completes
    u8 lttprs = 0;                // repeaters between source and sink
    bool lttpr_swing3 = true;     // the repeaters' transmitters reach level 3
    bool lttpr_preemph3 = true;
    bool lttpr_refuse_non_transparent = false;  // NACKs the switch to non-transparent mode
    enum class i2c_timing : u8 { immediate, defer, partial };
    i2c_timing i2c = i2c_timing::immediate;
    u32 i2c_khz = 100;
    u64 reply_delay_ns = aux::default_reply_delay_ns;
    std::vector<aux_fault> faults;
    std::map<u32, std::vector<u8>> dpcd;  // raw bytes over the image
    std::vector<u8> edid;
    // eDP panels.
    bool edp = false;
    u8 edp_revision = 0x03;       // eDP 1.4
    bool aux_backlight = true;    // brightness and enable over DPCD
    u8 hdr_backlight = 0;         // the vendor HDR backlight interface (0x340): its version, 0 none
    bool hdr_sdr_over_aux = false;  // with it: SDR brightness over AUX
    std::vector<u32> link_rates;  // eDP 1.4 rate table (kHz); empty: none
    // Panel self-refresh (eDP): the version at 0x070 (0: none), the
    // capability byte at 0x071, the selective-update granularities at
    // 0x072 and 0x074, ALPM at 0x02e, the resynchronisation latency in
    // frames at 0x2009 and the early scan-line support at 0x3f0. A panel
    // with PSR can also be set to a power state.
    u8 psr_version = 0;
    u8 psr_caps = 0;
    u16 psr2_su_x = 0;
    u8 psr2_su_y = 0;
    bool alpm = false;
    u8 sync_latency = 0;
    u8 early_scanline = 0;
    u64 edp_t3_ns = 100'000'000;  // VDD on to the timing controller answering AUX (T3)
};

class dp_sink : public aux_device {
public:
    static constexpr u64 irq_hpd_ns = 750'000;  // IRQ_HPD: a 0.5 to 1 ms low pulse
    static constexpr u64 cr_interval_ns = 100'000;

    explicit dp_sink(const dp_sink_config& c);
    ~dp_sink() override;

    const dp_sink_config& config() const { return cfg_; }

    aux_reply transact(const std::vector<u8>& request, u64 now) override;

    // The sink's DPCD as the source sees it (no faults, no gating).
    virtual u8 dpcd_read(u32 address, u64 now);
    virtual void dpcd_write(u32 address, const u8* bytes, size_t n, u64 now);

    // Asks for a short pulse on the hot-plug line at a point of virtual
    // time (the port's wiring delivers it).
    void set_irq_hpd(std::function<void(u64 at_ns)> fn) { irq_hpd_ = std::move(fn); }
    // Where notes go (the traffic log).
    void set_note(std::function<void(u64 at_ns, const std::string&)> fn) { note_ = std::move(fn); }
    // What the source sends (unset: a source that always sends what the
    // sink expects).
    void set_source(std::function<dp_source_signal()> fn) { source_ = std::move(fn); }
    // The source's signal may have changed (its port tells): a trained
    // link whose signal is gone loses its lock.
    void source_changed(u64 now);

    // A monitor behind a branch device came or went: the sink count
    // (DPCD 0x200 bits 5:0) reads the new value.
    void set_sink_count(u8 count) { store(dpcd::sink_count, count & 0x3f); }
    // Faults from now on, replacing those left.
    void set_faults(std::vector<aux_fault> f) { faults_ = std::move(f); }
    // The link drops (cable noise, a sink reset): the lanes lose lock and
    // the sink asks for service with IRQ_HPD.
    void lose_link(u64 now);
    // A compliance tester's automated test request: the test type (DPCD
    // 0x218) with its parameters (bytes at their DPCD addresses, 0x219 on),
    // the automated test bit in the service vector, and IRQ_HPD. The source
    // answers in test_response (1 ACK, 2 NAK, 5 ACK with the EDID checksum
    // written; 0 until it does).
    void request_test(u8 type, const std::map<u32, std::vector<u8>>& params, u64 now);
    // Link training at a rate (a LINK_BW_SET code) and lane count.
    void request_link_test(u8 rate_code, u8 lanes, u64 now)
    {
        request_test(dpcd::test_link_training, {{dpcd::test_link_rate, {rate_code}}, {dpcd::test_lane_count, {lanes}}},
                     now);
    }
    u8 test_response() const { return dpcd_byte(dpcd::test_response); }

    // The DDC bus behind I2C-over-AUX, with the EDID EEPROM on it; more
    // devices may be attached.
    i2c_bus& ddc() { return ddc_; }
    ddc_eeprom& eeprom() { return eeprom_; }
    i2c_line_master& ddc_master() { return master_; }
    u64 i2c_byte_ns() const;

    // What the source set up.
    bool trained() const;
    // The link is up as the sink sees it now: trained, and the source still
    // sending at the rate it was trained for, on the lanes it was set for.
    bool link_up(u64 now);
    // The link rate the DPCD names (a port clock in kHz; 0: none valid).
    u32 link_rate_khz() const;
    // The state a firmware that trained the link at power-on leaves: the
    // rate (LINK_BW_SET code), the lane count, and every lane locked.
    void set_trained(u8 rate_code, u8 lanes);
    u8 lane_settings(u32 lane) const { return train_[0].lanes[lane & 3]; }
    u8 power_state() const { return dpcd_byte(dpcd::set_power); }

protected:
    u8 dpcd_byte(u32 address) const;
    void store(u32 address, u8 value) { dpcd_[address] = value; }
    void irq_hpd(u64 at_ns)
    {
        if (irq_hpd_)
            irq_hpd_(at_ns);
    }
    void note(u64 at_ns, const std::string& text)
    {
        if (note_)
            note_(at_ns, text);
    }
    // Whether the sink answers AUX at all (an eDP panel without power does
    // not).
    virtual bool awake(u64 /*now*/) { return true; }

private:
    // One PHY under training: the sink (index 0) or repeater n.
    struct trainer {
        u8 pattern = 0;
        std::array<u8, 4> lanes{};
        std::array<u8, 6> shown{};    // lane 0_1, lane 2_3, align, sink status, adjust 0_1, adjust 2_3
        std::array<u8, 6> pending{};
        u64 visible_at = 0;
        std::array<u8, 4> required_swing{};
        std::array<u8, 4> required_preemph{};
    };

    void build_image();
    const std::array<u8, 6>& status(trainer& t, u64 now);
    std::array<u8, 6> seen(size_t phy, u64 now);
    std::array<u8, 6> through_source(std::array<u8, 6> s, size_t phy, u8 pattern);
    void train(size_t phy, u64 now);
    bool rate_valid() const;
    bool non_transparent() const;
    bool phy_locked(size_t phy, u64 now);
    int trainer_of_pattern(u32 address) const;
    aux_reply native(const aux_request& r, u64 now);
    aux_reply i2c(const aux_request& r, u64 now);
    std::optional<aux_reply> fault();

    dp_sink_config cfg_;
    std::map<u32, u8> dpcd_;
    std::vector<trainer> train_;   // sink, then repeaters 1..n
    std::vector<aux_fault> faults_;
    std::function<void(u64)> irq_hpd_;
    std::function<void(u64, const std::string&)> note_;
    std::function<dp_source_signal()> source_;

    // I2C-over-AUX.
    i2c_bus ddc_;
    ddc_eeprom eeprom_;
    i2c_line_master master_;
    u8 i2c_address_ = 0;
    bool i2c_reading_ = false;
    std::vector<std::pair<u64, u8>> prefetch_;  // read bytes with the time each is in
};

}  // namespace sim

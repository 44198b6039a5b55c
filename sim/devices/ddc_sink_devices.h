// Register devices an HDMI sink or a DP++ adaptor puts on the DDC bus
// beside the EDID EEPROM: the SCDC of HDMI 2.0 sinks at 0x54, and the
// DP dual-mode adaptor registers at 0x40 (VESA DisplayPort Dual-Mode
// Standard), including those of an LSPCON protocol converter.
//
// Both are register files behind an 8-bit offset written first, reads going
// on from it; registers the standards make read-only keep their value when
// written.
#pragma once

#include "i2c_devices.h"

#include <array>
#include <string>

namespace sim {

// The offset-addressed register file both are built on: writes pass
// through a filter, reads through a hook.
class ddc_register_device : public i2c_memory {
public:
    explicit ddc_register_device(u16 address) : i2c_memory(address) { bytes().fill(0); }

    // Refuses every data byte written (a sink that is read-only or busy).
    void set_refuse_writes(bool on) { refuse_writes_ = on; }
    // Leaves its address unanswered.
    void set_silent(bool on) { silent_ = on; }

protected:
    // The value a write to reg stores (old: what it holds).
    virtual u8 written(u8 reg, u8 old, u8 value) = 0;
    // The value a read of reg gives (stored: what it holds).
    virtual u8 read(u8 /*reg*/, u8 stored) { return stored; }

    bool on_address(u16 address, bool read) override;
    bool on_write(u8 byte) override;
    u8 on_read() override;

    u64 now() const { return bus() ? bus()->now() : 0; }

private:
    bool offset_next_ = false;
    bool refuse_writes_ = false;
    bool silent_ = false;
};

// SCDC registers (HDMI 2.0): the sink version, the source version and
// configuration the source writes, the TMDS configuration (scrambling
// enable, 1/40 bit-clock ratio) and the scrambler status, which shows the
// scrambling enable once the sink has seen a frame of the scrambled signal.
class scdc_sink : public ddc_register_device {
public:
    static constexpr u16 scdc_address = 0x54;
    static constexpr u8 sink_version = 0x01;
    static constexpr u8 source_version = 0x02;
    static constexpr u8 update_0 = 0x10;
    static constexpr u8 update_1 = 0x11;
    static constexpr u8 tmds_config = 0x20;
    static constexpr u8 scrambler_status = 0x21;
    static constexpr u8 config_0 = 0x30;

    // frame_ns: how long the sink takes to lock onto a change.
    explicit scdc_sink(u64 frame_ns = 16'666'667);

    u8 reg(u8 r) { return bytes()[r]; }
    // What a source reading the scrambler status would get now.
    u8 scrambler_status_now() { return read(scrambler_status, bytes()[scrambler_status]); }
    unsigned tmds_config_writes() const { return tmds_config_writes_; }
    // Unplugged (or powered off): the sink forgets the scrambling and clock
    // ratio the source told it.
    void unplugged();

protected:
    u8 written(u8 reg, u8 old, u8 value) override;
    u8 read(u8 reg, u8 stored) override;

private:
    u64 frame_ns_;
    bool scrambling_before_ = false;  // the enable before its last change
    u64 scrambling_changed_at_ = 0;
    unsigned tmds_config_writes_ = 0;
};

// A DP++ adaptor's registers. Type 1 adaptors may implement none of them
// (a silent one leaves its address unanswered); type 2 adaptors give the
// "DP-HDMI ADAPTOR\x04" HDMI ID when they output HDMI, the adaptor ID 0xa0,
// their TMDS clock limit and the TMDS output switch; an LSPCON answers the
// adaptor ID 0xa8 and switches between level shifter and protocol converter
// on request, showing the new mode only after some polls of its mode.
class dp_dual_mode_adaptor : public ddc_register_device {
public:
    static constexpr u16 adaptor_address = 0x40;
    static constexpr u8 hdmi_id = 0x00;
    static constexpr u8 adaptor_id = 0x10;
    static constexpr u8 max_tmds_clock = 0x1d;
    static constexpr u8 tmds_oen = 0x20;
    static constexpr u8 lspcon_mode_change = 0x40;
    static constexpr u8 lspcon_current_mode = 0x41;

    static constexpr const char* hdmi_id_text = "DP-HDMI ADAPTOR\x04";

    struct config {
        std::string id;           // the 16 ID bytes (shorter: zero-filled)
        u8 adaptor = 0x00;        // adaptor ID
        u8 max_clock = 0x00;      // 2.5 MHz units
        bool lspcon = false;
        unsigned mode_polls = 0;  // reads of the mode still showing the old one
        bool drops_first_oen_write = false;  // an LSPCON waking from low power
    };

    explicit dp_dual_mode_adaptor(config c);

    static config type1_hdmi() { return {hdmi_id_text, 0x00}; }
    static config type2_hdmi(u8 max_clock) { return {hdmi_id_text, 0xa0, max_clock}; }
    static config type2_dvi(u8 max_clock) { return {"", 0xa0, max_clock}; }
    static config lspcon_adaptor(unsigned mode_polls) { return {hdmi_id_text, 0xa8, 0x3c, true, mode_polls}; }

    bool pcon() const { return pcon_; }
    // Faults: the converter falls back to a mode on its own (as after a
    // power cycle); it ignores mode change requests.
    void fall_back_to(bool pcon)
    {
        pcon_ = pcon;
        pending_ = false;
    }
    void set_refuse_mode_change(bool on) { refuse_mode_change_ = on; }
    bool tmds_disabled() { return bytes()[tmds_oen] & 1; }
    unsigned mode_reads() const { return mode_reads_; }
    unsigned oen_writes() const { return oen_writes_; }
    size_t bytes_read() const { return bytes_read_; }

protected:
    u8 written(u8 reg, u8 old, u8 value) override;
    u8 read(u8 reg, u8 stored) override;

private:
    config config_;
    bool pcon_ = false;
    bool pending_ = false;
    bool pending_pcon_ = false;
    bool refuse_mode_change_ = false;
    unsigned polls_left_ = 0;
    unsigned mode_reads_ = 0;
    unsigned oen_writes_ = 0;
    size_t bytes_read_ = 0;
};

}  // namespace sim

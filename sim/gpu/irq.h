// The GPU's interrupt registers: banks of {ISR live status, IMR mask, IIR
// identity (write 1 to clear), IER enable} wired into a tree of banks and
// master controls, whose root drives the PCI interrupt line.
//
// An event latches into a bank's IIR when its ISR bit rises and the IMR bit
// is clear. A second event on a bit whose IIR bit is still set is queued and
// shows again once the first is cleared (so clearing takes two writes). A
// bank asserts its output while IIR & IER is not zero; the output is a level
// in its parent: an ISR bit of a parent bank (latched on its rising edge) or
// a summary bit of a master control, which passes its children on while its
// enable bit is set.
#pragma once

#include "platform.h"
#include "regfile.h"

#include <functional>
#include <string>
#include <vector>

namespace sim::gpu {

class irq_tree {
public:
    // `line` is called with true when the root output rises, false when it
    // falls.
    irq_tree(regfile& regs, const platform& p, std::function<void(bool)> line);
    ~irq_tree();

    // Events a test (or a device block) raises, by what the hardware saw.
    enum class event { vblank, hotplug, aux_done, gmbus, underrun, flip_done };
    // index: the pipe (0 = A), the port (0 = A) or the AUX channel (0 = A);
    // an underrun is the pipe's FIFO underrun; a flip done is the primary
    // plane's, where the layout signals it in PIPESTAT (VALLEYVIEW,
    // CHERRYVIEW).
    // False when this platform has no such source.
    bool raise(event e, u32 index);

    // Model side: a momentary event, or a level, on bits of a named bank. A
    // level that comes without an edge (a live status present from
    // power-on) latches nothing.
    void pulse(const std::string& bank, u32 bits);
    void set_level(const std::string& bank, u32 bits, bool on, bool edge = true);
    // A level input of a master control that a block outside the banks
    // drives (the GT's interrupt dwords of graphics version 11 on): it shows
    // in the master's `parent_bit` while it is high.
    int add_input(const std::string& name, const std::string& parent, u32 parent_bit);
    void set_input(int input, bool level);
    // Re-reads the status registers behind the banks after a device block
    // changed them.
    void refresh() { update(); }
    bool line() const { return line_; }
    // A bank's interrupt enable register, as the model sees it (0 for a
    // bank this layout lacks).
    u32 bank_enable(const std::string& bank) const;

private:
    struct node;
    node& add_bank(const std::string& name, u32 isr, u32 imr, u32 iir, u32 ier, int parent, u32 parent_bit);
    void add_quiet_gt_banks();
    node& add_master(const std::string& name, u32 reg, int enable_bank, int parent, u32 parent_bit);
    int index_of(const std::string& name) const;
    void latch(node& n, u32 bits);
    void update();
    void build_gmch();
    void build_vlv();
    bool raise_vlv(event e, u32 index);
    void build_ilk();
    void build_gen8(int parent, bool gen11);
    void add_gen8_gt_banks(int parent);
    void add_pipestat(u32 offset);
    void add_psr_identities();

    regfile& regs_;
    const platform& p_;
    std::function<void(bool)> line_fn_;
    std::vector<node> nodes_;  // parents before their children; the root first
    bool line_ = false;
};

}  // namespace sim::gpu

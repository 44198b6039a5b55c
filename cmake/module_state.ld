/* Gathers the writable data of the module library into one range, so that
   the simulated machine can put it back to its load-time image whenever a
   new machine starts (a fresh load of the module). Read-only data stays
   where it is. The module is compiled with a section per variable: the
   compiler's own unnamed data (the sanitizers' records, in sections named
   after local labels) stays out. */
SECTIONS
{
    .vmod_state : ALIGN(64)
    {
        PROVIDE_HIDDEN(__vmod_state_start = .);
        *libvmod*.a:*(.data .data._Z* .data.rel .data.rel._Z* .data.rel.local .data.rel.local._Z* .bss .bss._Z*)
        . = ALIGN(8);
        PROVIDE_HIDDEN(__vmod_state_end = .);
    }
}
INSERT AFTER .data;

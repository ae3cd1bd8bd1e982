/* The processor-table and HYP-stub sections in the image's order, linked at 0
   for the host-side checks. */
SECTIONS {
  . = 0;
  .text : {
    *(.text.startup.hyp)
    *(.text.startup.cpu_on)
    *(.text.startup.cpu)
  }
  /DISCARD/ : { *(.ARM.attributes) *(.comment) }
}

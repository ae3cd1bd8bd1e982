/* The boot image: linked at 0, so a file offset, a PE RVA and a link address
 * are the same number. The entry words, the image header and the PE32 header
 * are written here as data, from the symbols of the finished layout, so they
 * carry no relocations. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_entry)
/* The link drops every section nothing reaches from the entry (--gc-sections,
 * tools/pack-image). The UEFI road's entry point is named only by a header
 * word below, which keeps nothing alive: it is kept here. */
EXTERN(uefi_image_entry)

/* The EFI stub is Thumb code (cmake/arm_image_flags.cmake): firmware
 * enters it in Thumb state only if the entry address has bit 0 set. */
UEFI_ENTRY_THUMB_BIT = 1;

KERNEL_ENTRY_OFFSET = 0x8000;
ARENA_SIZE = 0x10000;
STARTUP_STACK_SIZE = 0x1000;
CACHE_DEFER_MARGIN = 0x4000 + 0x100000 - 8;
DATA_FILE_ALIGN = 0x200;

SECTIONS
{
  . = 0;
  .head : {
    /* Entry words: "MZ" as an exclusive-or of r5 with 0x4d000, twice, so the
     * pair changes nothing; six no-ops; a branch to boot_entry. */
    LONG(0xe2255a4d) LONG(0xe2255a4d)
    LONG(0xe1a00000) LONG(0xe1a00000) LONG(0xe1a00000)
    LONG(0xe1a00000) LONG(0xe1a00000) LONG(0xe1a00000)
    LONG(0xea000000 | (((boot_entry - 0x20 - 8) >> 2) & 0x00ffffff))
    /* Image header words for boot loaders. */
    LONG(0x016f2818)
    LONG(0)
    LONG(__data_file_end)
    LONG(0x04030201)
    LONG(0x45454545)
    LONG(loader_info_table)
    LONG(0x40)
    /* PE signature and COFF header. */
    BYTE(0x50) BYTE(0x45) SHORT(0)
    SHORT(0x01c2)           /* Machine: ARM and Thumb */
    SHORT(2)                /* NumberOfSections */
    LONG(0) LONG(0) LONG(0) /* time stamp, symbol table, symbols */
    SHORT(0x90)             /* SizeOfOptionalHeader */
    SHORT(0x0306)           /* Characteristics */
    /* PE32 optional header. */
    SHORT(0x010b)
    BYTE(2) BYTE(20)
    LONG(__text_end - 0x1000)               /* SizeOfCode */
    LONG(__data_mem_size)                   /* SizeOfInitializedData */
    LONG(0)                                 /* SizeOfUninitializedData */
    LONG(uefi_image_entry | UEFI_ENTRY_THUMB_BIT)  /* AddressOfEntryPoint */
    LONG(0x1000)                            /* BaseOfCode */
    LONG(__data_start)                      /* BaseOfData */
    LONG(0)                                 /* ImageBase */
    LONG(0x1000)                            /* SectionAlignment */
    LONG(0x200)                             /* FileAlignment */
    SHORT(0) SHORT(0)                       /* operating-system version */
    SHORT(3) SHORT(0)                       /* image version */
    SHORT(0) SHORT(0)                       /* subsystem version */
    LONG(0)                                 /* Win32VersionValue */
    LONG(__data_start + __data_mem_size)    /* SizeOfImage */
    LONG(0x1000)                            /* SizeOfHeaders */
    LONG(0)                                 /* CheckSum */
    SHORT(10)                               /* Subsystem: EFI application */
    SHORT(0)                                /* DllCharacteristics */
    LONG(0) LONG(0) LONG(0) LONG(0)         /* stack and heap sizes */
    LONG(0)                                 /* LoaderFlags */
    LONG(6)                                 /* NumberOfRvaAndSizes */
    LONG(0) LONG(0) LONG(0) LONG(0) LONG(0) LONG(0)  /* six empty */
    LONG(0) LONG(0) LONG(0) LONG(0) LONG(0) LONG(0)  /* data directories */
    /* Section table: .text */
    BYTE(0x2e) BYTE(0x74) BYTE(0x65) BYTE(0x78) BYTE(0x74) BYTE(0) BYTE(0) BYTE(0)
    LONG(__text_end - 0x1000) LONG(0x1000)
    LONG(__text_end - 0x1000) LONG(0x1000)
    LONG(0) LONG(0) SHORT(0) SHORT(0)
    LONG(0x60000020)
    /* .data */
    BYTE(0x2e) BYTE(0x64) BYTE(0x61) BYTE(0x74) BYTE(0x61) BYTE(0) BYTE(0) BYTE(0)
    LONG(__data_mem_size) LONG(__data_start)
    LONG(__data_file_end - __data_start) LONG(__data_start)
    LONG(0) LONG(0) SHORT(0) SHORT(0)
    LONG(0xc0000040)
    LONG(0xe320f000) LONG(0xe320f000)
    . = 0x1000;
  }

  .text 0x1000 : {
    KEEP(*(.text.startup.entry))
    /* startup_link_words: read by the start-up code right behind it. Each
     * word must lie at the offset that boot/startup.S reads it at: the
     * link_word_* symbols are those offsets (LINK_WORD_* of
     * include/image_layout.h), exported by the assembly for these checks. */
    startup_link_words = .;
    ASSERT(. - startup_link_words == link_word_self, "startup_link_words: link address word");
    LONG(startup_link_words)
    ASSERT(. - startup_link_words == link_word_bss_start, "startup_link_words: bss start word");
    LONG(__bss_start)
    ASSERT(. - startup_link_words == link_word_bss_end, "startup_link_words: bss end word");
    LONG(__bss_end)
    ASSERT(. - startup_link_words == link_word_got_start, "startup_link_words: startup_got word");
    LONG(startup_got)
    ASSERT(. - startup_link_words == link_word_got_end, "startup_link_words: startup_got end word");
    LONG(startup_got_end)
    ASSERT(. - startup_link_words == link_word_stack_top, "startup_link_words: stack-top word");
    LONG(__stack_top - (startup_link_words + link_word_stack_top))
    ASSERT(. - startup_link_words == link_word_data_end, "startup_link_words: data-end word");
    LONG(__data_file_end - (startup_link_words + link_word_stack_top))
    ASSERT(. - startup_link_words == link_word_cache_window, "startup_link_words: cache-window word");
    LONG(__bss_end + CACHE_DEFER_MARGIN - (cache_window_add + 8))
    ASSERT(. - startup_link_words == link_word_size_word, "startup_link_words: size-word word");
    LONG(unpacked_size_word - (startup_link_words + link_word_size_word))
    KEEP(*(.text.startup.hyp))
    KEEP(*(.text.startup.cpu_on))
    KEEP(*(.text.startup.cpu))
    KEEP(*(.text.startup.handover))
    *(.text .text.*)
    /* The linker's interworking and branch glue, if any, is code too. */
    *(.glue_7t) *(.glue_7) *(.v4_bx) *(.vfp11_veneer)
    . = ALIGN(4);
    /* Extension table for boot loaders. Word 3: the memory the image needs
     * past the end of its file (bss, stack and arena). */
    loader_info_table = .;
    LONG(6)
    LONG(0x5a534c4b)
    LONG(unpacked_size_word)
    LONG(__stack_top + ARENA_SIZE - __data_file_end)
    LONG(KERNEL_ENTRY_OFFSET)
    LONG(ARENA_SIZE)
    LONG(0)
    *(.rodata .rodata.*)
    payload_start = .;
    KEEP(*(.payload))
    . = ALIGN(0x1000);
    __text_end = .;
  }

  .data : {
    __data_start = .;
    KEEP(*(.data.startup_got))
    *(.data .data.*)
    *(.got.plt) *(.got)
    . = ALIGN(DATA_FILE_ALIGN);
    __data_file_end = .;
  }

  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
    . += STARTUP_STACK_SIZE;
    __stack_top = .;
  }
  /* .data's memory size covers bss, the stack and the arena above it, so
   * that a PE loader reserves the arena with the image: on the UEFI road
   * nothing else would keep firmware data (or data handed to the kernel)
   * out of it. */
  __data_mem_size = ALIGN(__stack_top + ARENA_SIZE - __data_start, DATA_FILE_ALIGN);

  /* Nothing runs constructors or destructors in the image: there must be none. */
  .init_array : { *(.init_array*) *(.ctors*) *(.preinit_array*) }
  .fini_array : { *(.fini_array*) *(.dtors*) }
  ASSERT(SIZEOF(.init_array) == 0 && SIZEOF(.fini_array) == 0, "static constructors in the image")
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }

  ASSERT(boot_entry == 0x1000, "boot_entry must be the first code")
  ASSERT(check_placement > boot_entry, "check_placement must follow boot_entry")
  ASSERT(__data_file_end - __data_start >= DATA_FILE_ALIGN, "initialised data")
  ASSERT(startup_got == __data_start, "startup_got must open .data")
  ASSERT(hyp_trap_table > check_placement, "hyp_trap_table behind check_placement")
  ASSERT(cpu_table_dispatch < hyp_handover_vectors, "handover stretch order")
  ASSERT(hyp_handover_vectors < jump_to_kernel && jump_to_kernel < hyp_mmu_off_and_jump &&
         hyp_mmu_off_and_jump < uefi_handover_entry, "handover stretch order")
}

// Words of the image's layout that the boot wrapper, the EFI stub, the build
// and the tools agree on. Usable from C++ and from assembly.
#pragma once

#define KERNEL_ENTRY_OFFSET 0x8000      /* kernel address = RAM start + this */
#define ARENA_SIZE 0x10000              /* the allocator's arena above the stack */
#define STARTUP_STACK_SIZE 0x1000       /* the start-up stack above bss */
#define CACHE_DEFER_MARGIN (0x4000 + 0x100000 - 8)
#define IMAGE_MAGIC 0x016f2818          /* header word at 0x24 */
#define IMAGE_BYTE_ORDER_MARK 0x04030201 /* header word at 0x30 */
#define IMAGE_TABLE_MARKER 0x45454545   /* header word at 0x34 */
#define LOADER_INFO_MAGIC 0x5a534c4b    /* "KLSZ" */
#define PE_HEADER_OFFSET 0x40
#define TEXT_START 0x1000               /* boot_entry, first code */
#define DATA_FILE_SIZE 0x200            /* initialised data bytes in the file */
#define DATA_MEMORY_SIZE 0x11800        /* .data in memory: data, bss, stack, arena */
#define UEFI_MACHINE_NUMBER 0xffffffff  /* machine number on the UEFI road */

/* Byte offsets of the words of startup_link_words, which image/image.ld
 * places right behind the start-up code and boot/startup.S reads. The
 * linker script asserts each word's offset against the value the assembly
 * used. Words 0 to 16 are link addresses and are read with one ldmib after
 * word 0; the others are distances, each from the place named beside it. */
#define LINK_WORD_SELF 0                /* link address of startup_link_words */
#define LINK_WORD_BSS_START 4
#define LINK_WORD_BSS_END 8
#define LINK_WORD_GOT_START 12          /* startup_got */
#define LINK_WORD_GOT_END 16
#define LINK_WORD_STACK_TOP 20          /* __stack_top, from this word */
#define LINK_WORD_DATA_END 24           /* end of the initialised data, from word 20 */
#define LINK_WORD_CACHE_WINDOW 28       /* end of bss + CACHE_DEFER_MARGIN, from cache_window_add + 8 */
#define LINK_WORD_SIZE_WORD 32          /* unpacked_size_word, from this word */

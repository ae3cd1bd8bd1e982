# Processor boots: the processor table, the device-tree memory start and the
# HYP road, checked by the harness's processor checks under QEMU's gdbstub.
# Included from CMakeLists.txt (HARNESS, IMAGE_OUT, QEMU_PROCESSORS,
# QEMU_BOARDS).
find_program(QEMU_GDB gdb-multiarch REQUIRED)
set(QEMU_DT ${CMAKE_CURRENT_SOURCE_DIR}/dt)
set(TK1M --image ${IMAGE_OUT}/tk1m.img --elf ${IMAGE_OUT}/tk1m.elf)
set(TK24M --image ${IMAGE_OUT}/tk24m.img --elf ${IMAGE_OUT}/tk24m.elf)

# cpu_boot_test(NAME CPU cpu [BOARD board] [MACHINE_OPTIONS options] ARGS...):
# the test qemu_cpu_NAME, a boot checked by harness.py's processor checks on
# the processor and board named (the bare board 'none' by default), with the
# MIDR and Secure state boards.cmake records for them (qemu_boot_args).
function(cpu_boot_test name)
  cmake_parse_arguments(PARSE_ARGV 1 CB "" "BOARD;CPU;MACHINE_OPTIONS" "")
  if(NOT CB_BOARD)
    set(CB_BOARD none)
  endif()
  qemu_boot_args(board BOARD ${CB_BOARD} CPU ${CB_CPU} MACHINE_OPTIONS ${CB_MACHINE_OPTIONS} PROCESSOR_CHECKS)
  command_test(NAME qemu_cpu_${name} TIMEOUT 120 COMMAND ${HARNESS} processor ${board} ${CB_UNPARSED_ARGUMENTS})
endfunction()

# One boot per processor row that a QEMU processor matches, on the 'none'
# board (RAM at 0, image at 16 MiB, tree at 48 MiB): the MIDR QEMU reports,
# the caches (and MMU or protection unit) on at the decompressor's first
# write, the whole page directory, and MMU and data cache off at the entry.
foreach(row ${QEMU_PROCESSORS})
  qemu_row("${row}" P CPU MIDR ROW DURING FLAGS SECURE)
  set(args --during ${P_DURING} --dts ${QEMU_DT}/ram0.dts --run 0x8000 ${TK1M})
  if(P_FLAGS)
    list(APPEND args --pgdir-flags ${P_FLAGS})
  endif()
  cpu_boot_test(row${P_ROW}_${P_CPU} CPU ${P_CPU} ${args})
endforeach()

# The documented directory example: kernel at 0x80008000 (the tree's RAM
# start), the image at 0x40000000 outside the cacheable window, so its two
# code sections are the only cacheable entries outside it; TTBR0, DACR and
# (ARMv7) TTBCR as the MMU was turned on.
set(HIGH --mem 2304M --load-addr 0x40000000 --dtb-addr 0x43000000 --dts ${QEMU_DT}/ram_high.dts
  --run 0x80008000 --during mmu ${TK1M})
cpu_boot_test(pgdir_example_arm926 CPU arm926 ${HIGH} --pgdir-flags 0x1e
  --dacr 0xffffffff)
cpu_boot_test(pgdir_example_cortex_a15 CPU cortex-a15 ${HIGH}
  --pgdir-flags 0x0e --dacr 0xfffffffd --ttbcr 0)

# Kernel address from the tree passed by the boot loader (guess: 0, the
# image's address rounded down to 128 MiB).
set(DTB --during mmu ${TK1M})
cpu_boot_test(dtb_ram_start_rounded_up CPU cortex-a9 ${DTB} --dts ${QEMU_DT}/ram_offset.dts --run 0x408000)
cpu_boot_test(dtb_usable_range_clips CPU cortex-a9 ${DTB} --dts ${QEMU_DT}/usable_range.dts --run 0x2008000)
cpu_boot_test(dtb_usable_memory_two_cells CPU cortex-a9 ${DTB} --dts ${QEMU_DT}/usable_memory.dts --run 0x2208000)
cpu_boot_test(dtb_arm926_usable_range CPU arm926 --during mmu ${TK1M}
  --dts ${QEMU_DT}/usable_range.dts --run 0x2008000 --pgdir-flags 0x1e)

# Entered in HYP mode (QEMU's loader on virt with virtualization on): the
# kernel starts in HYP mode through the hand-over vectors, with the HYP
# configuration the stub wrote; the 24 MiB kernel makes the image move in
# HYP boot mode first.
set(HYP --mem 256M --kernel-road --run 0x40008000 --during mmu
  --mode hyp --hyp-regs)
cpu_boot_test(hyp_virt_a15_1m BOARD virt MACHINE_OPTIONS virtualization=on CPU cortex-a15 ${HYP} ${TK1M})
# QEMU loads the image at 0x40010000; the move calls hyp_call_set_vector_base
# for the copy before making it.
cpu_boot_test(hyp_virt_a15_24m_moved BOARD virt MACHINE_OPTIONS virtualization=on CPU cortex-a15
  ${HYP} ${TK24M} --hyp-move 0x40010000)
cpu_boot_test(hyp_virt_a7_1m BOARD virt MACHINE_OPTIONS virtualization=on CPU cortex-a7 ${HYP} ${TK1M})
# The same entry through a shim that first leaves traps, debug bits and
# other identification values in the HYP registers (QEMU resets them to what
# the stub writes, so only this shows the stub's resets), with the image at
# 0x44000000 and the kernel at 0x40008000 from the tree: no move, the whole
# directory checked.
cpu_boot_test(hyp_virt_a15_dirty_hyp_regs BOARD virt MACHINE_OPTIONS virtualization=on CPU cortex-a15
  --mem 256M --load-addr 0x44000000 --dtb-addr 0x47000000 --dts ${QEMU_DT}/virt_ram.dts
  --run 0x40008000 --during mmu --pgdir-flags 0x0e --mode hyp --hyp-regs --dirty-hyp ${TK1M})

# Entered in each privileged mode other than SVC and HYP (User mode is the
# boot tests' case, with a stand-in debug monitor): the kernel starts in SVC
# mode with IRQ and FIQ masked and gets r1 and r2 as the boot loader gave
# them (FIQ mode banks r8 and r9).
#   name | CPSR mode field
foreach(row "fiq|0x11" "irq|0x12" "abt|0x17" "und|0x1b" "sys|0x1f")
  qemu_row("${row}" M NAME MODE)
  cpu_boot_test(entry_mode_${M_NAME} CPU cortex-a9 --during mmu
    --dts ${QEMU_DT}/ram0.dts --run 0x8000 --entry-mode ${M_MODE} ${TK1M})
endforeach()

# uefi_handover_entry in the four states the firmware can leave, entered by
# a shim as the EFI stub does (r0 = kernel address, r1 = tree, r2 = its
# size; bss filled with junk first): SVC with the MMU off (the boot wrapper
# turns its own map on after the bss clear), SVC under a flat map with
# caches on (the firmware's tables stay, no directory is written), HYP with
# the HYP MMU off (drop to SVC, own map, kernel entered in HYP), HYP with the
# HYP MMU on (stays in HYP under the firmware's tables, kernel entered in HYP
# with HSCTLR M, C and TE clear; the shim sets TE, so a hand-over vector
# taken in Thumb state would never reach the kernel). r1 = 0xffffffff every
# time. In HYP with the HYP MMU off the shim first dirties the HYP registers
# that hyp_mode_init resets.
set(UEFI --mem 256M --load-addr 0x44000000 --dtb-addr 0x47000000 --dts ${QEMU_DT}/virt_ram.dts
  --run 0x40208000 ${TK1M})
cpu_boot_test(uefi_svc_mmu_off BOARD virt CPU cortex-a15 ${UEFI} --uefi mmu-off --during mmu --pgdir-flags 0x0e)
cpu_boot_test(uefi_svc_mmu_on BOARD virt CPU cortex-a15 ${UEFI} --uefi mmu-on --during firmware)
cpu_boot_test(uefi_hyp_mmu_off BOARD virt MACHINE_OPTIONS virtualization=on CPU cortex-a15 ${UEFI}
  --uefi mmu-off --during mmu --pgdir-flags 0x0e --mode hyp --hyp-regs --dirty-hyp)
cpu_boot_test(uefi_hyp_mmu_on BOARD virt MACHINE_OPTIONS virtualization=on CPU cortex-a15 ${UEFI}
  --uefi mmu-on --during hyp-firmware --mode hyp --hyp-regs)

# The same checks on each board of the matrix, through QEMU's own loader
# (image at RAM + 0x10000: the kernel at RAM + 0x8000 makes it move).
foreach(row ${QEMU_BOARDS})
  qemu_board("${row}" B)
  qemu_processor(${B_CPU} P)
  cpu_boot_test(board_${B_BOARD}_${B_CPU} BOARD ${B_BOARD} CPU ${B_CPU} --mem 256M
    --kernel-road --run ${B_RUN} --during ${P_DURING} ${TK1M})
endforeach()

# The image at 0, the kernel at 0x8000 inside the cache-deferral window: the
# move's clean runs with the cache-off mark set and the caches off, the copy
# above the kernel turns them on after the bss clear and decompresses with
# them on.
cpu_boot_test(deferred_arm926 CPU arm926 --during mmu --load-addr 0
  --dts ${QEMU_DT}/ram0.dts --run 0x8000 --expect-move --expect-deferred ${TK1M})
cpu_boot_test(deferred_cortex_a15 CPU cortex-a15 --during mmu --load-addr 0
  --dts ${QEMU_DT}/ram0.dts --run 0x8000 --expect-move --expect-deferred ${TK1M})
cpu_boot_test(deferred_arm946 CPU arm946 --during cache --load-addr 0
  --dts ${QEMU_DT}/ram0.dts --run 0x8000 --expect-move --expect-deferred ${TK1M})

# A tree passed with -dtb (QEMU keeps its /chosen and rewrites the memory
# nodes to the board's RAM, 0x40000000 up): the usable range in /chosen puts
# the kernel at 0x44008000, well above the image at 0x40010000 (no move).
cpu_boot_test(dtb_option_virt_usable_range BOARD virt CPU cortex-a15 --mem 256M
  --kernel-road --dts ${QEMU_DT}/virt_range.dts --run 0x44008000 --during mmu ${TK1M})

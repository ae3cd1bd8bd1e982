# Boot tests on the UEFI road: the image started as a PE32 application by
# the 32-bit ARM UEFI firmware (through -kernel, or from a FAT disk by the
# boot manager or the firmware's shell) and by U-Boot's UEFI. The test
# kernel reports the tree it was handed and the firmware's tables on lines
# tagged "TKU"; each --uefi-check is a Python expression over those keys
# (numbers in hex become ints; 'bootargs' is the decoded /chosen text).
# Included from tests/qemu/CMakeLists.txt (HARNESS, IMAGE_OUT).
find_program(UEFI_DTC dtc REQUIRED)

set(UEFI_DIR ${CMAKE_CURRENT_SOURCE_DIR}/uefi)
set(UEFI_OUT ${CMAKE_CURRENT_BINARY_DIR}/uefi)
set(UEFI_IMAGE ${IMAGE_OUT}/tk1m.img)
set(SHELL_RETURN "echo image returned %lasterror%")

# The "dtb=" files: the marker tree, the same tree cut to half its length
# (its header promises more than the file holds), and a file that is no tree.
add_custom_command(OUTPUT ${UEFI_OUT}/marker.dtb ${UEFI_OUT}/truncated.dtb
  COMMAND ${CMAKE_COMMAND} -E make_directory ${UEFI_OUT}
  COMMAND ${UEFI_DTC} -q -I dts -O dtb -o ${UEFI_OUT}/marker.dtb ${UEFI_DIR}/marker.dts
  COMMAND ${Python3_EXECUTABLE} -c
          "import sys; d = open(sys.argv[1], 'rb').read(); open(sys.argv[2], 'wb').write(d[:len(d) // 2])"
          ${UEFI_OUT}/marker.dtb ${UEFI_OUT}/truncated.dtb
  DEPENDS ${UEFI_DIR}/marker.dts
  COMMENT "device-tree files for the UEFI tests"
  VERBATIM)
add_custom_target(uefi_fixtures ALL DEPENDS ${UEFI_OUT}/marker.dtb ${UEFI_OUT}/truncated.dtb)

function(uefi_test name)
  add_test(NAME qemu_${name} COMMAND ${HARNESS} --machine virt --cpu cortex-a15 --image ${UEFI_IMAGE}
    --timeout 100 ${ARGN})
  set_tests_properties(qemu_${name} PROPERTIES TIMEOUT 150 LABELS qemu)
endfunction()

# What every boot through the EFI stub must show at kernel entry: r0 = 0,
# MMU and data cache off, the kernel run at the reserved region's address
# (0x8000 into a 2 MiB block) inside EfiLoaderData pages together with its
# stack, r2 = the stub's new tree (its own pages, not the firmware's tree) with
# an emptied reservation block and the five /chosen properties; the system
# table's signature; the published final map with the descriptors that the
# tree names (same address, size, descriptor size and version; one table,
# in EfiACPIReclaimMemory); the processor-state record (SVC mode at entry
# and hand-over, control registers non-zero, the kernel entered in the mode
# the stub was called in); the empty memory-reservation record.
set(UEFI_ENTRY_CHECKS
  --expect r0=0 --expect m=0 --expect c=0 --expect dtb=d00dfeed
  --uefi-check "run & 0x1fffff == 0x8000"
  --uefi-check "run_type == 2 and run_end_type == 2"
  --uefi-check "has_st and has_mmap_start and has_mmap_size and has_mmap_dsize and has_mmap_dver"
  --uefi-check "r2_type == 2 and r2_end_type == 2"
  --uefi-check "fwdtb_n == 0 or fwdtb_addr != r2"
  --uefi-check "rsv == 0 and chosen == 1"
  --uefi-check "st_sig_ok == 1"
  --uefi-check "fmm_n == 1 and fmm_type == 9"
  --uefi-check "mmap_start == fmm_desc and mmap_size == fmm_size"
  --uefi-check "mmap_dsize == fmm_dsize and mmap_dver == fmm_dver"
  --uefi-check "fmm_dsize >= 40 and fmm_dver == 1 and map_count * fmm_dsize == fmm_size"
  --uefi-check "fmm_size <= fmm_room"
  --uefi-check "csb_n == 1 and csb_type == 2"
  --uefi-check "mode(csb_entry_cpsr) == 0x13 and mode(csb_hand_cpsr) == 0x13"
  --uefi-check "csb_entry_ctrl != 0 and csb_hand_ctrl != 0"
  --uefi-check "mode(cpsr) == mode(csb_entry_cpsr)"
  --uefi-check "memrsv_n == 1 and memrsv_zero == 1 and memrsv_type == 2"
  --uefi-check "rt_count >= 1 and rt_ones == 0")
# Runtime regions got virtual addresses from 0x20000000 up, laid out by the
# stub's rule (64 KiB or 2 MiB granules, in map order), which the firmware
# took: no all-ones VirtualStart.
set(UEFI_VAMAP_CHECKS
  --uefi-check "rt_identity == 0 and rt_vmin >= 0x20000000 and rt_ascending == 1"
  --uefi-check "rt_rule == 1 and rt_v0 == 0x20000000 + (rt_p0 & 0xffff)")
set(BANNER "EFI stub: Booting Velno Kernel\\.\\.\\.")

# 1. The firmware's kernel loader (-kernel, -append): options, novamap,
#    quiet, an unknown option.
uefi_test(uefi_kernel_options --road uefi --append "console=ttyAMA0 velno.test=1"
  --expect-serial ${BANNER} ${UEFI_ENTRY_CHECKS} ${UEFI_VAMAP_CHECKS}
  --uefi-check "bootargs == 'console=ttyAMA0 velno.test=1' and bootargs_nul == 1"
  --uefi-check "bootargs_len == len(bootargs) + 1")
uefi_test(uefi_kernel_novamap --road uefi --append "console=ttyAMA0 efi=novamap"
  --expect-serial ${BANNER} ${UEFI_ENTRY_CHECKS}
  --uefi-check "rt_identity == 1"
  --uefi-check "bootargs == 'console=ttyAMA0 efi=novamap'")
uefi_test(uefi_kernel_quiet --road uefi --append "quiet"
  --refuse-serial "Booting Velno Kernel" --refuse-serial "EFI stub: " ${UEFI_ENTRY_CHECKS}
  ${UEFI_VAMAP_CHECKS} --uefi-check "bootargs == 'quiet'")
uefi_test(uefi_kernel_unknown_option --road uefi --append "velno.nosuch=1 nosuchoption efi=nosuch"
  --expect-serial ${BANNER} ${UEFI_ENTRY_CHECKS} ${UEFI_VAMAP_CHECKS}
  --uefi-check "bootargs == 'velno.nosuch=1 nosuchoption efi=nosuch'")

# The 24 MiB kernel: decompressed into the reserved region on this road too.
uefi_test(uefi_kernel_24m --road uefi --image ${IMAGE_OUT}/tk24m.img --append "console=ttyAMA0"
  --expect-serial ${BANNER} ${UEFI_ENTRY_CHECKS} ${UEFI_VAMAP_CHECKS}
  --uefi-check "size == 0x1800000 and bootargs == 'console=ttyAMA0'")

# 2. From a FAT disk, EFI/BOOT/BOOTARM.EFI with empty load options: no
#    "bootargs" (the firmware's tree has none without -append) and the
#    firmware's tree is the base (same nodes under the root).
uefi_test(uefi_disk_boot --road uefi-disk --expect-serial ${BANNER}
  --expect-serial "EFI stub: Using DTB from configuration table" ${UEFI_ENTRY_CHECKS}
  ${UEFI_VAMAP_CHECKS}
  --uefi-check "has_bootargs == 0"
  --uefi-check "fwdtb_n == 1 and fwdtb_valid == 1 and nodes == fwdtb_nodes and names == fwdtb_names")
# U-Boot's UEFI: the same image from the same disk; its memory map and tables.
uefi_test(uboot_uefi_disk_boot --road uboot-uefi --mem 1G --expect-serial ${BANNER}
  --expect-serial "EFI stub: Using DTB from configuration table" ${UEFI_ENTRY_CHECKS}
  --uefi-check "has_bootargs == 0"
  --uefi-check "fwdtb_n == 1 and fwdtb_valid == 1 and nodes == fwdtb_nodes and names == fwdtb_names")
# U-Boot's UEFI with load options (autoboot stopped, bootargs set, bootefi).
# U-Boot writes its bootargs variable into the tree it installs as well, so
# here the text reaching the kernel shows the road, not the stub's own write
# (the firmware tests above show that).
uefi_test(uboot_uefi_bootargs --road uboot-uefi --mem 1G
  --uboot-bootargs "console=ttyAMA0 velno.test=2" --expect-serial ${BANNER} ${UEFI_ENTRY_CHECKS}
  --uefi-check "bootargs == 'console=ttyAMA0 velno.test=2'")

# 3. "dtb=" through the firmware's shell (startup.nsh): the file's tree
#    reaches the kernel, with its reservation dropped and /chosen added; a
#    missing, truncated or invalid file ends the start with messages and
#    EFI_LOAD_ERROR (0x80000001) back to the shell, which goes on.
uefi_test(uefi_dtb_file --road uefi-disk --disk-file ${UEFI_OUT}/marker.dtb=marker.dtb
  --startup-nsh "fs0:\\img.efi dtb=\\marker.dtb"
  --expect-serial "EFI stub: Using DTB from command line" ${UEFI_ENTRY_CHECKS} ${UEFI_VAMAP_CHECKS}
  --uefi-check "marker == 1 and marker_root == 1 and fwdtb_marker == 0"
  --uefi-check "nodes == 2 and acells == 2 and scells == 2"
  --uefi-check "bootargs == 'fs0:' + BS + 'img.efi dtb=' + BS + 'marker.dtb'")
set(DTB_FAIL_CLOSING "EFI stub: ERROR: Failed to update FDT and exit boot services\n")
set(dtb_case_missing "missing.dtb" "EFI stub: ERROR: Failed to open file: missing\\.dtb\n"
  "EFI stub: ERROR: Failed to load device tree!\n")
set(dtb_case_truncated "truncated.dtb" "EFI stub: ERROR: Truncated device tree! foo!\n"
  "EFI stub: ERROR: Unable to construct new device tree\\.\n")
set(dtb_case_invalid "bad.dtb" "EFI stub: ERROR: Device Tree header not valid!\n"
  "EFI stub: ERROR: Unable to construct new device tree\\.\n")
foreach(c missing truncated invalid)
  list(GET dtb_case_${c} 0 file)
  list(GET dtb_case_${c} 1 first)
  list(GET dtb_case_${c} 2 second)
  uefi_test(uefi_dtb_${c} --road uefi-disk --no-report
    --disk-file ${UEFI_OUT}/truncated.dtb=truncated.dtb
    --disk-file ${UEFI_DIR}/not-a-tree.txt=bad.dtb
    --startup-nsh "fs0:\\img.efi dtb=\\${file}" --startup-nsh ${SHELL_RETURN}
    --startup-nsh "echo the shell goes on"
    --expect-serial "${first}${second}${DTB_FAIL_CLOSING}"
    --expect-serial "image returned 0x80000001\n" --expect-serial "\nthe shell goes on")
endforeach()

# 4. "efi=disable_early_pci_dma": the bus-master bit of every bridge is clear
#    when the kernel starts: two root ports and a PCI-to-PCI bridge on bus 0
#    and a PCIe-to-PCI bridge behind the second root port (bus 2), each with
#    a device behind it. Without the option, and with the option taken back
#    by "no_disable_early_pci_dma", the firmware leaves all four set.
set(PCI_BRIDGES "-device pcie-root-port,id=rp0,bus=pcie.0,chassis=1,slot=1 -device virtio-rng-pci,bus=rp0 -device pcie-root-port,id=rp1,bus=pcie.0,chassis=2,slot=2 -device pcie-pci-bridge,id=br2,bus=rp1 -device virtio-rng-pci,bus=br2,addr=1 -device pci-bridge,id=br1,chassis_nr=3,bus=pcie.0 -device virtio-rng-pci,bus=br1,addr=1")
set(pci_case_off "efi=disable_early_pci_dma" 0)
set(pci_case_kept "console=ttyAMA0" 4)
set(pci_case_taken_back "efi=disable_early_pci_dma,no_disable_early_pci_dma" 4)
foreach(c off kept taken_back)
  list(GET pci_case_${c} 0 options)
  list(GET pci_case_${c} 1 masters)
  uefi_test(uefi_pci_dma_${c} --road uefi --append ${options} --qemu-args=${PCI_BRIDGES}
    ${UEFI_ENTRY_CHECKS} --uefi-check "bootargs == '${options}'"
    --uefi-check "pci_scan == 1 and pci_fns == 8 and pci_bridges == 4 and pci_bridges_bm == ${masters}")
endforeach()

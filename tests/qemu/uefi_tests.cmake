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

# uefi_test(NAME ARGS...): the test qemu_NAME, a boot of the 1 MiB test
# kernel's image by harness.py with ARGS on the main board (boards.cmake).
function(uefi_test name)
  qemu_boot_args(board)
  command_test(NAME qemu_${name} TIMEOUT 150
    COMMAND ${HARNESS} ${board} --image ${UEFI_IMAGE} --timeout 100 ${ARGN})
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
# uefi_shell_refusal(NAME OPTIONS STATUS SERIAL...): the test qemu_NAME, the
# image started from the firmware's shell (startup.nsh, the image as img.efi
# on the FAT disk with the files of the dtb= cases) with OPTIONS; it must
# end without starting the kernel, the serial console must show each SERIAL
# text (regular expressions) and the image's exit status STATUS back in the
# shell, which goes on.
function(uefi_shell_refusal name options status)
  set(serial)
  foreach(text ${ARGN})
    list(APPEND serial --expect-serial "${text}")
  endforeach()
  uefi_test(${name} --road uefi-disk --no-report
    --disk-file ${UEFI_OUT}/truncated.dtb=truncated.dtb
    --disk-file ${UEFI_DIR}/not-a-tree.txt=bad.dtb
    --startup-nsh "fs0:\\img.efi ${options}" --startup-nsh ${SHELL_RETURN}
    --startup-nsh "echo the shell goes on"
    ${serial} --expect-serial "image returned ${status}\n" --expect-serial "\nthe shell goes on")
endfunction()

set(DTB_FAIL_CLOSING "EFI stub: ERROR: Failed to update FDT and exit boot services\n")
#   case | file | the messages before the closing line
set(DTB_REFUSALS
  "missing|missing.dtb|EFI stub: ERROR: Failed to open file: missing\\.dtb\nEFI stub: ERROR: Failed to load device tree!\n"
  "truncated|truncated.dtb|EFI stub: ERROR: Truncated device tree! foo!\nEFI stub: ERROR: Unable to construct new device tree\\.\n"
  "invalid|bad.dtb|EFI stub: ERROR: Device Tree header not valid!\nEFI stub: ERROR: Unable to construct new device tree\\.\n")
foreach(row ${DTB_REFUSALS})
  qemu_row("${row}" D CASE FILE MESSAGES)
  uefi_shell_refusal(uefi_dtb_${D_CASE} "dtb=\\${D_FILE}" 0x80000001
    "${D_MESSAGES}${DTB_FAIL_CLOSING}")
endforeach()

# Careless and hostile starts through the shell, in one firmware boot: each
# bad start prints its messages and returns its status to the shell with no
# firmware exception; the last, good start boots the test kernel with what
# it was given and nothing a failed start left behind (no RAM disk under
# "noinitrd", the tree it named). The broken trees have a sound header and a
# damaged property behind /chosen; "sub" is a folder holding a tree.
set(BROKEN_TOKEN ${UEFI_OUT}/broken-token.dtb)
set(BROKEN_NAME ${UEFI_OUT}/broken-name.dtb)
set(EMPTY_FILE ${UEFI_OUT}/empty.dtb)
add_custom_command(OUTPUT ${BROKEN_TOKEN} ${BROKEN_NAME} ${EMPTY_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${UEFI_OUT}
  COMMAND ${UEFI_DTC} -q -I dts -O dtb -o ${UEFI_OUT}/broken-base.dtb ${UEFI_DIR}/broken_base.dts
  COMMAND ${Python3_EXECUTABLE} ${UEFI_DIR}/break_tree.py token ${UEFI_OUT}/broken-base.dtb ${BROKEN_TOKEN}
  COMMAND ${Python3_EXECUTABLE} ${UEFI_DIR}/break_tree.py name ${UEFI_OUT}/broken-base.dtb ${BROKEN_NAME}
  COMMAND ${Python3_EXECUTABLE} -c "import sys; open(sys.argv[1], 'wb').close()" ${EMPTY_FILE}
  DEPENDS ${UEFI_DIR}/broken_base.dts ${UEFI_DIR}/break_tree.py
  COMMENT "broken and empty device-tree files for the UEFI shell tests"
  VERBATIM)
add_custom_target(uefi_broken_fixtures ALL DEPENDS ${BROKEN_TOKEN} ${BROKEN_NAME} ${EMPTY_FILE})

set(MSG_CLOSING "EFI stub: ERROR: Failed to update FDT and exit boot services\n")
set(MSG_CONSTRUCT "EFI stub: ERROR: Unable to construct new device tree\\.\n")
set(MSG_DTB_NOT_LOADED "EFI stub: ERROR: Failed to load device tree!\n")
set(MSG_MISSING_DTB "EFI stub: ERROR: Failed to open file: missing\\.dtb\n")
set(MSG_SUB_NOT_A_FILE "EFI stub: ERROR: Not a file: sub\n")
set(MSG_STRUCTURE "EFI stub: ERROR: Device Tree structure not valid!\n")
# One row a start: the shell line | the status it returns | its messages, in order.
set(BAD_STARTS
  "fs0:\\img.efi dtb=\\sub|80000001|${MSG_SUB_NOT_A_FILE}|${MSG_DTB_NOT_LOADED}|${MSG_CLOSING}"
  "fs0:\\img.efi initrd=\\sub dtb=\\missing.dtb|80000001|${MSG_SUB_NOT_A_FILE}|EFI stub: ERROR: Failed to load initrd: 0x8000000e\n|${MSG_MISSING_DTB}|${MSG_DTB_NOT_LOADED}|${MSG_CLOSING}"
  "fs0:\\img.efi initrd=\\ra.bin dtb=\\missing.dtb|80000001|EFI stub: Loaded initrd from command line option\n|${MSG_MISSING_DTB}|${MSG_DTB_NOT_LOADED}|${MSG_CLOSING}"
  "fs0:\\img.efi dtb=\\token.dtb|80000001|${MSG_STRUCTURE}|${MSG_CONSTRUCT}|${MSG_CLOSING}"
  "fs0:\\img.efi dtb=\\name.dtb|80000001|${MSG_STRUCTURE}|${MSG_CONSTRUCT}|${MSG_CLOSING}"
  "fs0:\\img.efi dtb=\\empty.dtb|80000001|EFI stub: ERROR: Device tree file is empty!\n|${MSG_DTB_NOT_LOADED}|${MSG_CLOSING}")
# The per-start checks themselves, over made-up serial logs.
command_test(NAME qemu_shell_starts_checks TIMEOUT 30
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_shell_starts.py)
set(bad_start_args)
foreach(row IN LISTS BAD_STARTS)
  list(APPEND bad_start_args --shell-start "${row}")
endforeach()
uefi_test(uefi_shell_bad_starts --road uefi-disk --timeout 110
  --disk-file ${UEFI_OUT}/marker.dtb=marker.dtb --disk-file ${UEFI_OUT}/marker.dtb=sub/x.dtb
  --disk-file ${BROKEN_TOKEN}=token.dtb --disk-file ${BROKEN_NAME}=name.dtb
  --disk-file ${EMPTY_FILE}=empty.dtb --disk-file ${UEFI_OUT}/initrd-a.bin=ra.bin
  ${bad_start_args}
  --startup-nsh "fs0:\\img.efi noinitrd dtb=\\marker.dtb"
  ${UEFI_ENTRY_CHECKS} ${UEFI_VAMAP_CHECKS}
  --uefi-check "initrd_n == 0"
  --uefi-check "marker == 1 and marker_root == 1 and fwdtb_marker == 0"
  --uefi-check "bootargs == 'fs0:' + BS + 'img.efi noinitrd dtb=' + BS + 'marker.dtb'")

# 3a. A payload whose size word disagrees with its stream's index (the 64 KiB
#    kernel's stream behind a size word of 1 MiB): the stub refuses it before
#    the exit from boot services, so the firmware gets the start back. Started
#    through -kernel, the firmware's boot manager goes on to its next option
#    (the shell it then starts takes a data abort at "Mapping table" after any
#    image returned from -kernel, one that only returns an error included, so
#    the run ends at the next option's line); from the shell, the status is
#    EFI_LOAD_ERROR and the shell goes on.
set(MSG_PAYLOAD_SIZE "EFI stub: ERROR: Kernel size word 0x100000 does not match the payload index\n")
command_test(NAME qemu_uefi_payload_size_word_refused TIMEOUT 150
  COMMAND ${HARNESS} --machine virt --cpu cortex-a15 --image ${IMAGE_OUT}/bad-size-1m.img --timeout 100
  --road uefi --append "console=ttyAMA0" --no-report
  --expect-serial "${MSG_PAYLOAD_SIZE}BdsDxe: failed to load Boot0001 "
  --refuse-serial "Exiting boot services")
command_test(NAME qemu_uefi_payload_size_word_status TIMEOUT 150
  COMMAND ${HARNESS} --machine virt --cpu cortex-a15 --image ${IMAGE_OUT}/bad-size-1m.img --timeout 100
  --road uefi-disk --no-report
  --startup-nsh "fs0:\\img.efi" --startup-nsh ${SHELL_RETURN} --startup-nsh "echo the shell goes on"
  --expect-serial "${MSG_PAYLOAD_SIZE}" --expect-serial "image returned 0x80000001\n"
  --expect-serial "\nthe shell goes on" --refuse-serial "Exiting boot services")

# 4. "efi=disable_early_pci_dma": the bus-master bit of every bridge is clear
#    when the kernel starts: two root ports and a PCI-to-PCI bridge on bus 0
#    and a PCIe-to-PCI bridge behind the second root port (bus 2), each with
#    a device behind it. Without the option, and with the option taken back
#    by "no_disable_early_pci_dma", the firmware leaves all four set.
set(PCI_BRIDGES "-device pcie-root-port,id=rp0,bus=pcie.0,chassis=1,slot=1 -device virtio-rng-pci,bus=rp0 -device pcie-root-port,id=rp1,bus=pcie.0,chassis=2,slot=2 -device pcie-pci-bridge,id=br2,bus=rp1 -device virtio-rng-pci,bus=br2,addr=1 -device pci-bridge,id=br1,chassis_nr=3,bus=pcie.0 -device virtio-rng-pci,bus=br1,addr=1")
#   case | options | bridges left bus masters
set(PCI_DMA_CASES
  "off|efi=disable_early_pci_dma|0"
  "kept|console=ttyAMA0|4"
  "taken_back|efi=disable_early_pci_dma,no_disable_early_pci_dma|4")
foreach(row ${PCI_DMA_CASES})
  qemu_row("${row}" C CASE OPTIONS MASTERS)
  uefi_test(uefi_pci_dma_${C_CASE} --road uefi --append ${C_OPTIONS} --qemu-args=${PCI_BRIDGES}
    ${UEFI_ENTRY_CHECKS} --uefi-check "bootargs == '${C_OPTIONS}'"
    --uefi-check "pci_scan == 1 and pci_fns == 8 and pci_bridges == 4 and pci_bridges_bm == ${C_MASTERS}")
endforeach()

# 5. What the kernel gets from the firmware: the initial RAM disk, the
#    random seed and the framebuffer, and the TPM measurement of the RAM
#    disk. The RAM-disk files are random bytes made at build time (fixed
#    seeds), of lengths that are not whole pages.
set(RD_3M ${UEFI_OUT}/initrd-3m.bin)
set(RD_A ${UEFI_OUT}/initrd-a.bin)
set(RD_B ${UEFI_OUT}/initrd-b.bin)
set(MAKE_RANDOM_FILE ${Python3_EXECUTABLE} ${UEFI_DIR}/random_file.py)
add_custom_command(OUTPUT ${RD_3M} ${RD_A} ${RD_B}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${UEFI_OUT}
  COMMAND ${MAKE_RANDOM_FILE} ${RD_3M} 3149825 3
  COMMAND ${MAKE_RANDOM_FILE} ${RD_A} 700001 10
  COMMAND ${MAKE_RANDOM_FILE} ${RD_B} 300007 11
  DEPENDS ${UEFI_DIR}/random_file.py
  COMMENT "initial RAM disk files for the UEFI tests"
  VERBATIM)
add_custom_target(uefi_initrd_fixtures ALL DEPENDS ${RD_3M} ${RD_A} ${RD_B})

set(TAG_INITRD 0x8f3b22ec)
set(TAG_OPTIONS 0x8f3b22ed)
set(MSG_RD_MEDIA "EFI stub: Loaded initrd from VELNO_EFI_INITRD_MEDIA_GUID device path\n")
set(MSG_RD_FILES "EFI stub: Loaded initrd from command line option\n")
set(MSG_RD_MEASURED "EFI stub: Measured initrd data into PCR 9\n")
# The initrd table points at EfiLoaderData pages, from a page start, below
# the hard limit (the kernel address aligned down to 4 MiB, plus 512 MiB),
# that hold exactly the bytes given (size and CRC-32 of the file or files,
# back to back).
function(initrd_checks out)
  string(REPLACE ";" "', '" quoted "${ARGN}")
  set(${out}
    --uefi-check "initrd_n == 1 and initrd_type == 2 and initrd_page == 1"
    --uefi-check "initrd_size == file_size('${quoted}') and initrd_crc == file_crc32('${quoted}')"
    --uefi-check "initrd_base_type == 2 and initrd_end_type == 2"
    --uefi-check "initrd_base + initrd_size - 1 <= (run & ~0x3fffff) + 0x20000000"
    PARENT_SCOPE)
endfunction()
initrd_checks(RD_3M_CHECKS ${RD_3M})
initrd_checks(RD_AB_CHECKS ${RD_A} ${RD_B})
# The copied TPM event log: crypto-agile, its Spec ID event valid, and a walk
# over its entries ends exactly at the size the stub recorded; the
# final-events size falls on an entry boundary of the firmware's table.
set(TPM_LOG_CHECKS
  --uefi-check "tpmlog_n == 1 and tpmlog_type == 9 and tpmlog_format == 2 and tpmlog_specid == 1"
  --uefi-check "tpmlog_walk_end == tpmlog_size and tpmlog_tail_zero == 1"
  --uefi-check "tpmfinal_n == 1 and tpmfinal_walked == tpmfinal_count and tpmfinal_bound == 1")
# The load options' event is the copied log's only PCR 9 event (the RAM
# disk is measured after the copy): tagged, its digest that of the
# options as the firmware passed them (UTF-16, with the NUL), which are
# also what reached the kernel's bootargs.
set(TPM_OPTIONS_EVENT_CHECKS
  --uefi-check "[e['tag'] for e in events('tpmlog')] == [${TAG_OPTIONS}]"
  --uefi-check "events('tpmlog')[0]['type'] == 6 and events('tpmlog')[0]['data'] == b'LOADED_IMAGE::LoadOptions' + bytes(1)"
  --uefi-check "events('tpmlog')[0]['sha256'] == sha256(utf16z(bootargs))")
set(NO_RD_EVENT_CHECKS
  --uefi-check "all(e['tag'] != ${TAG_INITRD} for e in events('tpmlog') + events('tpmfinal'))")

# -initrd: the firmware offers the file through LoadFile2 and also appends
# " initrd=initrd" to the options; the LoadFile2 road wins (no file is
# opened, no error). With a TPM the RAM disk is measured: one event tagged
# for it, in the final-events table, digest = SHA-256 of the file.
uefi_test(uefi_initrd_tpm --road uefi --append "console=ttyAMA0" --initrd ${RD_3M} --tpm
  --expect-serial "${MSG_RD_MEDIA}${MSG_RD_MEASURED}" --refuse-serial "ERROR" --refuse-serial "WARNING"
  --refuse-serial "Loaded initrd from command line" ${UEFI_ENTRY_CHECKS} ${RD_3M_CHECKS}
  --uefi-check "bootargs == 'console=ttyAMA0 initrd=initrd'"
  ${TPM_LOG_CHECKS} ${TPM_OPTIONS_EVENT_CHECKS}
  --uefi-check "[e['sha256'] for e in events('tpmfinal') if e['tag'] == ${TAG_INITRD}] == [file_sha256('${RD_3M}')]"
  --uefi-check "[(e['type'], e['tag_size'], e['data']) for e in events('tpmfinal') if e['tag'] == ${TAG_INITRD}] == [(6, 13, b'Velno initrd' + bytes(1))]"
  --uefi-check "all(e['tag'] != ${TAG_INITRD} for e in events('tpmlog'))")
# No TPM: loaded and published all the same; no measurement message, no
# warning, no TPM tables.
uefi_test(uefi_initrd_no_tpm --road uefi --append "console=ttyAMA0" --initrd ${RD_3M}
  --expect-serial "${MSG_RD_MEDIA}" --refuse-serial "Measured" --refuse-serial "WARNING"
  --refuse-serial "ERROR" ${UEFI_ENTRY_CHECKS} ${RD_3M_CHECKS}
  --uefi-check "tpmlog_n == 0 and tpmfinal_n == 0")
# "noinitrd": nothing loaded or measured although the firmware offers one.
uefi_test(uefi_noinitrd --road uefi --append "noinitrd" --initrd ${RD_3M} --tpm
  --refuse-serial "Loaded initrd" --refuse-serial "Measured" --refuse-serial "ERROR"
  ${UEFI_ENTRY_CHECKS} --uefi-check "initrd_n == 0"
  ${TPM_LOG_CHECKS} ${TPM_OPTIONS_EVENT_CHECKS} ${NO_RD_EVENT_CHECKS})
# "initrd=a initrd=b" from the FAT disk (no LoadFile2 provider): one run of
# pages holding a then b, the size their sum, not measured although a TPM
# is there (both offer TCG2 with it). On the firmware through its shell,
# on U-Boot's UEFI through bootargs; the second file in a folder, named
# with '/'.
set(RD_DISK_FILES --disk-file ${RD_A}=a.bin --disk-file ${RD_B}=rd/b.bin)
uefi_test(uefi_disk_initrd_files --road uefi-disk ${RD_DISK_FILES}
  --startup-nsh "fs0:\\img.efi initrd=\\a.bin initrd=rd/b.bin" --tpm
  --expect-serial "${MSG_RD_FILES}" --refuse-serial "Measured" --refuse-serial "ERROR"
  ${UEFI_ENTRY_CHECKS} ${RD_AB_CHECKS} ${TPM_LOG_CHECKS} ${NO_RD_EVENT_CHECKS}
  --uefi-check "[e['tag'] for e in events('tpmlog')] == [${TAG_OPTIONS}]")
uefi_test(uboot_uefi_initrd_files --road uboot-uefi --mem 1G ${RD_DISK_FILES}
  --uboot-bootargs "initrd=a.bin initrd=rd/b.bin" --tpm
  --expect-serial "${MSG_RD_FILES}" --refuse-serial "Measured" --refuse-serial "ERROR"
  ${UEFI_ENTRY_CHECKS} ${RD_AB_CHECKS} ${TPM_LOG_CHECKS} ${TPM_OPTIONS_EVENT_CHECKS}
  ${NO_RD_EVENT_CHECKS})

# Seed: with virtio-rng the seed table holds fresh bytes (at least the 32
# asked of the protocol; the firmware's variable store has no RandomSeed);
# without it, no table and no message. Firmware and U-Boot's UEFI.
set(RNG_DEVICE --qemu-args=-device\ virtio-rng-device)
set(SEED_CHECKS --uefi-check "seed_n == 1 and seed_type == 9 and seed_count >= 32 and seed_zero == 0")
uefi_test(uefi_seed_rng --road uefi --append "console=ttyAMA0" ${RNG_DEVICE}
  --refuse-serial "WARNING" ${UEFI_ENTRY_CHECKS} ${SEED_CHECKS})
uefi_test(uefi_seed_none --road uefi --append "console=ttyAMA0"
  --refuse-serial "WARNING" --refuse-serial "seed" ${UEFI_ENTRY_CHECKS} --uefi-check "seed_n == 0")
uefi_test(uboot_uefi_seed_rng --road uboot-uefi --mem 1G ${RNG_DEVICE}
  --refuse-serial "WARNING" ${UEFI_ENTRY_CHECKS} ${SEED_CHECKS})
uefi_test(uboot_uefi_seed_none --road uboot-uefi --mem 1G
  --refuse-serial "WARNING" --refuse-serial "seed" ${UEFI_ENTRY_CHECKS} --uefi-check "seed_n == 0")

# Framebuffer: with ramfb the table describes the mode in effect, checked
# against what the firmware programmed into the device (read back by the
# test kernel through fw_cfg): base, width, height, stride, and the colour
# layout of its XR24 format (B, G, R, X in memory: the firmware's
# PixelBlueGreenRedReserved8BitPerColor). The firmware's modes: 0 640x480,
# 1 800x600 (current), 2 1024x768.
set(RAMFB_DEVICE --qemu-args=-device\ ramfb)
set(FB_CHECKS
  --uefi-check "framebuffer_n == 1 and framebuffer_type == 9 and fb_type == 0x70 and fb_zero == 1"
  --uefi-check "ramfb == 1 and ramfb_fourcc == 0x34325258"
  --uefi-check "fb_width == ramfb_width and fb_height == ramfb_height and fb_line == ramfb_stride"
  --uefi-check "fb_base == ramfb_addr and fb_base_hi == 0 and fb_caps == 1 and fb_pages == 1"
  --uefi-check "fb_depth == 32 and fb_line == fb_width * 4 and fb_size == fb_line * fb_height"
  --uefi-check "(fb_rs, fb_rp, fb_gs, fb_gp, fb_bs, fb_bp, fb_xs, fb_xp) == (8, 16, 8, 8, 8, 0, 8, 24)")
#   case | options | width | height | error line (empty for none)
set(FB_CASES
  "current|console=ttyAMA0|800|600|"
  "mode0|video=efifb:mode=0|640|480|"
  "mode_past_max|video=efifb:mode=3|800|600|EFI stub: ERROR: Requested mode is invalid\n"
  "resolution|video=efifb:1024x768-bgr|1024|768|"
  "resolution_missing|video=efifb:1280x1024|800|600|EFI stub: ERROR: Couldn't find requested mode\n"
  "auto|video=efifb:auto|1024|768|")
foreach(row ${FB_CASES})
  qemu_row("${row}" F CASE OPTIONS WIDTH HEIGHT ERROR)
  if(F_ERROR STREQUAL "")
    set(error_args --refuse-serial "ERROR")
  else()
    set(error_args --expect-serial "${F_ERROR}")
  endif()
  uefi_test(uefi_fb_${F_CASE} --road uefi --append ${F_OPTIONS} ${RAMFB_DEVICE} ${error_args}
    ${UEFI_ENTRY_CHECKS} ${FB_CHECKS}
    --uefi-check "(fb_width, fb_height) == (${F_WIDTH}, ${F_HEIGHT})")
endforeach()
# "video=efifb:list": the list (no level, so also under "quiet"), then the
# wait: a key typed on the serial console ends it at once; without a key
# the boot goes on after 10 seconds. The current mode is kept.
set(MODE_LIST "Available graphics modes are 0-2\n  \\* = current mode\n  - = unusable mode\nMode   0   : Resolution 640x480-bgr\nMode   1 \\* : Resolution 800x600-bgr\nMode   2   : Resolution 1024x768-bgr\n\nPress any key to continue \\(or wait 10 seconds\\)\n")
set(MODE_PROMPT "Press any key to continue \\(or wait 10 seconds\\)")
uefi_test(uefi_fb_list_key --road uefi --append "video=efifb:list" ${RAMFB_DEVICE}
  --mark-serial ${MODE_PROMPT} --key-on-mark --expect-serial ${MODE_LIST} --refuse-serial "ERROR"
  ${UEFI_ENTRY_CHECKS} ${FB_CHECKS} --uefi-check "(fb_width, fb_height) == (800, 600)"
  --uefi-check "marked_for < 6")
uefi_test(uefi_fb_list_timeout_quiet --road uefi --append "video=efifb:list quiet" ${RAMFB_DEVICE}
  --mark-serial ${MODE_PROMPT} --expect-serial ${MODE_LIST} --refuse-serial "EFI stub: "
  ${UEFI_ENTRY_CHECKS} ${FB_CHECKS} --uefi-check "(fb_width, fb_height) == (800, 600)"
  --uefi-check "marked_for >= 9.5")
# No graphics output: no table, and no list although one is asked for.
uefi_test(uefi_fb_none --road uefi --append "video=efifb:list"
  --refuse-serial "Available graphics modes" --refuse-serial "ERROR" ${UEFI_ENTRY_CHECKS}
  --uefi-check "framebuffer_n == 0 and ramfb == 0")

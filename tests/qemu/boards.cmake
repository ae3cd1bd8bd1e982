# The processors and boards of the QEMU tests: one list each, read by the
# kernel boots (CMakeLists.txt) and the processor boots (processor_tests.cmake).
# A new board is one row of QEMU_BOARDS (and, for a processor not yet here,
# one row of QEMU_PROCESSORS): each row of QEMU_BOARDS boots the 1 MiB test
# kernel through QEMU's loader (qemu_kernel_<board>_<cpu>_1m) and under the
# processor checks (qemu_cpu_board_<board>_<cpu>); each row of
# QEMU_PROCESSORS boots on the bare 'none' board (qemu_cpu_row<N>_<cpu>).

# qemu_row(ROW PREFIX FIELD...): the '|'-separated fields of a table row as
# PREFIX_FIELD, in the order named; a row with another number of fields stops
# the configuration. The tables of boards, processors and test cases are
# read through it.
function(qemu_row row prefix)
  string(REPLACE "|" ";" values "${row}")
  list(LENGTH values have)
  list(LENGTH ARGN want)
  if(NOT have EQUAL want)
    message(FATAL_ERROR "table row '${row}': ${have} fields, expected ${want} (${ARGN})")
  endif()
  foreach(name value IN ZIP_LISTS ARGN values)
    set(${prefix}_${name} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()

# Processors as QEMU models them, booted on its 'none' board:
#   name | MIDR QEMU reports | processor-table row | caches and translation
#   during decompression | page-directory family flags | security extensions
#   (starts in the Secure state, so gdb reads the Secure copies)
set(QEMU_PROCESSORS
  "arm926|0x41069265|6|mmu|0x1e|"
  "arm946|0x41059461|5|cache||"
  "arm1026|0x4106a262|16|mmu|0x1e|"
  "arm1136|0x4117b363|17|mmu|0x1e|"
  "arm1136-r2|0x4107b362|17|mmu|0x1e|"
  "arm1176|0x410fb767|18|mmu|0x0e|secure"
  "arm11mpcore|0x410fb022|18|mmu|0x0e|"
  "pxa250|0x69052100|15|mmu|0x1e|"
  "pxa255|0x69052d00|15|mmu|0x1e|"
  "pxa270-c5|0x69054117|15|mmu|0x1e|"
  "cortex-a7|0x410fc075|18|mmu|0x0e|secure"
  "cortex-a8|0x410fc080|18|mmu|0x0e|secure"
  "cortex-a9|0x410fc090|18|mmu|0x0e|secure"
  "cortex-a15|0x414fc0f0|18|mmu|0x0e|secure"
  "cortex-r5|0x411fc153|18|cache||"
)

# The board matrix, booted through QEMU's own loader (the kernel at RAM start
# + 0x8000; without a tree the boot data is an ATAG list and the kernel
# address comes from the 128 MiB guess):
#   board | processor | machine number in r1 | RAM start | still in the
#   Secure state when the image starts
set(QEMU_BOARDS
  "versatilepb|arm926|0x183|0|"
  "versatilepb|arm946|0x183|0|"
  "versatilepb|arm1136|0x183|0|"
  "versatilepb|arm1176|0x183|0|"
  "realview-eb-mpcore|arm11mpcore|0x33b|0|"
  "realview-pb-a8|cortex-a8|0x769|0x70000000|"
  "vexpress-a9|cortex-a9|0x8e0|0x60000000|secure"
  "vexpress-a15|cortex-a15|0x8e0|0x80000000|secure"
  "virt|cortex-a7|0xffffffff|0x40000000|"
  "virt|cortex-a15|0xffffffff|0x40000000|"
)

# qemu_processor(NAME PREFIX): PREFIX_MIDR, PREFIX_ROW, PREFIX_DURING,
# PREFIX_FLAGS and PREFIX_SECURE of a row of QEMU_PROCESSORS.
function(qemu_processor name prefix)
  foreach(row ${QEMU_PROCESSORS})
    qemu_row("${row}" R CPU MIDR ROW DURING FLAGS SECURE)
    if(R_CPU STREQUAL name)
      foreach(field MIDR ROW DURING FLAGS SECURE)
        set(${prefix}_${field} "${R_${field}}" PARENT_SCOPE)
      endforeach()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no processor ${name} in QEMU_PROCESSORS")
endfunction()

# qemu_board(ROW PREFIX): PREFIX_BOARD, PREFIX_CPU, PREFIX_MACHINE,
# PREFIX_RUN (the kernel address, RAM start + 0x8000) and PREFIX_SECURE of a
# row of QEMU_BOARDS.
function(qemu_board row prefix)
  qemu_row("${row}" R BOARD CPU MACHINE RAM SECURE)
  math(EXPR run "${R_RAM} + 0x8000" OUTPUT_FORMAT HEXADECIMAL)
  foreach(field BOARD CPU MACHINE SECURE)
    set(${prefix}_${field} "${R_${field}}" PARENT_SCOPE)
  endforeach()
  set(${prefix}_RUN ${run} PARENT_SCOPE)
endfunction()

# The board and processor of the boots that are about the image rather than
# the board (failure paths, placement and cache-window bounds, HYP entry,
# U-Boot, the UEFI roads): a row of QEMU_BOARDS.
set(QEMU_MAIN_BOARD virt)
set(QEMU_MAIN_CPU cortex-a15)

# qemu_boot_args(OUT [BOARD board] [CPU cpu] [MACHINE_OPTIONS opts] [PROCESSOR_CHECKS])
# sets OUT to the harness arguments that name a boot's board and processor:
# --machine BOARD[,opts] --cpu CPU. BOARD and CPU must form a row of
# QEMU_BOARDS (both default to QEMU_MAIN_BOARD and QEMU_MAIN_CPU); the
# processor boots' bare board 'none' takes any row of QEMU_PROCESSORS. With
# PROCESSOR_CHECKS also --midr (the MIDR QEMU reports) and --secure when the
# processor is still in the Secure state on that board when the image starts.
function(qemu_boot_args out)
  cmake_parse_arguments(PARSE_ARGV 1 QB "PROCESSOR_CHECKS" "BOARD;CPU;MACHINE_OPTIONS" "")
  if(NOT QB_BOARD AND NOT QB_CPU)
    set(QB_BOARD ${QEMU_MAIN_BOARD})
    set(QB_CPU ${QEMU_MAIN_CPU})
  elseif(NOT QB_BOARD OR NOT QB_CPU)
    message(FATAL_ERROR "qemu_boot_args: give both BOARD and CPU, or neither")
  endif()
  qemu_processor(${QB_CPU} P)
  if(QB_BOARD STREQUAL "none")
    set(secure ${P_SECURE})
  else()
    set(found FALSE)
    foreach(row ${QEMU_BOARDS})
      qemu_board("${row}" B)
      if(B_BOARD STREQUAL QB_BOARD AND B_CPU STREQUAL QB_CPU)
        set(found TRUE)
        set(secure ${B_SECURE})
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "no board ${QB_BOARD} with processor ${QB_CPU} in QEMU_BOARDS")
    endif()
  endif()
  set(machine ${QB_BOARD})
  if(QB_MACHINE_OPTIONS)
    string(APPEND machine ",${QB_MACHINE_OPTIONS}")
  endif()
  set(args --machine ${machine} --cpu ${QB_CPU})
  if(QB_PROCESSOR_CHECKS)
    list(APPEND args --midr ${P_MIDR})
    if(secure)
      list(APPEND args --secure)
    endif()
  endif()
  set(${out} ${args} PARENT_SCOPE)
endfunction()

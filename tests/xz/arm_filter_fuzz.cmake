# The one-shot branch filter's pass with the block check folded in, which in
# ARM state is the hand-written A32 loop of xz/arm_filter.cpp (no host build
# runs it), fuzzed against the C++ conversion and a bitwise CRC-32
# (fuzz_arm_filter.cpp). Built in the 32-bit ARM sub-build (tests/efi/arm,
# which includes this file) with the boot-loader road's architecture flags, ASan and
# UBSan, and run under qemu-arm. ctest runs a fixed-seed smoke run; long
# runs by hand:
#   qemu-arm -L /usr/arm-linux-gnueabi build/efi-arm/xz-arm-filter-fuzz --seed N --cases 1000000
#
# xz_arm_filter_fuzz(TOP): the program xz-arm-filter-fuzz and the test
# xz_arm_filter_fuzz_smoke, label xz.
function(xz_arm_filter_fuzz top)
  set(TEST_LABEL xz)
  include(${top}/xz/sources.cmake)
  include(${top}/cmake/arm_image_flags.cmake)
  add_executable(xz-arm-filter-fuzz ${XZ_DECODER_SOURCES} ${top}/boot/arena.cpp
    ${top}/boot/host/host_got.cpp ${top}/tests/xz/fuzz_arm_filter.cpp
    ${TEST_SUPPORT_DIR}/qemu_arm_sanitizer_options.cpp)
  target_compile_options(xz-arm-filter-fuzz PRIVATE ${BOOT_ROAD_ARCH_FLAGS})
  target_include_directories(xz-arm-filter-fuzz PRIVATE ${XZ_DECODER_INCLUDE_DIRS} ${top}/boot/host)
  target_link_libraries(xz-arm-filter-fuzz PRIVATE test_support)
  test_program_flags(xz-arm-filter-fuzz)
  add_test(NAME xz_arm_filter_fuzz_smoke COMMAND xz-arm-filter-fuzz --seed 1 --cases 10000)
  test_properties(props 300)
  set_tests_properties(xz_arm_filter_fuzz_smoke PROPERTIES ${props})
endfunction()

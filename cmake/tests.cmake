# How every test is declared, in the main build and in the 32-bit ARM
# sub-build (tests/efi/arm). Each area's tests/<area>/CMakeLists.txt lists its
# tests with these calls, so adding a test is one more call (or one more name
# in a list that a call walks):
#
#   gtest_program(TARGET SOURCES <src>... [LIBRARIES <lib>...]
#                 [INCLUDE_DIRS <dir>...] [DEFINES <def>...] [DEPENDS <target>...]
#                 [TEST <name> | PREFIX <prefix>] [TIMEOUT <s>])
#     A GoogleTest program built with test_program_flags() (in the ARM
#     sub-build with tests/support/qemu_arm_sanitizer_options.cpp). With TEST, one
#     ctest test <name> runs the whole program; otherwise every case becomes
#     a test of its own, named <prefix><Suite>.<Case>.
#
#   command_test(NAME <name> COMMAND <cmd>... [TIMEOUT <s>]
#                [CONFIGURATIONS <config>...] [PROPERTIES <property> <value>...])
#     A test that runs a command (a script, a checker, a cross-built program).
#
#   fuzz_smoke_test(FUZZ_TARGET <target> NAME <name> COMMAND <cmd>... [...])
#     command_test() for the brief ctest run of a libFuzzer target
#     (cmake/fuzz_target.cmake), added only when the target is built.
#
#   arm_linux_program(TARGET <target> OUTPUT <binary> SOURCES <src>...
#                     [INCLUDE_DIRS <dir>...] [FLAGS <flag>...] [DEPENDS <file>...])
#     A static 32-bit ARM Linux program built with arm-linux-gnueabi-g++ from
#     the main build, for a command_test() that runs it under qemu-arm
#     (ARM_LINUX_CXX, QEMU_ARM_USER).
#
#   test_program_flags(TARGET)
#     Warnings as errors, ASan and UBSan (natively: HOST_SANITIZERS; in the
#     ARM sub-build: ARM_SANITIZERS, with libatomic for the ARM runtimes).
#
# Every test gets the label in TEST_LABEL, which each area sets for its
# directory (boot, xz, efi, lib, qemu, support, bench), so `ctest -L <area>`
# runs one area.
include_guard(GLOBAL)
include(GoogleTest)

# The helpers the test areas share (tests/support): the library test_support
# (guarded buffers) and header-only pieces such as host_arena.h.
get_filename_component(TEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/../tests/support ABSOLUTE)

set(TEST_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
if(CMAKE_CROSSCOMPILING)
  option(ARM_SANITIZERS "ASan and UBSan for the ARM tests" ON)
endif()

function(test_program_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CROSSCOMPILING)
    if(ARM_SANITIZERS)
      target_compile_options(${target} PRIVATE ${TEST_SANITIZER_FLAGS})
      target_link_options(${target} PRIVATE ${TEST_SANITIZER_FLAGS})
      target_link_libraries(${target} PRIVATE atomic)
    endif()
  else()
    target_host_sanitizers(${target})
  endif()
endfunction()

# The properties every test gets: its area's label and its timeout, if any.
function(test_properties out timeout)
  if(NOT TEST_LABEL)
    message(FATAL_ERROR "TEST_LABEL is not set in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(props LABELS ${TEST_LABEL})
  if(timeout)
    list(APPEND props TIMEOUT ${timeout})
  endif()
  set(${out} ${props} PARENT_SCOPE)
endfunction()

function(gtest_program target)
  cmake_parse_arguments(PARSE_ARGV 1 GP "" "TEST;PREFIX;TIMEOUT"
    "SOURCES;LIBRARIES;INCLUDE_DIRS;DEFINES;DEPENDS")
  if(CMAKE_CROSSCOMPILING)
    list(APPEND GP_SOURCES ${TEST_SUPPORT_DIR}/qemu_arm_sanitizer_options.cpp)
  endif()
  add_executable(${target} ${GP_SOURCES})
  target_include_directories(${target} PRIVATE ${GP_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE ${GP_DEFINES})
  target_link_libraries(${target} PRIVATE ${GP_LIBRARIES} GTest::gtest_main)
  test_program_flags(${target})
  if(GP_DEPENDS)
    add_dependencies(${target} ${GP_DEPENDS})
  endif()
  test_properties(props "${GP_TIMEOUT}")
  if(GP_TEST)
    add_test(NAME ${GP_TEST} COMMAND ${target})
    set_tests_properties(${GP_TEST} PROPERTIES ${props})
  else()
    gtest_discover_tests(${target} TEST_PREFIX "${GP_PREFIX}" DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
  endif()
endfunction()

function(command_test)
  cmake_parse_arguments(PARSE_ARGV 0 CT "" "NAME;TIMEOUT" "COMMAND;CONFIGURATIONS;PROPERTIES")
  if(CT_CONFIGURATIONS)
    add_test(NAME ${CT_NAME} COMMAND ${CT_COMMAND} CONFIGURATIONS ${CT_CONFIGURATIONS})
  else()
    add_test(NAME ${CT_NAME} COMMAND ${CT_COMMAND})
  endif()
  test_properties(props "${CT_TIMEOUT}")
  set_tests_properties(${CT_NAME} PROPERTIES ${props} ${CT_PROPERTIES})
endfunction()

function(fuzz_smoke_test)
  cmake_parse_arguments(PARSE_ARGV 0 FS "" "FUZZ_TARGET" "")
  if(TARGET ${FS_FUZZ_TARGET})
    command_test(${FS_UNPARSED_ARGUMENTS})
  endif()
endfunction()

if(NOT CMAKE_CROSSCOMPILING)
  find_program(ARM_LINUX_CXX arm-linux-gnueabi-g++ REQUIRED)
  find_program(QEMU_ARM_USER qemu-arm REQUIRED)
endif()
function(arm_linux_program)
  cmake_parse_arguments(PARSE_ARGV 0 AP "" "TARGET;OUTPUT" "SOURCES;INCLUDE_DIRS;FLAGS;DEPENDS")
  list(TRANSFORM AP_INCLUDE_DIRS PREPEND -I OUTPUT_VARIABLE incs)
  get_filename_component(name ${AP_OUTPUT} NAME)
  add_custom_command(OUTPUT ${AP_OUTPUT}
    COMMAND ${ARM_LINUX_CXX} -std=c++20 -Wall -Wextra -Werror ${AP_FLAGS} -static ${incs}
            ${AP_SOURCES} -o ${AP_OUTPUT}
    DEPENDS ${AP_SOURCES} ${AP_DEPENDS}
    COMMENT "32-bit ARM Linux program ${name}"
    VERBATIM)
  add_custom_target(${AP_TARGET} ALL DEPENDS ${AP_OUTPUT})
endfunction()

# lib/'s tests: each tests/lib/test_<what>.cpp is one program with
# lib/<what>.cpp. Built natively with ASan and UBSan (tests/lib/CMakeLists.txt,
# tests lib_host.*) and for 32-bit ARM user space, run under qemu-arm
# (tests/efi/arm/CMakeLists.txt, tests lib_arm.*).
#
# lib_test_programs(TOP TARGET_PREFIX TEST_PREFIX [TIMEOUT s]) adds the
# programs TARGET_PREFIX<test source name> and their cases as tests
# TEST_PREFIX<Suite>.<Case>, label lib.
function(lib_test_programs top prefix test_prefix)
  cmake_parse_arguments(PARSE_ARGV 3 LT "" "TIMEOUT" "")
  set(TEST_LABEL lib)
  file(GLOB sources CONFIGURE_DEPENDS ${top}/tests/lib/test_*.cpp)
  # lib/string.cpp under other names, so that one program holds it and the
  # C library's routines it is compared with.
  set_source_files_properties(${top}/lib/string.cpp PROPERTIES
    COMPILE_OPTIONS "-fno-builtin"
    COMPILE_DEFINITIONS "memcpy=bw_memcpy;memmove=bw_memmove;memset=bw_memset;memcmp=bw_memcmp;memchr=bw_memchr;strlen=bw_strlen;strnlen=bw_strnlen;strcmp=bw_strcmp;strncmp=bw_strncmp;strchr=bw_strchr;strrchr=bw_strrchr;strstr=bw_strstr;strtoul=bw_strtoul")
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "^test_" "" what ${name})
    gtest_program(${prefix}${name} SOURCES ${src} ${top}/lib/${what}.cpp
      INCLUDE_DIRS ${top}/lib PREFIX ${test_prefix} TIMEOUT "${LT_TIMEOUT}")
  endforeach()
endfunction()

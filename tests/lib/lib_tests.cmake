# lib/'s tests: each tests/lib/test_<what>.cpp is one program with
# lib/<what>.cpp. Built natively with ASan and UBSan (tests/lib/CMakeLists.txt,
# tests lib_host.*) and for 32-bit ARM user space, run under qemu-arm
# (tests/efi/arm/CMakeLists.txt, tests lib_arm.*).
#
# lib_test_programs(TOP TARGET_PREFIX TEST_PREFIX [TIMEOUT s]
#                   [BOOT_ROAD_FLAGS f...] [UEFI_ROAD_FLAGS f...]) adds the
# programs TARGET_PREFIX<test source name> and their cases as tests
# TEST_PREFIX<Suite>.<Case>, label lib. The ARM build passes the image's two
# architecture sets (cmake/arm_image_flags.cmake): lib/string.cpp, which the
# boot-loader road runs, is compiled with BOOT_ROAD_FLAGS, the routines only
# the UEFI road calls with UEFI_ROAD_FLAGS.
function(lib_test_programs top prefix test_prefix)
  cmake_parse_arguments(PARSE_ARGV 3 LT "" "TIMEOUT" "BOOT_ROAD_FLAGS;UEFI_ROAD_FLAGS")
  set(TEST_LABEL lib)
  file(GLOB sources CONFIGURE_DEPENDS ${top}/tests/lib/test_*.cpp)
  if(LT_UEFI_ROAD_FLAGS)
    file(GLOB lib_sources CONFIGURE_DEPENDS ${top}/lib/*.cpp)
    list(REMOVE_ITEM lib_sources ${top}/lib/string.cpp)
    set_source_files_properties(${lib_sources} PROPERTIES COMPILE_OPTIONS "${LT_UEFI_ROAD_FLAGS}")
  endif()
  # lib/string.cpp under other names, so that one program holds it and the
  # C library's routines it is compared with.
  set(string_options -fno-builtin ${LT_BOOT_ROAD_FLAGS})
  set_source_files_properties(${top}/lib/string.cpp PROPERTIES
    COMPILE_OPTIONS "${string_options}"
    COMPILE_DEFINITIONS "memcpy=bw_memcpy;memmove=bw_memmove;memset=bw_memset;memcmp=bw_memcmp;memchr=bw_memchr;strlen=bw_strlen;strnlen=bw_strnlen;strcmp=bw_strcmp;strncmp=bw_strncmp;strchr=bw_strchr;strrchr=bw_strrchr;strstr=bw_strstr;strtoul=bw_strtoul")
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "^test_" "" what ${name})
    gtest_program(${prefix}${name} SOURCES ${src} ${top}/lib/${what}.cpp
      INCLUDE_DIRS ${top}/lib PREFIX ${test_prefix} TIMEOUT "${LT_TIMEOUT}")
  endforeach()
endfunction()

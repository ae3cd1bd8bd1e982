# lib/'s tests: each tests/lib/test_<what>.cpp is one program with
# lib/<what>.cpp. Built natively with ASan and UBSan (tests/lib/CMakeLists.txt,
# tests lib_host.*) and for 32-bit ARM user space, run under qemu-arm
# (tests/efi/arm/CMakeLists.txt, tests lib_arm.*).
#
# lib_test_programs(TOP PREFIX) defines the programs PREFIX<test name> and
# lists them in LIB_TEST_TARGETS; the caller adds its flags and the tests.
function(lib_test_programs top prefix)
  file(GLOB sources CONFIGURE_DEPENDS ${top}/tests/lib/test_*.cpp)
  # lib/string.cpp under other names, so that one program holds it and the
  # C library's routines it is compared with.
  set_source_files_properties(${top}/lib/string.cpp PROPERTIES
    COMPILE_OPTIONS "-fno-builtin"
    COMPILE_DEFINITIONS "memcpy=bw_memcpy;memmove=bw_memmove;memset=bw_memset;memcmp=bw_memcmp;memchr=bw_memchr;strlen=bw_strlen;strnlen=bw_strnlen;strcmp=bw_strcmp;strncmp=bw_strncmp;strchr=bw_strchr;strrchr=bw_strrchr;strstr=bw_strstr;strtoul=bw_strtoul")
  set(targets)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "^test_" "" what ${name})
    add_executable(${prefix}${name} ${src} ${top}/lib/${what}.cpp)
    target_include_directories(${prefix}${name} PRIVATE ${top}/lib)
    target_link_libraries(${prefix}${name} PRIVATE GTest::gtest_main)
    list(APPEND targets ${prefix}${name})
  endforeach()
  set(LIB_TEST_TARGETS ${targets} PARENT_SCOPE)
endfunction()

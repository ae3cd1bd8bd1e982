# The EFI stub's source lists, read by every build of the stub: the image
# (image/CMakeLists.txt), the freestanding object check and the native tests
# (efi/CMakeLists.txt) and the 32-bit ARM user-space tests (tests/efi/arm,
# a project of its own that includes this file by path). A new stub source is
# picked up by the glob; a new lib/ routine the stub calls goes into
# EFI_LIB_SOURCES; a source with no firmware calls that the native tests
# should build goes into EFI_PURE_SOURCES.
get_filename_component(_efi_dir "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
get_filename_component(_efi_top "${_efi_dir}/.." ABSOLUTE)

# Every stub source; efi/uefi_entry.cpp holds the PE entry point.
file(GLOB EFI_STUB_SOURCES CONFIGURE_DEPENDS ${_efi_dir}/*.cpp)
list(SORT EFI_STUB_SOURCES)
# The lib/ routines the stub calls.
set(EFI_LIB_SOURCES ${_efi_top}/lib/parse_number.cpp ${_efi_top}/lib/udiv.cpp)
# The processor-register reads are assembly in the image (the host tests
# supply their own).
set(EFI_IMAGE_ASM_SOURCES ${_efi_dir}/cpu_registers.S)
# The pure parts (no firmware calls), built and tested natively as well; a
# test of one is tests/efi/test_<name>.cpp.
set(EFI_PURE_SOURCES ${_efi_dir}/format.cpp ${_efi_dir}/video.cpp ${_efi_dir}/cmdline_tokens.cpp
  ${_efi_dir}/number_list.cpp)

# What the image compiles of the stub.
set(EFI_IMAGE_SOURCES ${EFI_STUB_SOURCES} ${EFI_IMAGE_ASM_SOURCES} ${EFI_LIB_SOURCES})

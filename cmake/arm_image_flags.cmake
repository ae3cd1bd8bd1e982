# The flags of the boot image's ARM objects, in one place: the image build
# (image/), the freestanding object checks of the EFI stub (efi/), the
# decoder (xz/) and the device-tree memory start (tests/boot/), the
# processor-table tests (tests/boot/) and the 32-bit ARM decoder test
# (tests/xz/) all compile with these, so what they check is what the image
# carries. Paths are taken from this file's place, so any project that
# includes it by path gets the same flags.
get_filename_component(_image_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT DEFINED LIBFDT_ARMEL_DIR)
  set(LIBFDT_ARMEL_DIR ${_image_top}/.deps/libfdt-armel)
endif()

find_program(ARM_CXX arm-none-eabi-g++)
find_program(ARM_CC arm-none-eabi-gcc)
find_program(ARM_READELF arm-none-eabi-readelf)
find_program(ARM_NM arm-none-eabi-nm)

# ARM state, ARMv5TE, no unaligned accesses; position independent with hidden
# visibility, so every address is formed relative to the program counter.
# Enums are int-sized, as in Debian's armel libfdt.a, which the image links.
set(IMAGE_ARCH_FLAGS -march=armv5te -marm -mno-unaligned-access -mfloat-abi=soft)
set(IMAGE_INCLUDE_DIRS ${_image_top}/include ${_image_top}/boot ${_image_top}/xz
  ${_image_top}/lib ${_image_top}/efi ${LIBFDT_ARMEL_DIR}/usr/include)
set(_image_include_flags)
foreach(dir ${IMAGE_INCLUDE_DIRS})
  list(APPEND _image_include_flags -I${dir})
endforeach()
set(IMAGE_CXX_FLAGS ${IMAGE_ARCH_FLAGS} -std=c++20 -Os -g
  -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fpie -fvisibility=hidden -ffunction-sections -fdata-sections -fno-short-enums
  -fno-stack-protector -fno-common -fno-asynchronous-unwind-tables -fno-unwind-tables
  -Wall -Wextra -Werror
  ${_image_include_flags})
set(IMAGE_ASM_FLAGS ${IMAGE_ARCH_FLAGS} -g -x assembler-with-cpp -Wall -Werror
  -I${_image_top}/include -I${_image_top}/boot)

# The checks compile with the image's C++ flags at optimisation levels and
# code models of their own (-O0 to -O3, -fpie and -fpic): the image's level,
# its debug information and its code model are left out here.
set(IMAGE_CHECK_CXX_FLAGS ${IMAGE_CXX_FLAGS})
list(REMOVE_ITEM IMAGE_CHECK_CXX_FLAGS -Os -g -fpie)

# The checker of freestanding objects (relocations, constructors, bss,
# run-time helpers; see its header for the options).
set(CHECK_FREESTANDING ${CMAKE_CURRENT_LIST_DIR}/check_freestanding.sh)

# arm_image_object(OBJECT SOURCE FLAG...): a build rule that compiles SOURCE
# (C++, or A32 assembly for a .S file) with the arm-none-eabi toolchain and
# the given flags into OBJECT, its header dependencies read from the
# compiler's depfile.
function(arm_image_object obj src)
  get_filename_component(dir ${obj} DIRECTORY)
  file(RELATIVE_PATH rel ${_image_top} ${src})
  get_filename_component(name ${obj} NAME)
  if(src MATCHES "\\.S$")
    set(cc ${ARM_CC})
  else()
    set(cc ${ARM_CXX})
  endif()
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${cc} ${ARGN} -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src}
    DEPFILE ${obj}.d
    COMMENT "ARM ${rel} (${name})"
    VERBATIM)
endfunction()

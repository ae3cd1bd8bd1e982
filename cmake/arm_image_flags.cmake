# The flags of the boot image's ARM objects, in one place: the image build
# (image/), the freestanding object checks of the EFI stub (efi/), the
# decoder (xz/) and the device-tree memory start (tests/boot/), the
# processor-table tests (tests/boot/) and the 32-bit ARM decoder test
# (tests/xz/) all compile with these, so what they check is what the image
# carries (efi/ with the UEFI road's sets, see below), and so do the test
# kernel (testkernel/). Paths are taken from this file's place, so any
# project that includes it by path gets the same flags.
get_filename_component(_image_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT DEFINED LIBFDT_ARMEL_DIR)
  set(LIBFDT_ARMEL_DIR ${_image_top}/.deps/libfdt-armel)
endif()

find_program(ARM_CXX arm-none-eabi-g++)
find_program(ARM_CC arm-none-eabi-gcc)
find_program(ARM_READELF arm-none-eabi-readelf)
find_program(ARM_NM arm-none-eabi-nm)

# Two instruction sets, one per road. The boot-loader road (boot/, xz/, lib/'s
# memory and string routines, and the test kernel) is ARMv4 A32 code, which
# ARMv4 and ARMv4T processors run as well as every later one: the compiler
# returns with `mov pc, lr` there, never with BX, and emits no CLZ, LDRD,
# STRD, PLD or BLX. The UEFI road (efi/ and the lib/ routines only it calls)
# runs on ARMv7 firmware only and is Thumb-2, which is far smaller. Both: no
# unaligned accesses, soft float. The linker joins the two: calls between
# Thumb and ARM code become BLX, and the PE entry point carries bit 0
# (image/image.ld); ARMv7's `mov pc, lr` returns to Thumb callers as well.
set(BOOT_ROAD_ARCH_FLAGS -march=armv4 -marm -mno-unaligned-access -mfloat-abi=soft)
set(UEFI_ROAD_ARCH_FLAGS -march=armv7-a -mthumb -mno-unaligned-access -mfloat-abi=soft)

# IMAGE_CXX_FLAGS, IMAGE_ASM_FLAGS and IMAGE_CHECK_CXX_FLAGS are the
# boot-loader road's; UEFI_ROAD_CXX_FLAGS, UEFI_ROAD_ASM_FLAGS and
# UEFI_ROAD_CHECK_CXX_FLAGS are the same with the UEFI road's set. Position
# independent with hidden visibility, so every address is formed relative to
# the program counter. Enums are int-sized, as in Debian's armel libfdt.a,
# which the image links.
set(IMAGE_INCLUDE_DIRS ${_image_top}/include ${_image_top}/boot ${_image_top}/xz
  ${_image_top}/lib ${_image_top}/efi ${LIBFDT_ARMEL_DIR}/usr/include)
set(_image_include_flags)
foreach(dir ${IMAGE_INCLUDE_DIRS})
  list(APPEND _image_include_flags -I${dir})
endforeach()
set(_image_cxx_common_flags -std=c++20 -Os -g
  -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fpie -fvisibility=hidden -ffunction-sections -fdata-sections -fno-short-enums
  -fno-stack-protector -fno-common -fno-asynchronous-unwind-tables -fno-unwind-tables
  -Wall -Wextra -Werror
  ${_image_include_flags})
# The image only ever decodes its payload in one call into the kernel's
# place: its build of xz/ leaves the multi-call window out (XZ_ONE_SHOT_ONLY,
# xz_internal.h). The host tools and tests keep both modes.
set(IMAGE_CXX_FLAGS ${BOOT_ROAD_ARCH_FLAGS} -DXZ_ONE_SHOT_ONLY=1 ${_image_cxx_common_flags})
set(UEFI_ROAD_CXX_FLAGS ${UEFI_ROAD_ARCH_FLAGS} ${_image_cxx_common_flags})
# The image's UEFI-road C++ objects hold link-time intermediate code
# (UEFI_ROAD_LTO_CXX_FLAGS, image/): the image's link optimises the stub as
# one program, which inlines routines called once across files and drops
# what only they used. Only the Thumb-2 C++ code takes part: the boot-loader
# road's objects are linked as compiled, so its instructions, routine names
# and speed stay what they were. UEFI_ROAD_LINK_FLAGS are the code-generation
# flags of that link step (the compile flags without the language and include
# options), all of it in one partition, which is the smallest.
set(UEFI_ROAD_LTO_CXX_FLAGS ${UEFI_ROAD_CXX_FLAGS} -flto)
set(UEFI_ROAD_LINK_FLAGS ${UEFI_ROAD_ARCH_FLAGS} -Os -g -ffreestanding -fno-builtin
  -fno-tree-loop-distribute-patterns -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -fpie -fvisibility=hidden -ffunction-sections -fdata-sections
  -fno-short-enums -fno-stack-protector -fno-common -fno-asynchronous-unwind-tables
  -fno-unwind-tables -Wall -Wextra -Werror -flto-partition=one)
set(_image_asm_common_flags -g -x assembler-with-cpp -Wall -Werror
  -I${_image_top}/include -I${_image_top}/boot)
set(IMAGE_ASM_FLAGS ${BOOT_ROAD_ARCH_FLAGS} ${_image_asm_common_flags})
set(UEFI_ROAD_ASM_FLAGS ${UEFI_ROAD_ARCH_FLAGS} ${_image_asm_common_flags})

# The checks compile with the image's C++ flags at optimisation levels and
# code models of their own (-O0 to -O3, -fpie and -fpic): the image's level,
# its debug information and its code model are left out here.
set(IMAGE_CHECK_CXX_FLAGS ${IMAGE_CXX_FLAGS})
list(REMOVE_ITEM IMAGE_CHECK_CXX_FLAGS -Os -g -fpie)
set(UEFI_ROAD_CHECK_CXX_FLAGS ${UEFI_ROAD_CXX_FLAGS})
list(REMOVE_ITEM UEFI_ROAD_CHECK_CXX_FLAGS -Os -g -fpie)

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

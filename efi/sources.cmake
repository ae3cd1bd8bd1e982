# The EFI stub's sources compiled into the image, with the lib/ routines they
# need; efi/uefi_entry.cpp holds the PE entry point. The processor-register
# reads are assembly for the image (host tests supply their own).
file(GLOB EFI_IMAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/efi/*.cpp)
list(SORT EFI_IMAGE_SOURCES)
list(APPEND EFI_IMAGE_SOURCES ${CMAKE_SOURCE_DIR}/efi/cpu_registers.S
     ${CMAKE_SOURCE_DIR}/lib/parse_number.cpp ${CMAKE_SOURCE_DIR}/lib/udiv.cpp)

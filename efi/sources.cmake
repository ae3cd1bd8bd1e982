# The EFI stub's sources compiled into the image, with the lib/ routines they
# need. The image links every object whole, so the stub's code and data are in
# the linked image (and under its relocation audit) even before the UEFI entry
# point calls them.
file(GLOB EFI_IMAGE_SOURCES ${CMAKE_SOURCE_DIR}/efi/*.cpp)
list(SORT EFI_IMAGE_SOURCES)
list(APPEND EFI_IMAGE_SOURCES ${CMAKE_SOURCE_DIR}/lib/parse_number.cpp ${CMAKE_SOURCE_DIR}/lib/udiv.cpp)
# No file here defines uefi_image_entry yet: the interim entry stays.
set(EFI_IMAGE_PROVIDES_ENTRY OFF)

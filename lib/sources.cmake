# lib/'s routines every image links: the freestanding memory and string
# routines, which the boot wrapper, the decoder and the EFI stub call by their
# standard names. The lib/ routines only the stub calls are listed with its
# sources (efi/sources.cmake).
get_filename_component(_lib_dir "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
set(LIB_IMAGE_SOURCES ${_lib_dir}/string.cpp)

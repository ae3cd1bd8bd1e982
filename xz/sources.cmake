# The decoder's sources for the image build and the host builds: the decoder
# itself and the driver's XZ step that calls it.
get_filename_component(_xz_dir "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
get_filename_component(_xz_top "${_xz_dir}/.." ABSOLUTE)
set(XZ_DECODER_SOURCES
  ${_xz_dir}/crc32.cpp
  ${_xz_dir}/stream.cpp
  ${_xz_dir}/lzma2.cpp
  ${_xz_dir}/lzma.cpp
  ${_xz_dir}/arm_filter.cpp
  ${_xz_top}/boot/xz_step.cpp
)
set(XZ_DECODER_INCLUDE_DIRS ${_xz_top}/include ${_xz_dir})

# Checks of the packed images: static checks, pack-image's command line and
# the image's code in the A32 interpreter; included from image/CMakeLists.txt
# once the images can be linked.
set(CHECK_IMAGE ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/boot/check_image.py
  --readelf ${ARM_READELF} --nm ${ARM_NM})
add_test(NAME image_static_tk1m COMMAND ${CHECK_IMAGE} --image ${IMAGE_OUT}/tk1m.img
  --elf ${IMAGE_OUT}/tk1m.elf --kernel ${TESTKERNEL_1M})
add_test(NAME image_static_tk24m COMMAND ${CHECK_IMAGE} --image ${IMAGE_OUT}/tk24m.img
  --elf ${IMAGE_OUT}/tk24m.elf --kernel ${TESTKERNEL_24M})
add_test(NAME pack_image_cli COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/boot/test_pack_image.py ${PACK_IMAGE} ${PACK_CONFIG} ${TESTKERNEL_64K})
set_tests_properties(image_static_tk1m image_static_tk24m pack_image_cli PROPERTIES TIMEOUT 120)

# The processor table and the HYP stub as linked into the built image (file
# offset = link address), checked as when assembled alone; the start-up and
# hand-over code, which only the image holds, in the same interpreter.
foreach(t cpu_table hyp_stub)
  add_test(NAME boot_${t}_in_image COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/boot/test_${t}.py
    ${IMAGE_OUT}/tk1m.img ${IMAGE_OUT}/tk1m.elf)
endforeach()
foreach(t startup handover)
  add_test(NAME boot_${t} COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/boot/test_${t}.py
    ${IMAGE_OUT}/tk1m.img ${IMAGE_OUT}/tk1m.elf)
endforeach()

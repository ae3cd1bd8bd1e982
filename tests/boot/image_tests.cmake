# Checks of the packed images: static checks, pack-image's command line and
# the image's code in the A32 interpreter; included from image/CMakeLists.txt
# once the images can be linked.
set(TEST_LABEL boot)
set(CHECK_IMAGE ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/boot/check_image.py
  --readelf ${ARM_READELF} --nm ${ARM_NM})
command_test(NAME image_static_tk1m TIMEOUT 120 COMMAND ${CHECK_IMAGE} --image ${IMAGE_OUT}/tk1m.img
  --elf ${IMAGE_OUT}/tk1m.elf --kernel ${TESTKERNEL_1M})
command_test(NAME image_static_tk24m TIMEOUT 120 COMMAND ${CHECK_IMAGE} --image ${IMAGE_OUT}/tk24m.img
  --elf ${IMAGE_OUT}/tk24m.elf --kernel ${TESTKERNEL_24M})
# The same check refuses a PE entry point firmware cannot enter.
command_test(NAME image_check_refuses_bad_entry TIMEOUT 120 COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/boot/test_check_image_entry.py ${CMAKE_SOURCE_DIR}/tests/boot/check_image.py
  ${IMAGE_OUT}/tk1m.img ${IMAGE_OUT}/tk1m.elf ${TESTKERNEL_1M} ${ARM_READELF} ${ARM_NM}
  ${PACK_IMAGE} ${PACK_CONFIG})
command_test(NAME pack_image_cli TIMEOUT 120 COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/boot/test_pack_image.py ${PACK_IMAGE} ${PACK_CONFIG} ${TESTKERNEL_64K})

# The processor table and the HYP stub as linked into the built image (file
# offset = link address), checked as when assembled alone; the start-up and
# hand-over code, which only the image holds, in the same interpreter.
foreach(t cpu_table_in_image:cpu_table hyp_stub_in_image:hyp_stub startup:startup handover:handover)
  string(REPLACE ":" ";" t "${t}")
  list(GET t 0 name)
  list(GET t 1 script)
  command_test(NAME boot_${name} COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/boot/test_${script}.py
    ${IMAGE_OUT}/tk1m.img ${IMAGE_OUT}/tk1m.elf)
endforeach()

# The post-link ARMv4 check itself: it names exactly the faults planted in a
# small fixture (and none of its unreached routines), passes the image, and
# refuses the image's HYP words once told not to accept them.
set(isa_fixture ${CMAKE_CURRENT_BINARY_DIR}/boot_road_isa_fixture.elf)
add_custom_command(OUTPUT ${isa_fixture}
  COMMAND ${ARM_CC} -march=armv7-a -marm -c ${CMAKE_SOURCE_DIR}/tests/boot/fixtures/boot_road_isa.S
          -o ${isa_fixture}.o
  COMMAND ${ARM_LD} -q --fatal-warnings -Ttext=0x1000 -e road_entry ${isa_fixture}.o -o ${isa_fixture}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/boot/fixtures/boot_road_isa.S
  VERBATIM)
add_custom_target(boot_road_isa_fixture ALL DEPENDS ${isa_fixture})
command_test(NAME boot_road_isa_check COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/boot/test_check_boot_road_isa.py ${isa_fixture} ${IMAGE_OUT}/tk1m.elf)

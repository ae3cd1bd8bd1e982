cmake_minimum_required(VERSION 3.25)
# Compiles SRC for the image at several optimisation levels and checks its
# undefined symbols and its writable sections.
file(MAKE_DIRECTORY ${WORK})
set(allowed fdt_getprop fdt_next_node fdt_path_offset)
foreach(opt -O0 -O1 -O2 -Os -O3)
  set(obj ${WORK}/dt${opt}.o)
  execute_process(COMMAND ${CXX} -std=c++20 -march=armv5te -marm -mno-unaligned-access -ffreestanding
                          -fno-exceptions -fno-rtti -fno-threadsafe-statics -fpic -fvisibility=hidden
                          ${opt} -Wall -Wextra -Werror -I${INC} -I${CMAKE_CURRENT_LIST_DIR}/../../include
                          -c ${SRC} -o ${obj}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compile ${opt} failed:\n${err}")
  endif()
  execute_process(COMMAND ${NM} -u ${obj} OUTPUT_VARIABLE undef)
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\n" names "${undef}")
  foreach(n ${names})
    string(STRIP "${n}" n)
    if(NOT n IN_LIST allowed)
      message(FATAL_ERROR "${opt}: calls ${n}")
    endif()
  endforeach()
  execute_process(COMMAND ${NM} ${obj} OUTPUT_VARIABLE all)
  if(all MATCHES "[0-9a-f]+ [bBdDgG] ")
    message(FATAL_ERROR "${opt}: writable data:\n${all}")
  endif()
endforeach()

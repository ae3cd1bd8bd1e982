# libFuzzer targets, built natively with clang beside the GCC build, with
# ASan and UBSan. ctest runs each briefly; longer runs are made by hand.
#
# fuzz_target(TARGET <custom target> OUTPUT <binary>
#             SOURCES <source>... [INCLUDE_DIRS <dir>...] [LIBRARIES <lib>...]
#             [DEFINES <NAME or NAME=VALUE>...] [DEPENDS <header or target>...])
# defines the build rule of OUTPUT and the target TARGET (part of ALL) that
# builds it. Without clang it defines neither and says so: callers add their
# smoke test under if(TARGET <custom target>).
find_program(FUZZ_CLANGXX NAMES clang++ clang++-14)

function(fuzz_target)
  cmake_parse_arguments(PARSE_ARGV 0 FZ "" "TARGET;OUTPUT" "SOURCES;INCLUDE_DIRS;LIBRARIES;DEFINES;DEPENDS")
  if(NOT FUZZ_CLANGXX)
    message(STATUS "clang++ not found: the fuzz target ${FZ_TARGET} is not built")
    return()
  endif()
  list(TRANSFORM FZ_INCLUDE_DIRS PREPEND -I OUTPUT_VARIABLE includes)
  list(TRANSFORM FZ_DEFINES PREPEND -D OUTPUT_VARIABLE defines)
  get_filename_component(name ${FZ_OUTPUT} NAME)
  add_custom_command(OUTPUT ${FZ_OUTPUT}
    COMMAND ${FUZZ_CLANGXX} -std=c++20 -O1 -g -Wall -Wextra -Werror
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
            ${defines} ${includes} ${FZ_SOURCES} ${FZ_LIBRARIES} -o ${FZ_OUTPUT}
    DEPENDS ${FZ_SOURCES} ${FZ_DEPENDS}
    COMMENT "libFuzzer target ${name}"
    VERBATIM)
  add_custom_target(${FZ_TARGET} ALL DEPENDS ${FZ_OUTPUT})
endfunction()

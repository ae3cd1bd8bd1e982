cmake_minimum_required(VERSION 3.25)
# Seeds a fresh corpus with the test blobs, each behind a 4-byte guess, and
# runs the fuzzer for a bounded number of inputs.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(COMMAND python3 -c "
import pathlib, struct, sys
seeds, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
for b in seeds.glob('*.dtb'):
    for g in (0x08000000, 0x60000000):
        (out / (b.stem + '_%08x' % g)).write_bytes(struct.pack('<I', g) + b.read_bytes())
" ${SEEDS} ${WORK}/corpus RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "corpus preparation failed")
endif()
execute_process(COMMAND ${FUZZER} -runs=200000 -max_len=4096 -seed=1 ${WORK}/corpus
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzzer failed (${rc}):\n${err}")
endif()
string(REGEX MATCH "Done [0-9]+ runs" done "${err}")
if(done STREQUAL "")
  message(FATAL_ERROR "fuzzer did not finish its runs:\n${err}")
endif()
message(STATUS "${done}")

# In the tree for this machine: the fuzzing tree as a sub-build (clang), and a short fuzzing run of
# every harness as a test. The long run is tools/fuzz.sh.
option(VARN_WITH_FUZZ "build the fuzzing tree and run its harnesses briefly as tests" ON)
if(NOT VARN_WITH_FUZZ)
  return()
endif()

include(ExternalProject)
ExternalProject_Add(fuzz_tree
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${CMAKE_BINARY_DIR}/fuzz"
  CMAKE_ARGS -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVARN_TREE=fuzz
             -DVARN_DIST=${CMAKE_BINARY_DIR}/fuzz/dist -DVARN_HOST_DIST=${VARN_DIST} -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

set(fuzzers varnhost_script_fuzzer varnhost_elf_fuzzer)
foreach(name IN LISTS VARN_BOARD_NAMES)
  list(APPEND fuzzers ${name}_fuzzer ${name}E_fuzzer)
endforeach()
foreach(fuzzer IN LISTS fuzzers)
  add_test(NAME fuzz_${fuzzer}
           COMMAND "${PROJECT_SOURCE_DIR}/tools/fuzz.sh" --short --build "${CMAKE_BINARY_DIR}/fuzz" ${fuzzer})
  set_tests_properties(fuzz_${fuzzer} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()

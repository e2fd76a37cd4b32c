# The fuzzing tree (VARN_TREE=fuzz, built with clang): every board's sources in its configuration
# and x86 runtime flavours, with libFuzzer's coverage, AddressSanitizer and UBSan, each linked to
# the one harness fuzz/driver_fuzzer.cpp. Ports go to the harness (the FuzzedBus back end), waits
# return at once. The configuration flavour compiles copies of the sources whose narrow literals are
# written in GBK (fuzz/gbk_literals.py), as clang has no other execution character set than UTF-8.

set(VARN_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-sanitize-recover=all
                    -fno-omit-frame-pointer -g -O1)
set(VARN_FUZZ_TARGETS "" CACHE INTERNAL "")
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The GBK copies of every driver source and header, made by one target for all boards.
set(VARN_GBK_ROOT "${CMAKE_BINARY_DIR}/gbk")
file(GLOB_RECURSE _varn_gbk_inputs CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}"
     "${PROJECT_SOURCE_DIR}/framework/*.h" "${PROJECT_SOURCE_DIR}/handcoded/*.cpp" "${PROJECT_SOURCE_DIR}/handcoded/*.h"
     "${PROJECT_SOURCE_DIR}/tabledriven/*.cpp" "${PROJECT_SOURCE_DIR}/tabledriven/*.h")
set(_varn_gbk_outputs "")
foreach(rel IN LISTS _varn_gbk_inputs)
  add_custom_command(OUTPUT "${VARN_GBK_ROOT}/${rel}"
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/fuzz/gbk_literals.py" "${PROJECT_SOURCE_DIR}/${rel}"
            "${VARN_GBK_ROOT}/${rel}"
    DEPENDS "${PROJECT_SOURCE_DIR}/${rel}" "${PROJECT_SOURCE_DIR}/fuzz/gbk_literals.py" VERBATIM)
  list(APPEND _varn_gbk_outputs "${VARN_GBK_ROOT}/${rel}")
endforeach()
add_custom_target(varn_gbk_sources DEPENDS ${_varn_gbk_outputs})

# The harness once per flavour.
foreach(flavour CONFIGURATION X86)
  add_library(varn_fuzz_harness_${flavour} OBJECT "${PROJECT_SOURCE_DIR}/fuzz/driver_fuzzer.cpp")
  if(flavour STREQUAL "CONFIGURATION")
    target_include_directories(varn_fuzz_harness_${flavour} PRIVATE "${VARN_GBK_ROOT}")
    add_dependencies(varn_fuzz_harness_${flavour} varn_gbk_sources)
  else()
    target_include_directories(varn_fuzz_harness_${flavour} PRIVATE "${PROJECT_SOURCE_DIR}")
  endif()
  target_compile_definitions(varn_fuzz_harness_${flavour} PRIVATE VARN_FLAVOUR=VARN_FLAVOUR_${flavour} VARN_FUZZ_BUILD=1)
  target_compile_options(varn_fuzz_harness_${flavour} PRIVATE ${VARN_WARNINGS} ${VARN_FUZZ_FLAGS})
endforeach()

# varn_fuzz_driver(<Board> SOURCES <absolute paths> [CORE <library>]): the two harnesses of a board,
# <Board>_fuzzer (configuration flavour) and <Board>E_fuzzer (x86 runtime flavour), in fuzz/ of the tree.
function(varn_fuzz_driver board)
  cmake_parse_arguments(F "" "" "SOURCES;CORE" ${ARGN})
  set(sources ${F_SOURCES})
  if(F_CORE)
    get_target_property(core_sources ${F_CORE} INTERFACE_SOURCES)
    list(APPEND sources ${core_sources})
  endif()
  string(TOLOWER "${board}" word)
  foreach(flavour CONFIGURATION X86)
    set(suffix "")
    set(flavour_sources ${sources})
    set(root "${PROJECT_SOURCE_DIR}")
    if(flavour STREQUAL "X86")
      set(suffix "E")
    else()
      list(TRANSFORM flavour_sources REPLACE "^${PROJECT_SOURCE_DIR}" "${VARN_GBK_ROOT}")
      set(root "${VARN_GBK_ROOT}")
      set_source_files_properties(${flavour_sources} PROPERTIES GENERATED ON)
    endif()
    set(target ${board}${suffix}_fuzzer)
    add_executable(${target} ${flavour_sources} $<TARGET_OBJECTS:varn_fuzz_harness_${flavour}>)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzzers")
    target_include_directories(${target} PRIVATE "${root}")
    target_compile_definitions(${target} PRIVATE VARN_FLAVOUR=VARN_FLAVOUR_${flavour} VARN_FUZZ_BUILD=1
                               "VARN_PORT_BACKEND=varn::ports::FuzzedBus")
    target_compile_options(${target} PRIVATE ${VARN_WARNINGS} ${VARN_FUZZ_FLAGS})
    if(flavour STREQUAL "CONFIGURATION")
      # The GBK bytes stand in the copies as octal escapes; comments keep their UTF-8.
      add_dependencies(${target} varn_gbk_sources)
    endif()
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined,float-cast-overflow)
    set(VARN_FUZZ_TARGETS ${VARN_FUZZ_TARGETS} ${target} CACHE INTERNAL "")
  endforeach()
endfunction()

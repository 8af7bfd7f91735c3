# Fuzz targets: korvi_add_fuzzer(<name> SOURCES <files...> LIBS <libraries...>) builds fuzz_<name> from a
# libFuzzer-style harness (LLVMFuzzerTestOneInput) when KORVI_BUILD_FUZZ is on, and does nothing otherwise.
# Any folder may include this file and call it; scripts/fuzz.sh builds and runs every fuzz_* target.
#
# Our code needs C++23 <expected>, which clang 14 cannot compile from libstdc++ 12, so the harness is
# built with g++: AddressSanitizer and UBSan from gcc, libFuzzer's engine from libclang_rt.fuzzer (clang's
# compiler-rt, which brings its own main), and coverage feedback from gcc's -fsanitize-coverage=trace-pc
# and trace-cmp. libFuzzer has no hook for gcc's plain trace-pc callback, so the small bridge in
# cmake/fuzz_coverage_bridge.c turns each traced pc into a hit on libFuzzer's extra counters.
include_guard(GLOBAL)

if(KORVI_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "fuzz targets are built with g++ (clang 14 cannot compile libstdc++ 12's <expected>)")
  endif()
  find_library(KORVI_LIBFUZZER
    NAMES clang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}
    PATHS /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux /usr/lib/llvm-14/lib/clang/14/lib/linux
    NO_DEFAULT_PATH REQUIRED)
  message(STATUS "libFuzzer engine: ${KORVI_LIBFUZZER}")

  # Everything in a fuzz build carries the sanitizers and the coverage callbacks, so the libraries under
  # test are instrumented too. The bridge itself must not be traced.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(KORVI_FUZZ_COVERAGE_FLAGS -fsanitize-coverage=trace-pc,trace-cmp)

  add_library(korvi_fuzz_bridge STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_coverage_bridge.c)
  target_compile_options(korvi_fuzz_bridge PRIVATE -O2)
endif()

function(korvi_add_fuzzer name)
  cmake_parse_arguments(FZ "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KORVI_BUILD_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${FZ_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${FZ_LIBS} korvi_fuzz_bridge ${KORVI_LIBFUZZER} Threads::Threads
                        ${CMAKE_DL_LIBS})
endfunction()

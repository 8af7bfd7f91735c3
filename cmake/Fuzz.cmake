# Fuzz targets: korvi_add_fuzzer(<name> SOURCES <files...> LIBS <libraries...>) builds fuzz_<name> from a
# libFuzzer-style harness (extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t)) when
# KORVI_BUILD_FUZZ is on, and does nothing otherwise; the target `fuzzers` builds them all.
#
# They are built in the ASan tree (`cmake --preset asan`, which turns KORVI_BUILD_FUZZ on;
# scripts/fuzz.sh builds and runs them): AddressSanitizer and UBSan come from that tree's flags, and the
# libraries that its tests link are the ones the fuzzers link, so the tree is compiled once for both.
#
# Our code needs C++23 <expected>, which clang 14 cannot compile from libstdc++ 12, so fuzz builds use g++:
#  - libFuzzer's engine (with its own main) from clang's compiler-rt, libclang_rt.fuzzer (libclang-rt-14-dev);
#  - coverage feedback from gcc's -fsanitize-coverage=trace-pc (every basic block) and trace-cmp (comparison
#    operands), on the sources of the folder libraries (korvi_library) and of the harnesses; the tests' own
#    sources go without. libFuzzer 14 handles trace-cmp but refuses gcc's plain trace-pc callback, so a copy
#    of its archive with that one symbol weakened is linked, and cmake/fuzz_coverage_stubs.c maps each traced
#    block onto libFuzzer's extra counters.
#  - the stubs object, compiled here without instrumentation, goes into every executable of the tree: each
#    links an instrumented library. In a test binary the callbacks only count.
include_guard(GLOBAL)

set(KORVI_FUZZ_COVERAGE_FLAGS -fsanitize-coverage=trace-pc,trace-cmp)

if(KORVI_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "fuzz targets are built with g++ (clang 14 cannot compile libstdc++ 12's <expected>)")
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _fuzz_config)
  if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_fuzz_config}}" MATCHES "-fsanitize=address")
    message(FATAL_ERROR "fuzz targets are built in the AddressSanitizer tree: cmake --preset asan")
  endif()
  find_library(KORVI_LIBFUZZER
    NAMES clang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}
    PATHS /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux /usr/lib/llvm-14/lib/clang/14/lib/linux
    NO_DEFAULT_PATH REQUIRED)
  # Both files are made at each configure and replaced only when they differ, so that nothing relinks for them.
  # Our trace-pc handler in the stubs object must win over libFuzzer's refusing one.
  set(KORVI_LIBFUZZER_GCC ${CMAKE_BINARY_DIR}/libclang_rt.fuzzer-gcc.a CACHE INTERNAL "libFuzzer for g++ builds")
  execute_process(COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${KORVI_LIBFUZZER}
                          ${KORVI_LIBFUZZER_GCC}.new
                  RESULT_VARIABLE _objcopy_result)
  if(NOT _objcopy_result EQUAL 0)
    message(FATAL_ERROR "cannot make ${KORVI_LIBFUZZER_GCC} from ${KORVI_LIBFUZZER}")
  endif()
  file(COPY_FILE ${KORVI_LIBFUZZER_GCC}.new ${KORVI_LIBFUZZER_GCC} ONLY_IF_DIFFERENT)
  message(STATUS "libFuzzer engine: ${KORVI_LIBFUZZER_GCC} (from ${KORVI_LIBFUZZER})")

  set(_fuzz_stubs ${CMAKE_BINARY_DIR}/fuzz_coverage_stubs.o)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -O2 -c ${CMAKE_CURRENT_LIST_DIR}/fuzz_coverage_stubs.c
                          -o ${_fuzz_stubs}.new
                  RESULT_VARIABLE _stubs_result)
  if(NOT _stubs_result EQUAL 0)
    message(FATAL_ERROR "cannot compile ${CMAKE_CURRENT_LIST_DIR}/fuzz_coverage_stubs.c")
  endif()
  file(COPY_FILE ${_fuzz_stubs}.new ${_fuzz_stubs} ONLY_IF_DIFFERENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_coverage_stubs.c)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_fuzz_stubs}")

  add_custom_target(fuzzers)
endif()

function(korvi_add_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 FZ "" "" "SOURCES;LIBS")
  if(NOT KORVI_BUILD_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${FZ_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(fuzz_${name} PRIVATE ${KORVI_FUZZ_COVERAGE_FLAGS})
  target_link_libraries(fuzz_${name} PRIVATE ${FZ_LIBS} ${KORVI_LIBFUZZER_GCC} Threads::Threads ${CMAKE_DL_LIBS})
  add_dependencies(fuzzers fuzz_${name})
endfunction()

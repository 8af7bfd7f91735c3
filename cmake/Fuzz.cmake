# Fuzz targets: korvi_add_fuzzer(<name> SOURCES <files...> LIBS <libraries...>) builds fuzz_<name> from a
# libFuzzer-style harness (extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t)) when
# KORVI_BUILD_FUZZ is on, and does nothing otherwise (the top CMakeLists.txt includes this file for every
# folder); scripts/fuzz.sh configures build-fuzz, builds every fuzz_* target and runs each for a while.
#
# Our code needs C++23 <expected>, which clang 14 cannot compile from libstdc++ 12, so fuzz builds use g++:
#  - AddressSanitizer and UBSan from gcc;
#  - libFuzzer's engine (with its own main) from clang's compiler-rt, libclang_rt.fuzzer (libclang-rt-14-dev);
#  - coverage feedback from gcc's -fsanitize-coverage=trace-pc (every basic block) and trace-cmp (comparison
#    operands). libFuzzer 14 handles trace-cmp but refuses gcc's plain trace-pc callback, so a copy of its
#    archive with that one symbol weakened is linked, and cmake/fuzz_coverage_stubs.c maps each traced block
#    onto libFuzzer's extra counters.
# The instrumentation must cover the libraries under test, not only the harness, so the flags come in
# through CMAKE_CXX_FLAGS for the whole tree, and the stubs object through CMAKE_EXE_LINKER_FLAGS (with
# trace-pc on, no executable links without it, CMake's compiler check included). scripts/fuzz.sh sets both.
include_guard(GLOBAL)

set(KORVI_FUZZ_CXX_FLAGS
    "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -fsanitize-coverage=trace-pc,trace-cmp"
    CACHE INTERNAL "C++ flags a fuzz build needs for the whole tree")

if(KORVI_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "fuzz targets are built with g++ (clang 14 cannot compile libstdc++ 12's <expected>)")
  endif()
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize-coverage=" OR NOT CMAKE_EXE_LINKER_FLAGS MATCHES "fuzz_coverage_stubs")
    message(FATAL_ERROR "a fuzz build needs -DCMAKE_CXX_FLAGS=\"${KORVI_FUZZ_CXX_FLAGS}\" and the coverage stubs "
                        "object in CMAKE_EXE_LINKER_FLAGS; scripts/fuzz.sh sets both")
  endif()
  find_library(KORVI_LIBFUZZER
    NAMES clang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}
    PATHS /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux /usr/lib/llvm-14/lib/clang/14/lib/linux
    NO_DEFAULT_PATH REQUIRED)
  # Our trace-pc handler in the stubs object must win over libFuzzer's refusing one.
  set(KORVI_LIBFUZZER_GCC ${CMAKE_BINARY_DIR}/libclang_rt.fuzzer-gcc.a CACHE INTERNAL "libFuzzer for g++ builds")
  execute_process(COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${KORVI_LIBFUZZER}
                          ${KORVI_LIBFUZZER_GCC}
                  RESULT_VARIABLE _objcopy_result)
  if(NOT _objcopy_result EQUAL 0)
    message(FATAL_ERROR "cannot make ${KORVI_LIBFUZZER_GCC} from ${KORVI_LIBFUZZER}")
  endif()
  message(STATUS "libFuzzer engine: ${KORVI_LIBFUZZER_GCC} (from ${KORVI_LIBFUZZER})")
endif()

function(korvi_add_fuzzer name)
  cmake_parse_arguments(FZ "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KORVI_BUILD_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${FZ_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${FZ_LIBS} ${KORVI_LIBFUZZER_GCC} Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=address,undefined)
endfunction()

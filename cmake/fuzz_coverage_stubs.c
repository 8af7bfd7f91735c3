/* Coverage callbacks for fuzz builds, linked into every executable of such a build.
 *
 * A fuzz build compiles the whole tree with g++'s -fsanitize-coverage=trace-pc,trace-cmp.
 *  - trace-pc: g++ calls __sanitizer_cov_trace_pc() at the start of every basic block. libFuzzer 14 no
 *    longer handles it (its own definition only prints that and exits; Fuzz.cmake weakens that one), but it
 *    reads any counters in the "__libfuzzer_extra_counters" section. Each call here hashes the caller's pc
 *    with the previous block into one of 64 Ki counters, so new blocks and new block-to-block edges both
 *    show up as new features.
 *  - trace-cmp: libFuzzer's engine brings strong definitions of the integer and switch callbacks, which
 *    replace the weak no-ops below in fuzz targets; floating-point comparisons have no handler there.
 * Every other executable of the build, CMake's compiler check included, links against these as they are.
 * Plain C and built without instrumentation. */
#include <stdint.h>

#define KORVI_FUZZ_COUNTERS (1u << 16)
#define KORVI_WEAK __attribute__((weak))

__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t korvi_fuzz_counters[KORVI_FUZZ_COUNTERS];

static __thread uintptr_t korvi_fuzz_previous;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uint32_t block = (uint32_t)(pc ^ (pc >> 15)) * 0x9E3779B1u;
  block ^= block >> 16;
  uint8_t* counter = &korvi_fuzz_counters[(block ^ korvi_fuzz_previous) & (KORVI_FUZZ_COUNTERS - 1)];
  if (*counter != 0xFF) ++*counter;
  korvi_fuzz_previous = block >> 1;
}

KORVI_WEAK void __sanitizer_cov_trace_cmp1(uint8_t a, uint8_t b) { (void)a; (void)b; }
KORVI_WEAK void __sanitizer_cov_trace_cmp2(uint16_t a, uint16_t b) { (void)a; (void)b; }
KORVI_WEAK void __sanitizer_cov_trace_cmp4(uint32_t a, uint32_t b) { (void)a; (void)b; }
KORVI_WEAK void __sanitizer_cov_trace_cmp8(uint64_t a, uint64_t b) { (void)a; (void)b; }
KORVI_WEAK void __sanitizer_cov_trace_const_cmp1(uint8_t a, uint8_t b) { (void)a; (void)b; }
KORVI_WEAK void __sanitizer_cov_trace_const_cmp2(uint16_t a, uint16_t b) { (void)a; (void)b; }
KORVI_WEAK void __sanitizer_cov_trace_const_cmp4(uint32_t a, uint32_t b) { (void)a; (void)b; }
KORVI_WEAK void __sanitizer_cov_trace_const_cmp8(uint64_t a, uint64_t b) { (void)a; (void)b; }
KORVI_WEAK void __sanitizer_cov_trace_cmpf(float a, float b) { (void)a; (void)b; }
KORVI_WEAK void __sanitizer_cov_trace_cmpd(double a, double b) { (void)a; (void)b; }
KORVI_WEAK void __sanitizer_cov_trace_switch(uint64_t value, uint64_t* cases) { (void)value; (void)cases; }

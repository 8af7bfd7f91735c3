/* Coverage feedback for libFuzzer from gcc's -fsanitize-coverage=trace-pc.
 *
 * gcc calls __sanitizer_cov_trace_pc() at the start of every basic block; libFuzzer's engine has no handler
 * for that callback, but it reads any counters placed in the "__libfuzzer_extra_counters" section. Each call
 * hashes the caller's pc together with the previous block into one of 64 Ki counters, so new blocks and new
 * block-to-block edges both show up as new features. Built without instrumentation. */
#include <stdint.h>

#define KORVI_FUZZ_COUNTERS (1u << 16)

__attribute__((section("__libfuzzer_extra_counters"), used))
uint8_t korvi_fuzz_counters[KORVI_FUZZ_COUNTERS];

static __thread uintptr_t korvi_fuzz_previous;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t block = (pc ^ (pc >> 15)) * 0x9E3779B1u;
  block ^= block >> 16;
  uint8_t* counter = &korvi_fuzz_counters[(block ^ korvi_fuzz_previous) & (KORVI_FUZZ_COUNTERS - 1)];
  if (*counter != 0xFF) ++*counter;
  korvi_fuzz_previous = block >> 1;
}

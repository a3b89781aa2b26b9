// Edge coverage for afl-fuzz from g++'s own instrumentation. Code built with
// -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at the head of
// every basic block; this hook turns consecutive blocks into an edge in afl's
// coverage map, as afl's compiler plugins do. Block addresses are taken
// relative to the start of the executable so they do not change with address
// randomisation. The hook itself must not be instrumented.
#include <cstdint>

extern "C" {
extern unsigned char* __afl_area_ptr;  // afl's runtime: the shared map, 64 KiB
extern const char __executable_start;  // the linker's start of the image
}

namespace {
thread_local std::uint32_t prevBlock = 0;
}

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                  reinterpret_cast<std::uintptr_t>(&__executable_start);
  const std::uint32_t block = static_cast<std::uint32_t>((pc ^ (pc >> 17)) * 0x9E3779B1u) >> 16;
  __afl_area_ptr[(block ^ prevBlock) & 0xffffu]++;
  prevBlock = block >> 1;
}

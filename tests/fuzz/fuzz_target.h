// The one entry point every fuzz target defines. fuzz_main.cpp calls it once
// per input: under afl-fuzz in persistent mode, or over the files of a seed
// folder when run by hand or by ctest. The bytes are a heap copy of exactly
// `size` bytes, so a read past the end shows under AddressSanitizer.
//
// A target aborts (std::abort, through fuzzCheck) when a parser breaks one of
// its own promises; a crash, a sanitizer report or a hang is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

int fuzzOne(const std::uint8_t* data, std::size_t size);

// Fails the run with `what` when `ok` is false.
inline void fuzzCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

inline std::string_view fuzzText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The main function of every fuzz target.
//
// Built for afl-fuzz (CORVEL_FUZZ_AFL): persistent mode, the input taken from
// afl's shared memory (or from standard input when run by hand without
// arguments). Either build, given files or folders as arguments, runs
// fuzzOne over each file (folders: their regular files, in name order) and
// fails when there was none: that is how the seed corpora run as ordinary
// tests, and how a saved finding is replayed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

int runFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return 1;
  }
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  fuzzOne(copy.data(), copy.size());
  return 0;
}

int replay(int argc, char** argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(arg, ec)) {
        if (e.is_regular_file(ec)) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      if (runFile(f) != 0) return 1;
      ++inputs;
    }
  }
  std::fprintf(stderr, "%d inputs run\n", inputs);
  return inputs > 0 ? 0 : 1;
}

}  // namespace

#ifdef CORVEL_FUZZ_AFL
#include <unistd.h>

// afl's persistent-mode and shared-memory interface, as its own compiler
// wrappers define it (the signature strings tell afl-fuzz which modes the
// binary speaks); the functions come from afl's runtime object.
#define __AFL_FUZZ_INIT()                 \
  int __afl_sharedmem_fuzzing = 1;        \
  extern unsigned int* __afl_fuzz_len;    \
  extern unsigned char* __afl_fuzz_ptr;   \
  unsigned char __afl_fuzz_alt[1048576];  \
  unsigned char* __afl_fuzz_alt_ptr = __afl_fuzz_alt;
#define __AFL_FUZZ_TESTCASE_BUF (__afl_fuzz_ptr ? __afl_fuzz_ptr : __afl_fuzz_alt_ptr)
#define __AFL_FUZZ_TESTCASE_LEN                                                                                 \
  (__afl_fuzz_ptr ? *__afl_fuzz_len                                                                            \
                  : (*__afl_fuzz_len = read(0, __afl_fuzz_alt_ptr, 1048576)) == 0xffffffff ? 0 : *__afl_fuzz_len)
#define __AFL_LOOP(_A)                                                                \
  ({                                                                                  \
    static volatile const char* _B __attribute__((used, unused));                    \
    _B = "##SIG_AFL_PERSISTENT##";                                                    \
    __attribute__((visibility("default"))) int _L(unsigned int) __asm__("__afl_persistent_loop"); \
    _L(_A);                                                                           \
  })
#define __AFL_INIT()                                                                  \
  do {                                                                                \
    static volatile const char* _A __attribute__((used, unused));                    \
    _A = "##SIG_AFL_DEFER_FORKSRV##";                                                 \
    __attribute__((visibility("default"))) void _I(void) __asm__("__afl_manual_init"); \
    _I();                                                                             \
  } while (0)

extern "C" {
__AFL_FUZZ_INIT()
}

int main(int argc, char** argv) {
  if (argc > 1) return replay(argc, argv);
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  std::vector<std::uint8_t> copy;
  while (__AFL_LOOP(10000)) {
    const std::size_t len = __AFL_FUZZ_TESTCASE_LEN;
    copy.assign(buf, buf + len);
    copy.shrink_to_fit();
    fuzzOne(copy.data(), copy.size());
  }
  return 0;
}
#else
int main(int argc, char** argv) { return replay(argc, argv); }
#endif

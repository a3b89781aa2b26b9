// The import table reader of the Windows loader's error, on any bytes: it
// never reads outside them, and every name it gives is a plain DLL file
// name within the bounds (no folder, no control character), at most the
// bounded number of them.
#include <span>
#include <string>

#include "fuzz_target.h"
#include "platform/windows/pe_imports.h"

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const auto names = platform::windows::peImportNames(std::span<const unsigned char>(data, size));
  fuzzCheck(names.size() <= platform::windows::kMaxImportedLibraries, "at most the bounded number of names");
  for (const std::string& name : names) {
    fuzzCheck(!name.empty() && name.size() <= platform::windows::kMaxImportNameBytes, "a name within its bound");
    fuzzCheck(name.find_first_of("\\/:") == std::string::npos, "a name holds no folder");
    fuzzCheck(name != "." && name != "..", "a name is a file's");
    for (char c : name) fuzzCheck(c >= 0x20 && c <= 0x7e, "a name is printable");
    (void)platform::windows::missingLibrariesNote({name});
  }
  return 0;
}

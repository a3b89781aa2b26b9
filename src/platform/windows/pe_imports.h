// What a Windows library needs: the names of the DLLs a PE file imports,
// read from its bytes, and the words that tell the owner which of them are
// missing. Pure functions over bytes and strings (no system header), used
// by loadLibrary when the loader reports a module that cannot be found.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::windows {

// Bounds on what is read from a file that comes from outside.
inline constexpr std::size_t kMaxImportedLibraries = 256;
inline constexpr std::size_t kMaxImportNameBytes = 256;

// The DLL names of `image`'s import table (a PE32 or PE32+ file as it lies
// on disk), in table order. Every offset and RVA is checked against the
// section table and the bytes given; a file that is not a PE, a table that
// runs off its section, a name without its end or with a character no file
// name may hold, or more than kMaxImportedLibraries entries give no names.
std::vector<std::string> peImportNames(std::span<const unsigned char> image);

// An API-set name (api-ms-win-*, ext-ms-*, any case): a virtual library
// the system resolves itself, never a file that can be missing.
bool isApiSetName(std::string_view name);

// The text added to the loader's "module could not be found" for the
// libraries `missing` names (empty: nothing to add):
// " (it needs A.dll, B.dll, which are not on this computer)", each named
// once whatever its case, and when any is the Visual C++ runtime (MSVCP140*,
// VCRUNTIME140*), the redistributable that brings it.
std::string missingLibrariesNote(const std::vector<std::string>& missing);

}  // namespace platform::windows

// Reading a PE file's import table from its bytes (see pe_imports.h).
#include "platform/windows/pe_imports.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/gotext.h"

namespace platform::windows {
namespace {

// Windows refuses images with more sections than this.
constexpr std::uint32_t kMaxSections = 96;
// Import descriptors are 20 bytes each; the name's RVA is at byte 12, and a descriptor of all
// zeros ends the table.
constexpr std::uint32_t kImportDescriptorBytes = 20;

// Reads `width` bytes at `at` as little-endian, from the last byte down: bytes 0x34 0x12 with
// width 2 give 0x1234. The check is written as a subtraction so that `at + width` cannot overflow.
std::optional<std::uint32_t> le(std::span<const unsigned char> b, std::uint64_t at, int width) {
  if (at > b.size() || b.size() - at < static_cast<std::uint64_t>(width)) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
  return v;
}

struct section {
  std::uint32_t virtualAddress = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
};

// The file offset of `len` bytes at `rva`, when they lie whole inside the
// file-backed part of one section and inside the file.
std::optional<std::uint64_t> fileOffset(const std::vector<section>& sections, std::uint64_t fileSize,
                                        std::uint64_t rva, std::uint64_t len) {
  for (const section& s : sections) {
    if (rva < s.virtualAddress) continue;
    const std::uint64_t into = rva - s.virtualAddress;
    // Only the file-backed part of a section counts: with virtualAddress 0x1000 and rawSize 0x200,
    // an rva of 0x1100 and len 20 give into 0x100 and pass, while an rva of 0x1200 is skipped.
    if (into >= s.rawSize || s.rawSize - into < len) continue;
    const std::uint64_t at = static_cast<std::uint64_t>(s.rawOffset) + into;
    // The first section whose raw bytes hold the range decides; if they run past the end of the
    // file, the result is nullopt and no later section is tried.
    if (at > fileSize || fileSize - at < len) return std::nullopt;
    return at;
  }
  return std::nullopt;
}

// A character a DLL's file name may hold: printable ASCII, no folder
// separator, drive colon or wildcard.
bool fileNameChar(unsigned char c) {
  if (c < 0x20 || c > 0x7e) return false;
  return std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) == std::string_view::npos;
}

// The name at `rva`: up to its NUL, inside its section, at most
// kMaxImportNameBytes long.
std::optional<std::string> importName(std::span<const unsigned char> image, const std::vector<section>& sections,
                                      std::uint32_t rva) {
  std::string name;
  // Each byte is mapped on its own. The bound is inclusive so that a name of exactly
  // kMaxImportNameBytes can still meet its NUL; a longer name fails at the length check.
  for (std::uint64_t i = 0; i <= kMaxImportNameBytes; ++i) {
    const auto at = fileOffset(sections, image.size(), static_cast<std::uint64_t>(rva) + i, 1);
    if (!at) return std::nullopt;
    const unsigned char c = image[static_cast<std::size_t>(*at)];
    if (c == 0) {
      if (name.empty() || name == "." || name == "..") return std::nullopt;
      return name;
    }
    if (!fileNameChar(c) || name.size() == kMaxImportNameBytes) return std::nullopt;
    name.push_back(static_cast<char>(c));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> peImportNames(std::span<const unsigned char> image) {
  const std::uint64_t size = image.size();
  // 64 bytes is the DOS header, which holds the offset of the PE signature at 0x3c.
  if (size < 64 || image[0] != 'M' || image[1] != 'Z') return {};
  const auto peAt = le(image, 0x3c, 4);
  if (!peAt) return {};
  const std::uint64_t pe = *peAt;
  // 24 bytes from the signature cover the 4-byte "PE\0\0" and the 20-byte COFF header.
  if (pe > size || size - pe < 24 || image[pe] != 'P' || image[pe + 1] != 'E' || image[pe + 2] != 0 ||
      image[pe + 3] != 0) {
    return {};
  }
  const std::uint64_t coff = pe + 4;
  const auto sectionCount = le(image, coff + 2, 2);
  const auto optionalSize = le(image, coff + 16, 2);
  if (!sectionCount || !optionalSize || *sectionCount == 0 || *sectionCount > kMaxSections) return {};

  const std::uint64_t opt = coff + 20;
  const auto magic = le(image, opt, 2);
  if (!magic) return {};
  std::uint64_t countAt = 0;
  // The optional header's magic picks the layout; NumberOfRvaAndSizes lies at offset 92 in PE32
  // and at 108 in PE32+.
  if (*magic == 0x10b) {
    countAt = 92;  // PE32
  } else if (*magic == 0x20b) {
    countAt = 108;  // PE32+
  } else {
    return {};
  }
  // The import table is data directory 1, after the count and directory 0.
  const std::uint64_t importDirAt = countAt + 4 + 8;
  const auto dirCount = le(image, opt + countAt, 4);
  // For PE32, importDirAt is 92 + 12 = 104, so the optional header must be at least 112 bytes to
  // hold the import directory's RVA and size.
  if (!dirCount || *dirCount < 2 || *optionalSize < importDirAt + 8) return {};
  const auto importRva = le(image, opt + importDirAt, 4);
  if (!importRva) return {};
  if (*importRva == 0) return {};

  std::vector<section> sections;
  // The section table follows the optional header, 40 bytes per entry, with the virtual address at
  // 12, the raw size at 16 and the raw offset at 20.
  const std::uint64_t table = opt + *optionalSize;
  for (std::uint32_t i = 0; i < *sectionCount; ++i) {
    const std::uint64_t at = table + static_cast<std::uint64_t>(i) * 40;
    const auto va = le(image, at + 12, 4);
    const auto rawSize = le(image, at + 16, 4);
    const auto rawOffset = le(image, at + 20, 4);
    if (!va || !rawSize || !rawOffset) return {};
    sections.push_back({*va, *rawSize, *rawOffset});
  }

  std::vector<std::string> names;
  for (std::uint64_t i = 0;; ++i) {
    const auto at = fileOffset(sections, size, *importRva + i * kImportDescriptorBytes, kImportDescriptorBytes);
    if (!at) return {};
    bool allZero = true;
    for (std::uint32_t k = 0; k < kImportDescriptorBytes; ++k) allZero = allZero && image[*at + k] == 0;
    if (allZero) break;
    // The check comes before each name is added, so 256 names pass and a 257th entry empties the
    // whole result.
    if (names.size() == kMaxImportedLibraries) return {};
    // The dereference holds because fileOffset has already confirmed 20 bytes at *at.
    const auto name = importName(image, sections, *le(image, *at + 12, 4));
    if (!name) return {};
    names.push_back(*name);
  }
  return names;
}

bool isApiSetName(std::string_view name) {
  const std::string lower = corvel::lowerASCII(name);
  return lower.starts_with("api-ms-win-") || lower.starts_with("ext-ms-");
}

std::string missingLibrariesNote(const std::vector<std::string>& missing) {
  // Each library once, whatever case the tables spelled it in.
  std::vector<std::string> seen;
  std::string list;
  bool visualCpp = false;
  for (const std::string& name : missing) {
    std::string lower = corvel::lowerASCII(name);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    visualCpp = visualCpp || lower.starts_with("msvcp140") || lower.starts_with("vcruntime140");
    seen.push_back(std::move(lower));
    if (!list.empty()) list += ", ";
    list += name;
  }
  // Empty only when `missing` is empty.
  if (seen.empty()) return {};
  std::string note = " (it needs " + list;
  // {"VCRUNTIME140.dll", "vcruntime140.dll"} gives " (it needs VCRUNTIME140.dll, which is not on
  // this computer; install …)", keeping the first spelling.
  note += seen.size() == 1 ? ", which is not on this computer" : ", which are not on this computer";
  if (visualCpp) note += "; install the Microsoft Visual C++ Redistributable for Visual Studio 2015-2022 (x64)";
  note += ")";
  return note;
}

}  // namespace platform::windows

// node.config as the node reads it from disk: the file is read (size cap,
// one JSON object, byte-order mark), and a configuration that was read is
// written in the file's form and read back unchanged.
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "fuzz_target.h"
#include "node/config.h"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("corvel-fuzz-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const auto path = scratch() / "node.config";
  writeFile(path, fuzzText(data, size));
  // A small cap, so the size check is reached too.
  auto c = node::readAgentConfig(path.string(), 4096);
  if (!c) {
    fuzzCheck(!c.error().text().empty(), "a failure has a reason");
    return 0;
  }
  writeFile(path, node::encodeAgentConfig(*c));
  auto again = node::readAgentConfig(path.string());
  fuzzCheck(again.has_value() && *again == *c, "a configuration reads back the same");
  return 0;
}

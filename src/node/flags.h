// Command-line flags in the conventional single-dash syntax (also accepted
// with two dashes): "-addr :9001", "--addr=:9001", switches as "--service" or
// "--service=false". Parsing stops at the first non-flag argument or after
// "--". Complaints and the usage text follow the classic flag package form.
#pragma once

#include <string>
#include <vector>

namespace node {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void stringVar(std::string* target, std::string name, std::string defValue, std::string usage);
  void boolVar(bool* target, std::string name, bool defValue, std::string usage);

  enum class Outcome { ok, help, error };
  // Parses `args` (without the program name). Complaints and the usage text
  // are appended to `out`, which the caller writes to standard error.
  Outcome parse(const std::vector<std::string>& args, std::string& out);

  // "Usage of <program>:" and one entry per flag in name order.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;
    bool isBool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
  };
  const Flag* find(const std::string& name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace node

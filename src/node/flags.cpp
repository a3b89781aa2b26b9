/*
 * Keeps the registered flags in flags_ in registration order. Each entry points at the caller's
 * variable, which gets its default at registration and is overwritten by parse. find is a linear
 * search by exact name. usage sorts pointers, not flags_, so registration order and the pointers
 * stay intact. Every flag must be registered before parse, since an unknown name is refused.
 */
#include "node/flags.h"

#include <algorithm>

#include "common/gotext.h"

namespace node {

void FlagSet::stringVar(std::string* target, std::string name, std::string defValue, std::string usage) {
  *target = defValue;
  // The default is kept as text for the usage line; isBool says which of the two target pointers
  // is set.
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(defValue), false, target, nullptr});
}

void FlagSet::boolVar(bool* target, std::string name, bool defValue, std::string usage) {
  *target = defValue;
  flags_.push_back(Flag{std::move(name), std::move(usage), defValue ? "true" : "false", true, nullptr, target});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->isBool) line += " string";
    // A one-letter switch fits its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string help = f->usage;
    // Each line break becomes the six-character "\n    \t", and the search resumes after it so the
    // inserted break is not found again: "a\nb" becomes "a\n    \tb" and the search goes on at
    // index 7.
    for (std::size_t pos = 0; (pos = help.find('\n', pos)) != std::string::npos; pos += 6) {
      help.replace(pos, 1, "\n    \t");
    }
    line += help;
    // A zero default is not printed: "false" for a switch, empty text for a string. String
    // defaults are quoted.
    bool zero = f->isBool ? (f->defValue == "false") : f->defValue.empty();
    if (!zero) {
      line += f->isBool ? " (default " + f->defValue + ")" : " (default " + corvel::goQuote(f->defValue) + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& out) {
  auto failf = [&](const std::string& msg) {
    out += msg + "\n";
    out += usage();
    return Outcome::error;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" or a word without a leading '-' ends the flags. The arguments after it are left
    // alone.
    if (s.size() < 2 || s[0] != '-') return Outcome::ok;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) return Outcome::ok;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    // Refuses "---x", "-=x" and similar forms.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    bool hasValue = false;
    std::string value;
    // "-addr=:9001" gives name "addr" and value ":9001"; "-addr=" gives an empty value that still
    // counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // "help" and "h" print the usage only when no flag of that name was registered.
      if (name == "help" || name == "h") {
        out += usage();
        return Outcome::help;
      }
      return failf("flag provided but not defined: -" + name);
    }
    if (f->isBool) {
      bool v = true;
      // A bare switch means true. Only the "=value" form gives it a value: in "--service false"
      // the word "false" is a non-flag and ends parsing.
      if (hasValue && !corvel::parseGoBool(value, v)) {
        return failf("invalid boolean value " + corvel::goQuote(value) + " for -" + name + ": parse error");
      }
      *f->boolean = v;
      continue;
    }
    if (!hasValue) {
      // Without "=", the next argument is taken as the value even if it starts with '-'; a string
      // flag as the last argument fails.
      if (i + 1 >= args.size()) return failf("flag needs an argument: -" + name);
      value = args[++i];
    }
    *f->str = value;
  }
  return Outcome::ok;
}

}  // namespace node

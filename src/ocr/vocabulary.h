// The recogniser's vocabulary, built from the character dictionary compiled
// into the program. Line k of the dictionary is class k of the recogniser's
// output; class 0 is the CTC blank and the last class a single space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ocr {

// The dictionary text compiled in (chosen at configure time) and its file name.
std::string_view compiledDictionary();
std::string_view compiledDictionaryName();

// The vocabulary of a dictionary text: carriage returns removed, line feeds at
// the end removed, split at line feeds; then the empty string (the blank),
// the lines in order and a single space.
std::vector<std::string> buildVocabulary(std::string_view dictionary);

// A recogniser decodes only with a table of its own size: an error when its
// class count is not the vocabulary's size.
corvel::Status checkClassCount(int64_t classes, std::size_t vocabSize);

}  // namespace ocr

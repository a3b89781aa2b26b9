/*
 * Builds the recogniser's class table from the dictionary text compiled into the program, and
 * checks a model's class count against it. compiledDictionary views the generated bytes as text
 * without copying, buildVocabulary turns that text into the table, and checkClassCount compares
 * the table's size with the model's output classes.
 */
#include "ocr/vocabulary.h"

#include <fmt/format.h>

namespace ocr {

namespace generated {
extern const unsigned char dictionaryBytes[];
extern const std::size_t dictionarySize;
extern const char dictionaryName[];
}  // namespace generated

std::string_view compiledDictionary() {
  return {reinterpret_cast<const char*>(generated::dictionaryBytes), generated::dictionarySize};
}

std::string_view compiledDictionaryName() { return generated::dictionaryName; }

std::vector<std::string> buildVocabulary(std::string_view dictionary) {
  std::string text;
  text.reserve(dictionary.size());
  for (char c : dictionary) {
    if (c != '\r') text.push_back(c);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();

  // With the trailing line feeds gone, "a\nb\n" yields blank, "a", "b", then the space; an empty
  // text still adds one empty line after the blank.
  std::vector<std::string> vocab;
  vocab.emplace_back();
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      vocab.emplace_back(text.substr(start));
      break;
    }
    vocab.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  vocab.emplace_back(" ");
  return vocab;
}

corvel::Status checkClassCount(int64_t classes, std::size_t vocabSize) {
  // A negative count never matches, and the unsigned cast comes only after that test, so it cannot
  // wrap to a large size.
  if (classes >= 0 && static_cast<uint64_t>(classes) == vocabSize) return corvel::ok();
  return corvel::fail(fmt::format("ocr: recognizer has {} classes, the vocabulary has {} entries", classes, vocabSize));
}

}  // namespace ocr

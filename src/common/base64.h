// Base64 in the standard alphabet with padding and the URL-safe alphabet
// without padding. Decoding is strict: any byte outside the alphabet, wrong
// padding or non-zero trailing bits fail with
// "illegal base64 data at input byte N". Line feeds and carriage returns in
// the input are skipped, as the server's encoder tolerates them.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvel {

std::string base64StdEncode(std::string_view data);
Result<std::string> base64StdDecode(std::string_view text);
std::string base64URLRawEncode(std::string_view data);
Result<std::string> base64URLRawDecode(std::string_view text);

}  // namespace corvel

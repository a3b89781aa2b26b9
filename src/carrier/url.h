// Which addresses the Comic Vine carrier may fetch, and how the owner's key
// is put into one.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace node {

// The one host the carrier fetches from, lower case, no port.
inline constexpr std::string_view kComicVineHost = "comicvine.gamespot.com";

// True when `address` is "https://" + the Comic Vine API host, compared in
// lower case: no user information, no port (not even ":443"), no
// percent-escapes in the host, and no blank, control character or
// backslash anywhere, which URL parsers may read in different ways.
bool carrierAllowed(std::string_view address);

// The address with the owner's key in its api_key parameter. An address
// whose api_key already has a non-empty first value comes back exactly as
// it was. Otherwise api_key is set to `key` (replacing empty values) and the
// whole query is rebuilt in form encoding with the names sorted.
// Errors: "the request could not be read" (unparsable address), "this Corvel
// has no Comic Vine key saved, and the request carried none" (empty key).
corvel::Result<std::string> carrierWithKey(std::string_view address, std::string_view key);

}  // namespace node

/*
 * Holds the error a folder picker gives when no folder window can be shown, and the
 * percent-encoding that file URIs use.
 */
#include "platform/desktop.h"

namespace platform {

const corvel::Error errNoFolderWindow = corvel::Error::sentinel(
    "this computer has no folder window Corvel can open \xE2\x80\x94 type the folder's path instead");

std::string uriPathEscape(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // Every other byte becomes '%' and two upper-case hex digits, high nibble first, so a space
      // (0x20) becomes "%20".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace platform

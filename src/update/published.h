// What is published about the program: the manifest naming the latest
// version and where its files lie, and the installer's checksum file.
//
// Everything is fetched over https only (plain http only to a loopback IP
// address, which is what tests use), on every redirect too, within a size
// cap and with time bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/http_client.h"

namespace update {

// The built-in addresses of the product's web site and release downloads.
// The product's own addresses are not known to this code base yet: until
// they are filled in, these name a reserved domain that never resolves, so a
// check fails (and is logged) instead of asking a site someone else may own.
inline constexpr std::string_view kDefaultManifestURL = "https://lumora.invalid/models.json";
inline constexpr std::string_view kDownloadPageURL = "https://lumora.invalid/download";
// Where release files lie; the release tag ("corvel/v<version>") follows.
inline constexpr std::string_view kReleaseDownloadLocation = "https://lumora.invalid/releases/download/";
// The variable that replaces the manifest address.
inline constexpr const char* kManifestURLEnv = "CORVEL_MANIFEST_URL";

// The download base of a version when the manifest names none.
std::string defaultDownloadBase(std::string_view version);

// The installer's file name for this platform:
// "Lumora-Corvel-<version>-Setup-linux-amd64" here.
std::string updateAsset(std::string_view version);

struct published {
  std::string latest;  // without a leading "v"; empty when the manifest names none
  std::string base;    // without trailing "/"
};

// Bounds of one fetch.
struct fetchBounds {
  std::chrono::milliseconds deadline{0};  // the whole exchange; 0 = none
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
  const corvel::http::CancelToken* cancel = nullptr;
};

// Refuses an address that is neither https nor http to a loopback IP.
corvel::Status checkUpdateAddress(std::string_view url);

// A GET request for `url` with the bounds, each redirect hop checked with
// checkUpdateAddress.
corvel::http::Request updateRequest(const std::string& url, const fetchBounds& bounds);

// GETs `url` and gives at most `limit` bytes of its body (the rest is not
// read); an answer other than 200 fails with "<url> answered <status>".
corvel::Result<std::string> fetchHead(const std::string& url, std::size_t limit, const fetchBounds& bounds);

// The manifest at `url`: the first JSON value of at most `limit` bytes; its
// "corvel" object's "latest" (trimmed, one leading "v" dropped) and
// "download_base" (trimmed, trailing "/" removed; the default base when it
// is empty and a version is named). A named version that is no strict
// version (isStrictVersion) fails.
corvel::Result<published> fetchPublishedCorvel(const std::string& url, std::size_t limit, const fetchBounds& bounds);

// The SHA-256 of a checksum file's text: its first white-space separated
// field, which must be 64 characters long (letter case kept).
corvel::Result<std::string> parseChecksum(std::string_view text);

// The checksum file at `url`: at most its first 4096 bytes, parsed.
corvel::Result<std::string> fetchSHA256(const std::string& url, const fetchBounds& bounds);

}  // namespace update

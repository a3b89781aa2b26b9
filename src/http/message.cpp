/*
 * Header and query lookups over the multimaps of ServerRequest and ServerResponse, and the setters
 * a handler uses to fill an answer. Every added field goes through addField, which drops any name
 * or value holding CR or LF, so header text cannot split a line. A body is set as a string, a
 * fixed-length provider or a chunked provider. Each provider setter clears the other provider, and
 * all three body setters first remove every earlier Content-Type.
 */
#include "http/message.h"

#include <algorithm>

namespace corvel::http {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

template <class Map>
std::string firstValue(const Map& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}

// emplace on a multimap adds after any equal names, so "Accept" added twice keeps both fields in
// the order added.
void addField(HeaderFields& headers, std::string_view name, std::string_view value) {
  if (hasLineBreak(name) || hasLineBreak(value)) return;
  headers.emplace(std::string(name), std::string(value));
}

}  // namespace

// Compares byte by byte after folding A-Z, so "Content-Type" and "content-type" are one key.
// is_transparent lets find, count and equal_range take a string_view without building a
// std::string.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lowerASCII(x) < lowerASCII(y); });
}

bool ServerRequest::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string ServerRequest::get_header_value(std::string_view name) const { return firstValue(headers, name); }

std::size_t ServerRequest::get_header_value_count(std::string_view name) const { return headers.count(name); }

void ServerRequest::set_header(std::string_view name, std::string_view value) { addField(headers, name, value); }

bool ServerRequest::has_param(std::string_view name) const { return params.find(name) != params.end(); }

std::string ServerRequest::get_param_value(std::string_view name) const { return firstValue(params, name); }

bool ServerResponse::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string ServerResponse::get_header_value(std::string_view name) const { return firstValue(headers, name); }

std::size_t ServerResponse::get_header_value_count(std::string_view name) const { return headers.count(name); }

void ServerResponse::set_header(std::string_view name, std::string_view value) { addField(headers, name, value); }

void ServerResponse::setContentType(std::string_view contentType) {
  // Every earlier Content-Type goes, whatever its case; if the new type holds CR or LF, set_header
  // drops it and the answer has none.
  auto [from, to] = headers.equal_range(std::string_view("Content-Type"));
  headers.erase(from, to);
  set_header("Content-Type", contentType);
}

void ServerResponse::set_content(std::string b, std::string_view contentType) {
  body = std::move(b);
  setContentType(contentType);
}

void ServerResponse::set_content(const char* data, std::size_t n, std::string_view contentType) {
  set_content(std::string(data, n), contentType);
}

void ServerResponse::set_content_provider(std::size_t length, std::string_view contentType, ContentProvider p) {
  setContentType(contentType);
  content_length = length;
  chunked_provider = nullptr;
  // A zero length stores no provider, so the answer has no body even when a provider was passed.
  provider = length > 0 ? std::move(p) : nullptr;
}

void ServerResponse::set_chunked_content_provider(std::string_view contentType, ChunkedContentProvider p) {
  setContentType(contentType);
  content_length = 0;
  provider = nullptr;
  chunked_provider = std::move(p);
}

void ServerResponse::set_redirect(std::string_view url, int code) {
  if (hasLineBreak(url)) return;
  set_header("Location", url);
  // Any code outside 300-399 falls back to 302: 301 stays 301, 200 becomes 302.
  status = code >= 300 && code < 400 ? code : 302;
}

}  // namespace corvel::http

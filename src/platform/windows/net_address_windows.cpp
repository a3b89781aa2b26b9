// IP address text and interface addresses (Windows).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

#include "common/windows_text.h"
#include "platform/net_address.h"

namespace platform {

std::optional<ipv4Bytes> parseIPv4(const std::string& text) {
  // Windows' own reader takes some forms the rule refuses ("1.2.3.04"):
  // only four decimal parts without leading zeros pass to it.
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        (part.size() > 1 && part.front() == '0')) {
      return std::nullopt;
    }
    ++parts;
    if (end == text.size()) break;
    start = end + 1;
  }
  ipv4Bytes out{};
  if (parts != 4 || ::inet_pton(AF_INET, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<ipv6Bytes> parseIPv6(const std::string& text) {
  // A zone ("%eth0") and surrounding blanks are refused here, whatever
  // Windows' reader does with them.
  if (text.find_first_of("% \t\r\n") != std::string::npos) return std::nullopt;
  ipv6Bytes out{};
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::string formatIPv4(const ipv4Bytes& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, a.data(), text, sizeof(text));
  return text;
}

std::string formatIPv6(const ipv6Bytes& a) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, a.data(), text, sizeof(text));
  return text;
}

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  // The list is asked for with a buffer that grows while the system says it
  // is too small (adapters may come and go in between); a few tries at most.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    if (size > (ULONG{16} << 20)) return out;
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
      } else if (sa->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof(text));
      } else {
        continue;
      }
      if (text[0] != '\0') out.emplace_back(text);
    }
  }
  return out;
}

namespace {

std::string computerName(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  ::GetComputerNameExW(format, nullptr, &size);
  if (size == 0 || size > 4096) return "";
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(format, name.data(), &size)) return "";
  name.resize(size);
  return corvel::win::narrow(name);
}

}  // namespace

std::vector<std::string> machineNamesAndAddresses() {
  std::vector<std::string> out;
  if (std::string host = computerName(ComputerNameDnsHostname); !host.empty()) {
    out.push_back(host);
    out.push_back(host + ".local");
  }
  for (std::string& a : interfaceAddresses()) out.push_back(std::move(a));
  return out;
}

// The computer's DNS name with its domain, as Windows keeps it: no lookup.
std::optional<std::string> canonicalHostName() {
  const std::string host = computerName(ComputerNameDnsHostname);
  const std::string full = computerName(ComputerNameDnsFullyQualified);
  if (host.empty() || full.empty() || full == host) return std::nullopt;
  return full;
}

}  // namespace platform

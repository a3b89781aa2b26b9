// Reads this computer's interface addresses as the node does
// (platform::interfaceAddresses), again every 100 ms, until the address given
// is among them or the seconds given have passed. Prints "listed" once its
// first read is done, then "seen <address>" or "not seen <address>"; the exit
// status is 0 when the address was seen.
//
// Usage: address_watch <address> <seconds>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/net_address.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: address_watch <address> <seconds>\n");
    return 2;
  }
  const std::string wanted = argv[1];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  bool first = true;
  for (;;) {
    const auto addresses = platform::interfaceAddresses();
    const bool seen = std::find(addresses.begin(), addresses.end(), wanted) != addresses.end();
    if (first) {
      std::printf("listed\n");
      std::fflush(stdout);
      first = false;
    }
    if (seen || std::chrono::steady_clock::now() >= until) {
      std::printf("%s %s\n", seen ? "seen" : "not seen", wanted.c_str());
      return seen ? 0 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The fake Lumora server for the browser tests of the dashboard, as a
// program: prints "<base url> <token>" on its first line, then takes one
// command per line on its standard input and answers "ok" or "error":
//   answer <path> <status> <json body>   every later request for <path>
//                                        gets this answer
//   count <path>                         prints how many requests came
// It stops when its standard input closes.
#include <iostream>
#include <sstream>
#include <string>

#include "support/fake_lumora.h"

int main() {
  testsupport::FakeLumora fake({.tokenPolicy = testsupport::FakeTokenPolicy::ignore});
  std::cout << fake.baseUrl() << ' ' << fake.token() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, path;
    in >> cmd >> path;
    if (cmd == "answer") {
      int status = 0;
      in >> status;
      std::string body;
      std::getline(in, body);
      if (!body.empty() && body.front() == ' ') body.erase(0, 1);
      fake.setDefault(path, testsupport::FakeAnswer::json(body, status));
      std::cout << "ok" << std::endl;
    } else if (cmd == "count") {
      std::cout << fake.requests(path).size() << std::endl;
    } else {
      std::cout << "error" << std::endl;
    }
  }
  return 0;
}

// Showing one of the server's comic files in the owner's file manager: POST
// /reveal with the file's server path. The path is resolved through the
// library folders (libraries.h) and can never leave its library's folder;
// the file manager is asked to show it, and the file itself is never opened
// or run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "local/libraries.h"
#include "platform/desktop.h"

namespace local {

// How the window the file manager opens is brought to the front (where the
// platform can).
struct raiseSettings {
  int rounds = 40;                          // looks for a new window
  std::chrono::milliseconds interval{100};  // between looks
  std::chrono::milliseconds settle{150};    // before raising a new window
};

// Records the file-manager windows open now and returns the task that raises
// the next new one: up to `rounds` looks, `interval` apart, for a window not
// recorded; one found is raised after `settle`. With none (the file manager
// reused a window), the first window listed then is raised. Empty when the
// platform cannot raise windows. Call before the file manager is started.
std::function<void()> raiseRevealed(std::shared_ptr<platform::desktop> desktop, raiseSettings settings = {},
                                    std::function<void(std::chrono::milliseconds)> sleep = {});

struct revealDeps {
  // The server's library list and the folders-off code, read together.
  std::function<std::pair<std::vector<std::string>, std::string>()> view;
  // The configuration's library_paths, as loaded now.
  std::function<libraryPaths()> paths;
  // The owner-facing sentence of a folders-off code.
  std::function<std::string(std::string_view)> foldersOffSentence;
  std::shared_ptr<platform::desktop> desktop;
  raiseSettings raise;
};

// POST /reveal (the route table has checked the caller and method). The
// file's real path (links resolved) must lie in its library's real folder,
// else the answer is "no_library"; that real path is what the file manager
// is asked to show.
corvel::http::Handler revealHandler(revealDeps deps);

}  // namespace local

#include "local/reveal.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/files.h"
#include "common/gotext.h"
#include "common/json.h"
#include "platform/real_path.h"

namespace local {

std::function<void()> raiseRevealed(std::shared_ptr<platform::desktop> desktop, raiseSettings settings,
                                    std::function<void(std::chrono::milliseconds)> sleep) {
  if (!desktop || !desktop->raisesWindows()) return {};
  if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  std::vector<platform::windowHandle> before = desktop->fileManagerWindows();
  return [desktop, settings, sleep, before = std::move(before)] {
    for (int round = 0; round < settings.rounds; ++round) {
      sleep(settings.interval);
      for (platform::windowHandle w : desktop->fileManagerWindows()) {
        if (std::find(before.begin(), before.end(), w) != before.end()) continue;
        sleep(settings.settle);
        desktop->bringToFront(w);
        return;
      }
    }
    std::vector<platform::windowHandle> now = desktop->fileManagerWindows();
    if (!now.empty()) desktop->bringToFront(now.front());
  };
}

namespace {

namespace fs = std::filesystem;

// The real path of `local` (every link resolved, as the system itself
// resolves them) when it lies in the real folder of its library; none when it
// does not, leads to another computer or cannot be resolved.
std::optional<fs::path> realPathInside(const std::string& local, const std::string& folder, bool& missing) {
  auto realFolder = platform::realPath(corvel::pathFromUtf8(cleanPath(folder)));
  if (!realFolder) return std::nullopt;
  auto real = platform::realPath(corvel::pathFromUtf8(local));
  if (!real) {
    // A link to nowhere, or gone since it was looked at.
    missing = !real.error().is(platform::errNotOnThisComputer);
    return std::nullopt;
  }
  const fs::path rel = real->lexically_relative(*realFolder);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return *real;
}

}  // namespace

corvel::http::Handler revealHandler(revealDeps deps) {
  return [deps](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    auto doc = corvel::json::parseFirst(req.body);
    std::string path;
    if (!doc || !doc->is_object() || !corvel::json::readString(*doc, "path", path) || corvel::trimSpace(path).empty()) {
      corvel::http::plainError(res, 400, "path required");
      return;
    }
    auto [libraries, foldersOff] = deps.view();
    if (!foldersOff.empty()) {
      writeRevealError(res, 403, foldersOff, deps.foldersOffSentence(foldersOff));
      return;
    }
    const libraryPaths paths = deps.paths();
    resolvedPath r = localPathFor(libraries, paths, path);
    // The path was checked as text; a link inside the library may still lead
    // out of it, so the real paths decide, and the real one is shown.
    std::optional<fs::path> real;
    if (!r.err) {
      bool missing = false;
      const auto folder = paths.find(r.library);
      real = realPathInside(r.local, folder == paths.end() ? std::string() : folder->second, missing);
      if (!real) r.err = missing ? errMissing : errNoLibrary;
    }
    if (r.err) {
      if (r.err->is(errNotMapped)) {
        writeRevealError(
            res, 404, "not_mapped",
            "The library " + r.library +
                " has no folder on this computer yet \xE2\x80\x94 set it in Corvel \xE2\x80\xBA Libraries.");
      } else if (r.err->is(errMissing)) {
        writeRevealError(res, 404, "missing",
                         "Nothing at " + r.local + " \xE2\x80\x94 check the folder set for " + r.library +
                             " in Corvel \xE2\x80\xBA Libraries.");
      } else {
        writeRevealError(res, 404, "no_library", "That file isn't in any library this Corvel knows about.");
      }
      return;
    }
    std::error_code ec;
    const bool folder = fs::is_directory(*real, ec);
    // The windows open before the start, so the new one can be told apart.
    std::function<void()> raise = raiseRevealed(deps.desktop, deps.raise);
    if (auto shown = deps.desktop->reveal(real->string(), folder); !shown) {
      writeRevealError(res, 500, "launch", "Could not open the file manager: " + shown.error().text());
      return;
    }
    // The task holds the desktop it uses and nothing else.
    if (raise) std::thread(std::move(raise)).detach();
    corvel::json::Writer w;
    w.beginObject().field("local", r.local).endObject();
    corvel::http::writeJson(res, 200, std::move(w).finish().value_or("{}"));
  };
}

}  // namespace local

/*
 * Wires the theme store and the library folders into the node. desktopParts creates the single
 * theme store beside the configuration file, gives the status document its library rows and puts
 * the theme step among the heartbeat answer steps. desktopRouteHandlers fills the route table.
 * Every route reads pairing and folder paths from configStore snapshots, and folder changes go
 * through configStore::update, so they are written whole to node.config and never read back from
 * the file here.
 */
#include "node/desktop_routes.h"

#include "local/folder_picker.h"
#include "local/libraries.h"
#include "local/reveal.h"

namespace node {
std::shared_ptr<local::themeStore> desktopParts(const std::string& cfgPath, nodeState& status, agentDeps& deps) {
  auto theme = std::make_shared<local::themeStore>(cfgPath);
  status.setProvider(statusSection::libraries, libraryStatusProvider());
  deps.steps[answerStep::theme] = themeStep(theme);
  return theme;
}

answerHandler themeStep(std::shared_ptr<local::themeStore> theme) {
  return [theme](const heartbeatResponse& a, passContext&) {
    std::optional<local::themeLook> look;
    // An answer without a look still calls applyFromServer, with an empty optional.
    if (a.Look) look = local::themeLook{a.Look->Vars, a.Look->Classes, a.Look->At};
    theme->applyFromServer(look);
  };
}

statusProvider libraryStatusProvider() {
  return [](const statusInputs& in) -> std::optional<std::string> {
    // With no configuration store attached to the status, the rows are built against an empty path
    // map.
    static const local::libraryPaths none;
    const auto& paths = in.config != nullptr ? in.config->LibraryPaths : none;
    return local::encodeLibraryRows(local::librarySnapshot(in.libraries, paths));
  };
}

void desktopRouteHandlers(local::routeHandlers& h, const desktopWiring& w) {
  h.theme = local::themeHandler(w.theme, w.origin);
  // The pairing is read from the current snapshot at each sync, so a later pairing is seen without
  // rewiring.
  h.themeSync = local::themeSyncHandler(w.theme, [config = w.config] {
    auto cfg = config->snapshot();
    return local::themePairing{cfg->ServerURL, cfg->Token};
  });
  h.librarySet = local::librarySetHandler([config = w.config](const std::function<void(local::libraryPaths&)>& change) {
    // The route's change runs inside configStore::update, under its lock and on the run's
    // configuration while a run is on; the returned status tells whether the file was written.
    return config->update([&](agentConfig& c) { change(c.LibraryPaths); });
  });
  local::revealDeps reveal;
  // The rows are copied under the status lock, then their two fields are moved into the pair.
  reveal.view = [status = w.status] {
    libraryView v = status->libraryRows();
    return std::make_pair(std::move(v.libraries), std::move(v.foldersOff));
  };
  reveal.paths = [config = w.config] { return config->snapshot()->LibraryPaths; };
  reveal.foldersOffSentence = foldersOffSentence;
  reveal.desktop = w.desktop;
  h.reveal = local::revealHandler(std::move(reveal));
  h.libraryPick = local::libraryPickHandler(w.desktop);
}

}  // namespace node

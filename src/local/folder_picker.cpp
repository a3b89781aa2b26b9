/*
 * Handles the dashboard's folder-pick request. It reads an optional start folder and title from a
 * small JSON body and lets only one folder window be open at a time. It then asks the desktop for
 * a folder and answers with the cleaned path, a cancellation or an error. The start folder is kept
 * only when it passes isLocalDrivePath and is a directory. A chosen folder on a network path or
 * off the local drives is refused through writeNotLocalFolder.
 */
#include "local/folder_picker.h"

#include <filesystem>
#include <mutex>

#include "common/files.h"
#include "common/gotext.h"
#include "common/json.h"

namespace local {

std::string pickTitle(std::string_view requested) {
  std::string title = corvel::trimSpace(requested);
  // The text is trimmed first, so "  Comics  " becomes "Comics". A trimmed title of 121 bytes, or
  // one holding any listed character, falls back to the default.
  if (title.empty() || title.size() > kPickTitleBytes || title.find_first_of("\r\n\"'`$") != std::string::npos) {
    return std::string(kPickDefaultTitle);
  }
  return title;
}

corvel::http::Handler libraryPickHandler(std::shared_ptr<platform::desktop> desktop, networkDriveQuery networkDrive) {
  // The returned lambda holds this shared_ptr, so every call of one handler shares the same mutex.
  auto pickMu = std::make_shared<std::mutex>();
  return [desktop, pickMu, networkDrive](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    std::string start, title;
    // A body longer than the limit is not parsed at all, and both fields stay empty; this is not
    // an error.
    if (req.body.size() <= kPickBodyBytes) {
      if (auto doc = corvel::json::parseFirst(req.body); doc && doc->is_object()) {
        // A field of the wrong type stays empty; the other is still used.
        if (!corvel::json::readString(*doc, "start", start)) start.clear();
        if (!corvel::json::readString(*doc, "title", title)) title.clear();
      }
    }
    // try_to_lock means a second request does not wait. It gets 409 at once, because the lock is
    // held until this call returns, which is for as long as the window stays open.
    std::unique_lock lock(*pickMu, std::try_to_lock);
    if (!lock.owns_lock()) {
      corvel::http::plainError(res, 409, "A folder window is already open.");
      return;
    }
    start = corvel::trimSpace(start);
    std::error_code ec;
    // isLocalDrivePath runs first, so is_directory never touches a network or relative path. The
    // error_code stops is_directory from throwing, and a failed query counts as not a folder.
    if (!start.empty() &&
        (!isLocalDrivePath(start, networkDrive) || !std::filesystem::is_directory(corvel::pathFromUtf8(start), ec))) {
      start.clear();
    }

    auto picked = desktop->pickFolder(pickTitle(title), start, corvel::http::clientGoneCheck());
    // The window can browse the network; such a choice is never linked.
    if (picked && !picked->empty() &&
        (isNetworkPathText(*picked) || !isLocalDrivePath(cleanPath(*picked), networkDrive))) {
      writeNotLocalFolder(res);
      return;
    }
    corvel::json::Writer w;
    w.beginObject();
    int status = 200;
    // A missing folder window is answered with 501 and the error's own text; any other failure
    // gets 500 with a prefix.
    if (!picked && picked.error().is(platform::errNoFolderWindow)) {
      status = 501;
      w.field("error", picked.error().text());
    } else if (!picked) {
      status = 500;
      w.field("error", "The folder window could not be opened: " + picked.error().text());
    } else if (picked->empty()) {
      w.field("cancelled", true);
    } else {
      w.field("path", cleanPath(*picked));
    }
    w.endObject();
    corvel::http::writeJson(res, status, std::move(w).finish().value_or("{}"));
  };
}

}  // namespace local

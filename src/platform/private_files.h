// Files only this user may touch: a private folder in the user's cache
// folder, and files in it opened without following links.
#pragma once

#include <string>

#include "common/error.h"

namespace platform {

// The per-user cache folder ($XDG_CACHE_HOME when absolute, else
// $HOME/.cache); empty when there is none. Never created here.
std::string userCacheDir();

// Makes `dir` (its parents too) when missing, with mode 0700, and checks
// that it is a folder (not a link to one) owned by this user; a folder of
// ours that others may read is made private (0700). Anything else fails.
corvel::Status ensurePrivateDir(const std::string& dir);

}  // namespace platform

#include "local/local_routes.h"

#include "local/guards.h"
#include "local/relay.h"
#include "local/theme.h"

namespace local {

std::vector<Route> localRoutes(const routeHandlers& h) {
  constexpr auto kPostOnly = "POST only";
  constexpr auto any = Caller::any, ours = Caller::thisComputer, named = Caller::namesThisComputer;
  // The handlers of /pair and /status allow every origin on their own answers;
  // /pair answers its own 405 for the same reason and is left to its
  // confirmation code rather than the origin guard. A relay page takes its
  // place before its body is read; with none it is answered busy at once.
  return {
      // clang-format off
      // path              methods       405 text       caller 403 text                                                 first  origin relay  body cap     handler
      {"/ocr",             kAnyMethod,   "",            named, kNotThisComputerText,                                    false, true,  true,  kRelayCap,   h.ocr,       h.relayPlace, ocrAnswer(0, 0, {}, kRelayBusy)},
      {"/detect",          kAnyMethod,   "",            named, kNotThisComputerText,                                    false, true,  true,  kRelayCap,   h.detect,    h.relayPlace, detectAnswer(0, 0, {}, kRelayBusy)},
      {"/outline",         kAnyMethod,   "",            named, kNotThisComputerText,                                    false, true,  true,  kRelayCap,   h.outline,   h.relayPlace, outlineAnswer({}, kRelayBusy)},
      {"/health",          kAnyMethod,   "",            any,   "",                                                      false, true,  false, kNoBody,     h.health},
      {"/status",          kAnyMethod,   "",            any,   "",                                                      false, true,  false, kNoBody,     h.status},
      {"/schedule/accept", kPost,        kPostOnly,     ours,  "schedule changes are accepted from this computer only", false, true,  false, kControlCap, h.scheduleAccept},
      {"/schedule/set",    kPost,        kPostOnly,     ours,  "hours can only be changed from this computer",          false, true,  false, kControlCap, h.scheduleSet},
      {"/task/set",        kPost,        kPostOnly,     ours,  "tasks are set from this computer only",                 false, true,  false, kControlCap, h.taskSet},
      {"/task/accept",     kPost,        kPostOnly,     ours,  "task changes are accepted from this computer only",     false, true,  false, kControlCap, h.taskAccept},
      {"/task/disable",    kPost,        kPostOnly,     ours,  "this can only be changed from this computer",           false, true,  false, kControlCap, h.taskDisable},
      {"/pair",            kAnyMethod,   "",            any,   "",                                                      false, false, false, kControlCap, h.pair},
      {"/",                kAnyMethod,   "",            any,   "",                                                      false, true,  false, kNoBody,     h.dashboard},
      {"/theme",           kGet | kPost, "GET or POST", ours,  kLocalOnlyText,                                          true,  true,  true,  kThemeCap,   h.theme},
      {"/theme/sync",      kPost,        kPostOnly,     ours,  kLocalOnlyText,                                          true,  true,  false, kIgnoredBody, h.themeSync},
      {"/library/set",     kPost,        kPostOnly,     ours,  "this can only be changed from this computer",           false, true,  false, kControlCap, h.librarySet},
      {"/reveal",          kPost,        kPostOnly,     ours,  "only a page on this computer can open its folders",     false, true,  true,  kControlCap, h.reveal},
      {"/library/pick",    kPost,        kPostOnly,     ours,  "this can only be done from this computer",              false, true,  false, kControlCap, h.libraryPick},
      {"/carrier",         kAnyMethod,   "",            ours,  "this can only be changed from this computer",           true,  true,  false, kControlCap, h.carrier},
      {"/carrier/share",   kPost,        kPostOnly,     ours,  "this can only be done from this computer",              true,  true,  false, kControlCap, h.carrierShare},
      {"/install/status",  kAnyMethod,   "",            ours,  kLocalOnlyText,                                          true,  true,  false, kNoBody,     h.installStatus},
      {"/uninstall",       kPost,        kPostOnly,     ours,  kLocalOnlyText,                                          true,  true,  false, kControlCap, h.uninstall},
      {"/autostart",       kAnyMethod,   "",            ours,  kLocalOnlyText,                                          true,  true,  false, kControlCap, h.autostart},
      {"/update/status",   kAnyMethod,   "",            ours,  kLocalOnlyText,                                          true,  true,  false, kNoBody,     h.updateStatus},
      {"/update/check",    kPost,        kPostOnly,     ours,  kLocalOnlyText,                                          true,  true,  false, kControlCap, h.updateCheck},
      {"/update/install",  kPost,        kPostOnly,     ours,  kLocalOnlyText,                                          true,  true,  false, kControlCap, h.updateInstall},
      // clang-format on
  };
}

}  // namespace local

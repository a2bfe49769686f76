/*
 * Passes console control events to a callback, as signal names, while an InterruptWatch lives. The
 * constructor publishes a pointer to the callback before registering the handler. That pointer is
 * the only one, so a second watch would displace the first.
 */
#include "platform/interrupt.h"

#include <windows.h>

#include <mutex>

namespace vkt::platform {
namespace {

// The console calls the handler on a thread of its own, which is the watch's thread here.
std::mutex gMu;
std::function<void(const std::string&)>* gOnInterrupt = nullptr;

BOOL WINAPI OnControl(DWORD event) {
  const char* name = event == CTRL_C_EVENT       ? "SIGINT"
                     : event == CTRL_BREAK_EVENT ? "SIGINT"
                     : event == CTRL_CLOSE_EVENT ? "SIGHUP"
                                                 : "SIGTERM";
  // Held throughout the callback, so the destructor waits for it to finish; a callback that
  // destroyed the watch would deadlock.
  std::lock_guard lock(gMu);
  if (!gOnInterrupt) return FALSE;
  (*gOnInterrupt)(name);
  return TRUE;
}

}  // namespace

struct InterruptWatch::State {
  std::function<void(const std::string&)> onInterrupt;
};

InterruptWatch::InterruptWatch(std::function<void(const std::string&)> onInterrupt)
    : state_(std::make_unique<State>(State{std::move(onInterrupt)})) {
  {
    std::lock_guard lock(gMu);
    gOnInterrupt = &state_->onInterrupt;
  }
  SetConsoleCtrlHandler(OnControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
  SetConsoleCtrlHandler(OnControl, FALSE);
  std::lock_guard lock(gMu);
  gOnInterrupt = nullptr;
}

}  // namespace vkt::platform

/*
 * Gets the platform's command for opening a URL, starts it and waits for it, returning at the
 * first of these steps that fails.
 */
#include "agent/open_browser.h"

#include "common/log.h"
#include "platform/process.h"

namespace vkt::agent {

using common::Level;

Status OpenWebBrowser(const std::string& url) {
  Result<platform::Command> command = platform::BrowserOpenCommand(url);
  if (!command) return command.error();

  Result<platform::ChildProcess> child = platform::ChildProcess::Start(*command);
  if (!child) {
    common::LogFormatted(Level::Info, "Failed to open browser due to error %s",
                         child.error().message.c_str());
    return MakeError("Failed to open browser: " + child.error().message);
  }
  // Success means only that the wait succeeded, not that a page was shown; the caller gets the
  // reason for a failed one.
  Status waited = child->Wait();
  if (!waited) {
    common::LogFormatted(Level::Info,
                         "Failed to wait for open browser command to finish due to error %s",
                         waited.error().message.c_str());
    return MakeError("Failed to wait for open browser command to finish: " +
                     waited.error().message);
  }
  return {};
}

}  // namespace vkt::agent

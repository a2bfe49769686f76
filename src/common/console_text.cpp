/*
 * Makes foreign text fit for the console, and logs it whole only when some was left out.
 */
#include "common/console_text.h"

#include "base/quote.h"
#include "common/log.h"
#include "platform/std_streams.h"

namespace vkt::common {

std::string ConsoleText(std::string_view text, bool keepLines) {
  base::TerminalHead head =
      base::TerminalSafeHead(text, keepLines, platform::ConsoleCharset(), kConsoleTextLimit);
  if (head.leftOut == 0) return std::move(head.shown);
  LogLine(Level::Info, "Text cut short on the console:", text);
  const std::string log = LogFilePath();
  // With 120 bytes left out and no log file, the mark reads "[120 more bytes not shown]".
  return head.shown + " [" + std::to_string(head.leftOut) + " more bytes " +
         (log.empty() ? std::string("not shown") : "in " + log) + "]";
}

}  // namespace vkt::common

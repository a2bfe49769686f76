#pragma once
// Text that others wrote (a server's answers, banners and reasons, a state file's content) as the
// console shows it.

#include <string>
#include <string_view>

namespace vkt::common {

// The most that one such text takes on the console: about a screenful.
inline constexpr size_t kConsoleTextLimit = 4096;

// The text made safe for the terminal's character set (base::TerminalSafe) and cut to
// kConsoleTextLimit bytes. A cut text goes to the log whole, and the shown part ends with how
// many bytes more are there: " [N more bytes in <log>]".
std::string ConsoleText(std::string_view text, bool keepLines);

}  // namespace vkt::common

#pragma once
// The standard streams as the program uses them: bytes pass unchanged in both directions (on
// Windows: binary mode, so no CRLF for LF on output, and CR, Ctrl-Z and NUL reach the program on
// input), and a console shows the UTF-8 that the program writes. posix/std_streams.cpp and
// windows/std_streams.cpp.

#include "base/quote.h"

namespace vkt::platform {

// The character set the terminal shows the program's output in. On POSIX systems the locale's
// variables name it (the first set of LC_ALL, LC_CTYPE and LANG, UTF-8 when it says UTF-8 or
// UTF8, as OpenSSH reads them; without any, the C locale, which is ASCII); on Windows it is
// UTF-8, which StandardStreams sets the console to.
base::Charset ConsoleCharset();

// Set up for the life of the object, which main holds; the console's own settings are put back
// when it goes.
class StandardStreams {
 public:
  StandardStreams();
  ~StandardStreams();
  StandardStreams(const StandardStreams&) = delete;
  StandardStreams& operator=(const StandardStreams&) = delete;

 private:
  [[maybe_unused]] unsigned consoleOutputCodePage_ = 0;  // 0: nothing to put back
};

}  // namespace vkt::platform

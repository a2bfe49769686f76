#include "platform/std_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <initializer_list>

namespace vkt::platform {

StandardStreams::StandardStreams() {
  for (FILE* stream : {stdin, stdout, stderr}) (void)_setmode(_fileno(stream), _O_BINARY);
  // A console turns the bytes written to it into characters by its output code page.
  const UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    consoleOutputCodePage_ = before;
  }
}

StandardStreams::~StandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (consoleOutputCodePage_ != 0) SetConsoleOutputCP(consoleOutputCodePage_);
}

}  // namespace vkt::platform

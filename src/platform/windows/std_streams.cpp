#include "platform/std_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <initializer_list>

namespace vkt::platform {

base::Charset ConsoleCharset() { return base::Charset::Utf8; }

StandardStreams::StandardStreams() {
  for (FILE* stream : {stdin, stdout, stderr}) (void)_setmode(_fileno(stream), _O_BINARY);
  // The C runtime leaves a console stream unbuffered and writes it a byte at a time, which
  // splits every UTF-8 sequence of more than one byte; buffered, each text reaches the console
  // whole. The program flushes where a pipe would need it too (prompts, before it ends).
  for (FILE* stream : {stdout, stderr}) {
    DWORD mode = 0;
    if (GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode)) {
      std::setvbuf(stream, nullptr, _IOFBF, 1 << 14);
    }
  }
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

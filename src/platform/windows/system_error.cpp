/*
 * Builds the wording for a failed Windows call: SystemErrorText fetches and trims the system's
 * message for a code, and PathError puts the operation and path in front of it.
 */
#include "platform/windows/system_error.h"

#include "platform/windows/utf8.h"

namespace vkt::platform {

std::string SystemErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the text and stores its address in buf,
  // so LocalFree has to release it.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? Narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\r' || text.back() == '\n' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, DWORD code) {
  return MakeError(std::string(op) + " " + std::string(path) + ": " + SystemErrorText(code));
}

}  // namespace vkt::platform

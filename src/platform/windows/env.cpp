#include "platform/env.h"

// windows.h first: userenv.h uses its types.
#include <windows.h>

#include <userenv.h>

#include <cstdlib>
#include <cwchar>

#include "platform/windows/utf8.h"

namespace vkt::platform {

std::string GetEnv(const char* name) {
  // The wide environment, so that a home directory outside the ANSI code page comes through whole.
  const wchar_t* value = _wgetenv(Widen(name).c_str());
  return value ? Narrow(value) : "";
}

Wiped<std::string> TakeEnv(const char* name) {
  const std::wstring wide = Widen(name);
  wchar_t* value = _wgetenv(wide.c_str());
  if (value == nullptr) return {};
  Wiped<std::wstring> text;
  text.value.assign(value);
  Wiped<std::string> taken;
  taken.value = Narrow(text.value);
  SecureZeroMemory(value, std::wcslen(value) * sizeof(wchar_t));
  // Removes it from the C runtime's copy and from the process's own environment block.
  _wputenv_s(wide.c_str(), L"");
  return taken;
}

std::string FallbackHomeDir() {
  // A session without the profile variables (a service, a scrubbed environment): the profile
  // folder that the system keeps for the user, rather than the root of the current drive.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::wstring dir(MAX_PATH, L'\0');
  DWORD size = static_cast<DWORD>(dir.size());
  BOOL ok = GetUserProfileDirectoryW(token, dir.data(), &size);
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    dir.resize(size);
    ok = GetUserProfileDirectoryW(token, dir.data(), &size);
  }
  CloseHandle(token);
  if (!ok) return "";
  dir.resize(wcsnlen(dir.c_str(), dir.size()));
  return Narrow(dir);
}

}  // namespace vkt::platform

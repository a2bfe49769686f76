#include "platform/desktop_start.h"

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/process_end.h"

namespace vkt::platform {
namespace {

// The process that started us is Explorer when the user double-clicked the program.
bool StartedByExplorer() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  bool explorer = false;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); parent && ok;
       ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == parent) {
      explorer = lstrcmpiW(entry.szExeFile, L"explorer.exe") == 0;
      break;
    }
  }
  CloseHandle(snapshot);
  return explorer;
}

}  // namespace

void ExitIfStartedFromDesktop() {
  if (!StartedByExplorer()) return;
  std::fputs("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n",
             stderr);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EndProcessNow(ExitCode::Exit);
}

}  // namespace vkt::platform

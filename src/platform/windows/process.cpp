/*
 * Starts a child process and waits for it, and builds the command that opens a URL in the browser.
 * Start turns a Command into a Windows command line and wraps the process handle in a
 * ChildProcess. Wait uses that handle up and maps the exit code to a Status.
 */
#include "platform/process.h"

#include <windows.h>

#include "platform/windows/system_error.h"
#include "platform/windows/utf8.h"

namespace vkt::platform {

// The full path from the system directory is set as the program, so cmd.exe is not searched for
// elsewhere.
Result<Command> BrowserOpenCommand(const std::string& url) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // When the buffer is too small, the return value is the size needed, hence the second test.
  if (n == 0 || n >= MAX_PATH) {
    return MakeError("GetSystemDirectory: " + SystemErrorText(GetLastError()));
  }
  Command command = CmdStartCommand(url);
  command.program = Narrow(std::wstring(dir, n) + L"\\cmd.exe");
  return command;
}

Result<ChildProcess> ChildProcess::Start(const Command& command) {
  std::wstring line = Widen(WindowsCommandLine(command));
  const std::wstring program = Widen(command.program);

  // Only our standard output and error are handed to the child; nothing else we hold (the log
  // file, the listening socket) is inherited.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE inherit[2];
  DWORD count = 0;
  for (HANDLE h : {out, err}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE && (count == 0 || inherit[0] != h)) {
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      inherit[count++] = h;
    }
  }

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attrBuf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return MakeError("exec: " + command.name + ": " + SystemErrorText(GetLastError()));
  }
  if (count > 0) {
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                              count * sizeof(HANDLE), nullptr, nullptr);
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info);
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = nullptr;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;

  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a mutable buffer. With a null
  // program it takes the program from the first word of that line.
  const BOOL ok = CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr,
                                 nullptr, count > 0, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                 &info.StartupInfo, &pi);
  // Saved before the cleanup call can change it.
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    if (startError == ERROR_FILE_NOT_FOUND || startError == ERROR_PATH_NOT_FOUND) {
      return MakeError("exec: \"" + command.name + "\": executable file not found in %PATH%");
    }
    return MakeError("exec: " + command.name + ": " + SystemErrorText(startError));
  }
  // The thread handle is not needed; closing it does not affect the running child.
  CloseHandle(pi.hThread);
  return ChildProcess(reinterpret_cast<std::intptr_t>(pi.hProcess));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

// Without a Wait this only gives up the handle: the child keeps running.
ChildProcess::~ChildProcess() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Works once. The handle is taken out of the object first, so a second call gets an error and the
// destructor has nothing to close. Any exit code other than zero is reported as an error.
Status ChildProcess::Wait() {
  if (handle_ == -1) return MakeError("wait: process already waited for");
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  const DWORD rc = WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const bool got = rc == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
  const DWORD waitError = GetLastError();
  CloseHandle(process);
  if (!got) return MakeError("wait: " + SystemErrorText(waitError));
  if (code != 0) return MakeError("exit status " + std::to_string(code));
  return {};
}

}  // namespace vkt::platform

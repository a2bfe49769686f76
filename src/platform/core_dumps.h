#pragma once
// Keeping this process's memory, which holds private keys, tokens and passphrases while it runs,
// out of core files and away from debuggers of the same user. posix/core_dumps.cpp and
// windows/core_dumps.cpp.

namespace vkt::platform {

// For the whole process, from now on: on Linux no core file (a core size limit of 0) and not
// dumpable (no core file even where the limit is raised again, /proc/<pid>/mem and ptrace
// closed to other processes of the same user). Failures are ignored: nothing depends on them.
void TurnOffCoreDumps();

}  // namespace vkt::platform

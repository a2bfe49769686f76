#pragma once
// The process environment.

#include <string>

#include "base/wiped.h"

namespace vkt::platform {

// The variable's value, or "" when it is unset.
std::string GetEnv(const char* name);

// The variable's value taken out of the environment: its text there is overwritten and the
// variable removed, so that neither a child process nor a reader of the process's environment
// (/proc/<pid>/environ) finds it afterwards. "" when it is unset.
Wiped<std::string> TakeEnv(const char* name);

// Where the home directory is when HOMEDRIVE, HOMEPATH and USERPROFILE are all empty: on POSIX
// systems, whose sessions do not set them, HOME, else the account database's entry for the user;
// on Windows the user's profile folder as the system keeps it. "" when there is none.
std::string FallbackHomeDir();

}  // namespace vkt::platform

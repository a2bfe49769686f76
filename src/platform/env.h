#pragma once
// The process environment.

#include <string>

namespace vkt::platform {

// The variable's value, or "" when it is unset.
std::string GetEnv(const char* name);

// Where the home directory is on a system whose sessions do not set HOMEDRIVE, HOMEPATH or
// USERPROFILE: HOME, else the account database's entry for the user. "" on Windows, where those
// variables are the only source.
std::string FallbackHomeDir();

}  // namespace vkt::platform

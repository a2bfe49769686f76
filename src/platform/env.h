#pragma once
// The process environment.

#include <string>

namespace vkt::platform {

// The variable's value, or "" when it is unset.
std::string GetEnv(const char* name);

// Where the home directory is when HOMEDRIVE, HOMEPATH and USERPROFILE are all empty: on POSIX
// systems, whose sessions do not set them, HOME, else the account database's entry for the user;
// on Windows the user's profile folder as the system keeps it. "" when there is none.
std::string FallbackHomeDir();

}  // namespace vkt::platform

#pragma once
// UTF-8 text of the program and the UTF-16 of the wide Windows calls.

#include <string>
#include <string_view>

namespace vkt::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace vkt::platform

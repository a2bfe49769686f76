#pragma once

#include <string>

#include "base/result.h"

namespace vkt::agent {

// Opens `url` in the user's default web browser and waits for the opener command to finish.
// Every failure is logged at info level and returned; none is printed or ends the run.
Status OpenWebBrowser(const std::string& url);

}  // namespace vkt::agent

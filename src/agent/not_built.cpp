// Entry points whose subsystems are not built yet. Each ends the run with exit status 1 and says
// so; whoever builds one deletes its definition here.
#include <iostream>

#include "agent/user_login.h"
#include "common/process_end.h"

namespace vkt::agent {
namespace {
[[noreturn]] void NotBuilt(const char* what) {
  std::cerr << "vkt: " << what << " is not built yet" << std::endl;
  Exit();
}
}  // namespace

void NewLoginManager(const std::string&, const std::string&, const std::string&, bool, bool, bool) {
  NotBuilt("browser login");
}

}  // namespace vkt::agent

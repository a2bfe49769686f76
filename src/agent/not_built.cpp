// Entry points whose subsystems are not built yet. Each ends the run with exit status 1 and says
// so; whoever builds one deletes its definition here.
#include <iostream>

#include "agent/host_login.h"
#include "agent/init.h"
#include "agent/ssh_connect.h"
#include "agent/user_login.h"
#include "common/process_end.h"

namespace vkt::agent {
namespace {
[[noreturn]] void NotBuilt(const char* what) {
  std::cerr << "vkt: " << what << " is not built yet" << std::endl;
  Exit();
}
}  // namespace

void AgentInit(const std::string&, const std::string&) { NotBuilt("init"); }

void UserLogin(const std::string&, const std::string&, const std::string&, const std::string&, bool,
               bool, bool, bool) {
  NotBuilt("user login");
}

void HostLogin(const std::string&, const std::string&, const std::string&, bool) {
  NotBuilt("host login");
}

void SSHConnect(const std::string&, const std::string&, int64_t, const std::string&, int64_t,
                const std::string&, const std::string&, const std::string&) {
  NotBuilt("ssh");
}

}  // namespace vkt::agent

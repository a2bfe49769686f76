#include "cmd/execute.h"

#include <iostream>

#include "common/process_end.h"

namespace vkt::cmd {

void Execute(int, char**) {
  std::cerr << "vkt: the command line is not built yet\n";
  Exit();
}

}  // namespace vkt::cmd

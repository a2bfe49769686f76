/*
 * Both calls throw a ProcessEnd by value, Exit with empty text.
 */
#include "common/process_end.h"

namespace vkt {

void Exit() { throw ProcessEnd{ExitCode::Exit, {}}; }

void Abort(std::string text) { throw ProcessEnd{ExitCode::Abort, std::move(text)}; }

}  // namespace vkt

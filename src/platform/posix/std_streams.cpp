#include "platform/std_streams.h"

namespace vkt::platform {

// POSIX streams carry bytes unchanged and a terminal decodes them itself: nothing to set up.
StandardStreams::StandardStreams() = default;
StandardStreams::~StandardStreams() = default;

}  // namespace vkt::platform

#pragma once
// Host-key verification: called inside every key exchange, the initial one and each re-key,
// with the address as dialled (host:port) and the key the server proved it holds. A failed
// status refuses the server; its message is the reason.

#include <functional>
#include <string>

#include "base/result.h"
#include "keys.h"

namespace vkt::ssh {

using HostKeyCallback =
    std::function<vkt::Status(const std::string& address, const PublicKey& key)>;

}  // namespace vkt::ssh

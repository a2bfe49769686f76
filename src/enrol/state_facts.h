#pragma once
// The state directory as `vkt status` shows it: what was logged in as, until when, and which trust
// anchors are in place. Read only; the caller holds the state lock as a reader.

#include <memory>
#include <string>
#include <vector>

#include "common/paths.h"
#include "enrol/cert_facts.h"
#include "enrol/config.h"

namespace vkt::enrol {

// One file's facts: none when the file is missing, its problem when it cannot be read or
// understood.
template <class T>
struct FileFacts {
  enum class State { Missing, Unusable, Read };
  std::string path;
  State state = State::Missing;
  std::string problem;  // when Unusable
  T facts{};
};

struct CAKeyFacts {
  std::string type;         // "ssh-ed25519"
  std::string fingerprint;  // "SHA256:..."
};

// host_id's validity times (those of the TLS server certificate) and the moment after which a
// host login renews the certificates (the third-of-the-lifetime rule).
struct RenewalFacts {
  std::string hostId;
  common::Validity validity;
  common::Moment dueAt;
};

struct StateFacts {
  ConfigRead config;
  FileFacts<SSHCertFacts> userCert;
  FileFacts<X509Facts> tlsClientCert;
  FileFacts<std::vector<X509Facts>> rootCAs;
  FileFacts<std::vector<CAKeyFacts>> hostCAKeys;
  // An enrolled machine's.
  FileFacts<SSHCertFacts> hostCert;
  FileFacts<RenewalFacts> renewal;

  bool Enrolled() const {
    return hostCert.state != decltype(hostCert)::State::Missing ||
           renewal.state != decltype(renewal)::State::Missing;
  }
};

StateFacts ReadStateFacts(const common::StatePaths& paths);

}  // namespace vkt::enrol

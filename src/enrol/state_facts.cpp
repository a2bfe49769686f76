/*
 * Gathers what the state directory's files hold into one StateFacts, so that one bad file does not
 * keep the others from being reported. ReadStateFacts hands each path but the config's to Read,
 * together with a function that turns the file's text into facts. Read settles on Missing,
 * Unusable or Read, and keeps the error text when reading or parsing fails.
 */
#include "enrol/state_facts.h"

#include "common/file.h"
#include "enrol/host_id.h"

namespace vkt::enrol {
namespace {

// The facts of the state file `path` as `describe` finds them in its text.
template <class T, class Describe>
FileFacts<T> Read(const common::StatePaths& paths, const std::string& path, Describe describe) {
  using State = typename FileFacts<T>::State;
  FileFacts<T> out;
  out.path = path;
  // Only a certain absence leaves the state Missing; if Exists itself fails, the read is still
  // tried and any error it gives is reported.
  if (auto there = paths.Exists(path); there.ok() && !*there) return out;
  // Set before the steps that can fail, so that both early returns below carry it.
  out.state = State::Unusable;
  auto text = paths.Read(path);
  if (!text) {
    out.problem = text.error().message;
    return out;
  }
  Result<T> facts = describe(*text);
  if (!facts) {
    out.problem = facts.error().message;
    return out;
  }
  out.state = State::Read;
  out.facts = std::move(*facts);
  return out;
}

// An OpenSSH certificate of the given type (user or host).
auto SSHCert(uint32_t certType) {
  return [certType](std::string_view text) -> Result<SSHCertFacts> {
    auto cert = ParseSSHCertificate(text);
    if (!cert) return cert.error();
    if ((*cert)->certType != certType) {
      return MakeError(certType == ssh::Certificate::kUserCert
                           ? "a host certificate, not a user's"
                           : "a user certificate, not a host's");
    }
    return DescribeSSHCert(**cert);
  };
}

Result<X509Facts> FirstX509(std::string_view pem) {
  auto bundle = DescribePEMBundle(pem);
  if (!bundle) return bundle.error();
  return bundle->front();
}

Result<std::vector<CAKeyFacts>> CAKeys(std::string_view text) {
  std::vector<CAKeyFacts> out;
  for (const auto& key : HostCAKeys(text)) {
    out.push_back({key->Type(), ssh::FingerprintSHA256(*key)});
  }
  // A file without a single key counts as Unusable, not as Read with an empty list.
  if (out.empty()) return MakeError("no OpenSSH certificate in it");
  return out;
}

// Both times must parse: one bad date makes the whole file Unusable, its host id included.
Result<RenewalFacts> Renewal(std::string_view text) {
  HostIdInfo info;
  if (auto st = common::json::Decode(text, info); !st) return st.error();
  auto start = common::ParseCertTime(info.CertNotBefore);
  if (!start) return start.error();
  auto end = common::ParseCertTime(info.CertNotAfter);
  if (!end) return end.error();
  return RenewalFacts{info.HostId, {*start, *end}, RenewalDueAt(*start, *end)};
}

}  // namespace

StateFacts ReadStateFacts(const common::StatePaths& paths) {
  StateFacts f;
  f.config = ReadClientConfigFile(paths);
  f.userCert =
      Read<SSHCertFacts>(paths, paths.SSHUserCertFilePath, SSHCert(ssh::Certificate::kUserCert));
  f.tlsClientCert = Read<X509Facts>(paths, paths.TLSClientCertFilePath, FirstX509);
  f.rootCAs = Read<std::vector<X509Facts>>(paths, paths.TLSRootCACertFilePath, DescribePEMBundle);
  f.hostCAKeys = Read<std::vector<CAKeyFacts>>(paths, paths.SSHHostCACertFilePath, CAKeys);
  // Either host file being present, even if Unusable, makes Enrolled true.
  f.hostCert =
      Read<SSHCertFacts>(paths, paths.SSHHostCertFilePath, SSHCert(ssh::Certificate::kHostCert));
  f.renewal = Read<RenewalFacts>(paths, paths.HostIdFilePath, Renewal);
  return f;
}

}  // namespace vkt::enrol

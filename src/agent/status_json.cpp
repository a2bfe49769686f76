/*
 * Builds the JSON form of the status from facts already read and a given time; it opens no file
 * itself. StatusJson assembles the outer object, FileObject writes the members that file entries
 * share, and the other helpers add what is particular to a certificate, a list or a host. The same
 * now goes to each of them, so the standings, the seconds left and logged_in agree.
 */
#include "agent/status_view.h"

#include "agent/status.h"
#include "common/json.h"
#include "common/validity.h"

namespace vkt::agent {
namespace {

using Json = common::json::Value;
using enrol::FileFacts;

Json Time(const common::Moment& m) { return common::RFC3339Text(m); }

// A default Json is null, so a certificate without an end has "valid_before": null rather than
// lacking the member.
Json OptionalTime(const std::optional<common::Moment>& m) { return m ? Time(*m) : Json(); }

Json SecondsLeftJson(const common::Validity& v, const common::Moment& now) {
  const auto left = common::SecondsLeft(v, now);
  return left ? Json(*left) : Json();
}

// These words are the "status" of a certificate that was read; renaming one changes the output
// that scripts parse.
const char* StandingName(const common::Validity& v, const common::Moment& now) {
  switch (common::StandingAt(v, now)) {
    case common::Standing::NotYetValid: return "not_yet_valid";
    case common::Standing::Expired: return "expired";
    case common::Standing::Valid: break;
  }
  return "valid";
}

// "path" and "status" of a file; the facts are added only once it was read (`readStatus`).
template <class T>
Json FileObject(const FileFacts<T>& f, const char* readStatus) {
  using State = typename FileFacts<T>::State;
  Json out = Json::object();
  out["path"] = f.path;
  switch (f.state) {
    case State::Missing: out["status"] = "missing"; break;
    case State::Unusable:
      out["status"] = "unusable";
      out["error"] = f.problem;
      break;
    case State::Read: out["status"] = readStatus; break;
  }
  return out;
}

Json SSHCert(const FileFacts<enrol::SSHCertFacts>& f, const common::Moment& now) {
  const enrol::SSHCertFacts& c = f.facts;
  // The standing is worked out before the state is looked at, but FileObject uses it only for a
  // file that was read. A missing or unusable one returns just below, without the certificate's
  // members.
  Json out = FileObject(f, StandingName(c.validity, now));
  if (f.state != FileFacts<enrol::SSHCertFacts>::State::Read) return out;
  out["key_id"] = c.keyId;
  out["principals"] = c.principals;
  out["key_type"] = c.keyType;
  out["serial"] = c.serial;
  out["valid_after"] = Time(c.validity.from);
  out["valid_before"] = OptionalTime(c.validity.until);
  out["seconds_left"] = SecondsLeftJson(c.validity, now);
  out["ca_key_fingerprint"] = c.caFingerprint;
  return out;
}

Json TLSCert(const FileFacts<enrol::X509Facts>& f, const common::Moment& now) {
  const enrol::X509Facts& c = f.facts;
  Json out = FileObject(f, StandingName(c.validity, now));
  if (f.state != FileFacts<enrol::X509Facts>::State::Read) return out;
  out["subject"] = c.subject;
  out["not_before"] = Time(c.validity.from);
  out["not_after"] = OptionalTime(c.validity.until);
  out["seconds_left"] = SecondsLeftJson(c.validity, now);
  return out;
}

// A file of several entries: "certificates" or "keys", each as `entry` gives it.
template <class T, class Entry>
Json ListFile(const FileFacts<std::vector<T>>& f, const char* member, Entry entry) {
  Json out = FileObject(f, "present");
  Json list = Json::array();
  for (const T& item : f.facts) list.push_back(entry(item));
  // Added whatever the state, so a file without entries has an empty array here and a reader need
  // not test for the member.
  out[member] = list;
  return out;
}

Json Host(const enrol::StateFacts& f, const common::Moment& now) {
  Json renewal = FileObject(f.renewal, "present");
  if (f.renewal.state == FileFacts<enrol::RenewalFacts>::State::Read) {
    const enrol::RenewalFacts& r = f.renewal.facts;
    renewal["host_id"] = r.hostId;
    renewal["due_at"] = Time(r.dueAt);
    // Strictly later: at dueAt itself this is false, one nanosecond after it true.
    renewal["due"] = now.Nanos() > r.dueAt.Nanos();
  }
  return {{"certificate", SSHCert(f.hostCert, now)}, {"renewal", renewal}};
}

}  // namespace

std::string StatusJson(const std::string& stateDir, const enrol::StateFacts& f,
                       const common::Moment& now) {
  Json out = Json::object();
  out["state_dir"] = stateDir;
  // The same test decides whether ShowStatus fails, so false here goes with a failed run.
  out["logged_in"] = !NotLoggedInLine(f, now);
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
  // There is no "status" here: a configuration that could not be read shows by its "error".
  Json config = {{"auth_server", f.config.config.GatewayDomain},
                 {"ssh_proxy", f.config.config.SSHProxyAddr}};
  if (!f.config.problem.empty()) config["error"] = f.config.problem;
  out["config"] = config;
  out["user_certificate"] = SSHCert(f.userCert, now);
  out["tls_client_certificate"] = TLSCert(f.tlsClientCert, now);
  out["root_cas"] = ListFile(f.rootCAs, "certificates", [](const enrol::X509Facts& ca) {
    return Json{{"subject", ca.subject}, {"sha256", ca.sha256}};
  });
  out["host_ca_keys"] = ListFile(f.hostCAKeys, "keys", [](const enrol::CAKeyFacts& key) {
    return Json{{"type", key.type}, {"fingerprint", key.fingerprint}};
  });
  // Null for a machine that is not enrolled, which differs from an enrolled one whose certificate
  // is gone: that has an object with the certificate's status "missing".
  out["host"] = f.Enrolled() ? Host(f, now) : Json();
  // Invalid UTF-8 (a certificate's subject) becomes U+FFFD rather than failing the output.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vkt::agent

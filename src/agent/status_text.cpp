/*
 * Turns the facts gathered about the state directory into the text lines of the status report.
 * StatusLines creates one Lines collector and passes it by reference to the section helpers, so
 * the order of the calls is the order of the output. A section built on a FileFacts first asks
 * Unread for a headline; when there is one it stands in for the details, so the facts are used
 * only when the file yielded them. The host section comes last and depends on Enrolled().
 */
#include "agent/status_view.h"

#include <optional>

#include "common/console_text.h"
#include "common/validity.h"

namespace vkt::agent {
namespace {

using enrol::FileFacts;

constexpr size_t kLabelWidth = 24;

class Lines {
 public:
  // "Label:" padded to the value's column, then the value.
  void Add(const std::string& label, const std::string& value) {
    std::string line = label + ":";
    // Values start at column 24: "TLS client certificate:" has 23 characters and gets one blank. A
    // label that reaches the column still gets one blank, so it cannot run into its value.
    if (line.size() < kLabelWidth)
      line.resize(kLabelWidth, ' ');
    else
      line += ' ';
    // Each value passes through ConsoleText here, so the helpers hand over raw text. Labels are
    // written as given and should stay fixed strings.
    lines_.push_back(line + common::ConsoleText(value, false));
  }
  void Blank() { lines_.emplace_back(); }
  // Moves the lines out, so this has to be the last call on the object.
  std::vector<std::string> Take() { return std::move(lines_); }

 private:
  std::vector<std::string> lines_;
};

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  // The separator goes before an item once there is text: "root" and "dev" give "root, dev", and
  // an empty list gives an empty value.
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The headline of a file whose facts could not be had; nullopt when they could.
template <class T>
std::optional<std::string> Unread(const FileFacts<T>& f, const char* missing) {
  using State = typename FileFacts<T>::State;
  if (f.state == State::Missing) return std::string(missing);
  if (f.state == State::Unusable) return "unusable: " + f.problem;
  return std::nullopt;
}

void ValidityLines(Lines& out, const common::Validity& v) {
  out.Add("  Valid from", common::LocalClockText(v.from));
  out.Add("  Valid until", v.until ? common::LocalClockText(*v.until) : "forever");
}

void SSHCertLines(Lines& out, const char* label, const FileFacts<enrol::SSHCertFacts>& f,
                  const char* missing, const common::Moment& now) {
  // Returning the void Add call ends the section after its one headline line.
  if (auto headline = Unread(f, missing)) return out.Add(label, *headline);
  const enrol::SSHCertFacts& c = f.facts;
  out.Add(label, common::StandingText(c.validity, now) + " (" + f.path + ")");
  out.Add("  Key ID", c.keyId);
  out.Add("  Principals", Joined(c.principals));
  out.Add("  Key type", c.keyType);
  out.Add("  Serial", std::to_string(c.serial));
  ValidityLines(out, c.validity);
  out.Add("  CA key", c.caFingerprint);
}

void TrustLines(Lines& out, const enrol::StateFacts& f) {
  if (auto headline = Unread(f.rootCAs, "none (set up with: vkt init)")) {
    out.Add("Root CAs", *headline);
  } else {
    out.Add("Root CAs", f.rootCAs.path);
    for (const enrol::X509Facts& ca : f.rootCAs.facts) {
      out.Add("  Subject", ca.subject);
      out.Add("  SHA-256", ca.sha256);
    }
  }
  if (auto headline = Unread(f.hostCAKeys, "none (log in with: vkt login)")) {
    out.Add("Host CA keys", *headline);
  } else {
    out.Add("Host CA keys", f.hostCAKeys.path);
    for (const enrol::CAKeyFacts& key : f.hostCAKeys.facts) {
      out.Add("  Key", key.type + " " + key.fingerprint);
    }
  }
}

void HostLines(Lines& out, const enrol::StateFacts& f, const common::Moment& now) {
  out.Blank();
  SSHCertLines(out, "Host certificate", f.hostCert, "none", now);
  if (auto headline = Unread(f.renewal, "none")) return out.Add("Host identity", *headline);
  const enrol::RenewalFacts& r = f.renewal.facts;
  out.Add("Host identity", r.hostId + " (" + f.renewal.path + ")");
  // A positive wait is shown as the time left; zero or less means the moment has come and reads
  // "(now)".
  const int64_t wait = common::SecondsBetween(now, r.dueAt);
  out.Add("  Renewal due", common::LocalClockText(r.dueAt) +
                               (wait > 0 ? " (in " + common::SpanText(wait) + ")" : " (now)"));
}

}  // namespace

std::vector<std::string> StatusLines(const std::string& stateDir, const enrol::StateFacts& f,
                                     const common::Moment& now) {
  Lines out;
  out.Add("State directory", stateDir);
  // A config problem adds a line without ending the report: the two settings below are still
  // printed from the config held in the facts.
  if (!f.config.problem.empty()) {
    out.Add("Config", "unusable: " + f.config.problem);
  }
  out.Add("Auth Server",
          f.config.config.GatewayDomain.empty() ? "none" : f.config.config.GatewayDomain);
  out.Add("SSH proxy",
          f.config.config.SSHProxyAddr.empty() ? "none" : f.config.config.SSHProxyAddr);
  out.Blank();
  SSHCertLines(out, "User certificate", f.userCert, "none (log in with: vkt login)", now);
  if (auto headline = Unread(f.tlsClientCert, "none")) {
    out.Add("TLS client certificate", *headline);
  } else {
    const enrol::X509Facts& c = f.tlsClientCert.facts;
    out.Add("TLS client certificate",
            common::StandingText(c.validity, now) + " (" + f.tlsClientCert.path + ")");
    out.Add("  Subject", c.subject);
    ValidityLines(out, c.validity);
  }
  out.Blank();
  TrustLines(out, f);
  if (f.Enrolled()) HostLines(out, f, now);
  return out.Take();
}

}  // namespace vkt::agent

/*
 * Builds the text of an OpenSSH client configuration and of its known_hosts file, and checks the
 * words that go into them. OpenSSHConfigBlock writes the proxy's entry and the hosts' entry, both
 * with the lines of CredentialOptions. Only file paths are quoted, by QuoteConfigPath; patterns,
 * host and login names are written as they come, so callers need to have them checked first, with
 * ParseHostPatterns, PlainHostName and PlainConfigWord.
 */
#include "enrol/openssh_config.h"

#include "ssh/authorized_keys.h"

namespace vkt::enrol {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A character that a configuration word cannot hold as it is.
bool Special(char c) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as control characters
  // where char is signed.
  return c == '"' || c == '\'' || c == '#' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
         c == 0x7f;
}

// The alias of the proxy's entry: its name made into a plain word of the configuration.
std::string ProxyAlias(const std::string& proxyHost) {
  std::string alias = "vkt-proxy-";
  // An IPv6 address such as 2001:db8::1 gives vkt-proxy-2001-db8--1.
  for (char c : proxyHost) alias += c == ':' ? '-' : c;
  return alias;
}

// The options both entries share: vkt's identity and certificate, and vkt's known_hosts as the
// only record of trusted hosts (also in place of the system's file).
std::string CredentialOptions(const OpenSSHConfigSettings& s) {
  return "  IdentityFile " + QuoteConfigPath(s.identityFile) + "\n" + "  CertificateFile " +
         QuoteConfigPath(s.certificateFile) + "\n" + "  IdentitiesOnly yes\n" +
         "  UserKnownHostsFile " + QuoteConfigPath(s.knownHostsFile) + "\n" +
         "  GlobalKnownHostsFile " + QuoteConfigPath(s.knownHostsFile, false) + "\n" +
         "  StrictHostKeyChecking yes\n"
         "  CheckHostIP no\n"
         "  UpdateHostKeys no\n";
}

}  // namespace

std::string OpenSSHConfigBlock(const OpenSSHConfigSettings& s) {
  const std::string alias = ProxyAlias(s.proxyHost);
  std::string hosts;
  for (const std::string& p : s.patterns) hosts += p + ' ';
  std::string out = "# vkt config: the hosts behind the SSH proxy " + s.proxyHost +
                    ", reached through it with vkt's\n"
                    "# certificate; only hosts certified by vkt's host CA are trusted.\n";
  out += "Host " + alias + "\n";
  out += "  HostName " + s.proxyHost + "\n";
  out += "  Port " + std::to_string(s.proxyPort) + "\n";
  if (!s.proxyUser.empty()) out += "  User " + s.proxyUser + "\n";
  // ssh keeps the first value it finds for an option, so this stops a later matching entry from
  // putting a jump in front of the proxy.
  out += "  ProxyJump none\n";
  out += CredentialOptions(s);
  // The negated alias keeps a broad pattern such as "*" from matching the proxy's own entry, which
  // would then be told to jump through itself.
  out += "\nHost " + hosts + "!" + alias + "\n";
  out += "  Port " + std::to_string(s.port) + "\n";
  out += "  ProxyJump " + alias + "\n";
  out += CredentialOptions(s);
  return out;
}

std::string KnownHostsText(const std::vector<std::shared_ptr<const ssh::PublicKey>>& caKeys) {
  std::string out;
  for (const auto& key : caKeys) out += "@cert-authority * " + ssh::MarshalAuthorizedKey(*key);
  return out;
}

std::string QuoteConfigPath(std::string_view path, bool tokens) {
  std::string out = "\"";
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const char next = i + 1 < path.size() ? path[i + 1] : '"';
    if (c == '%' && tokens) {
      out += "%%";
    } else if (c == '"' || (c == '\\' && (next == '\\' || next == '"' || next == '\''))) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

Result<std::vector<std::string>> ParseHostPatterns(std::string_view text) {
  std::vector<std::string> patterns;
  std::string current;
  for (size_t i = 0; i <= text.size(); ++i) {
    // One extra round past the end acts as a comma and stores the last pattern. Empty pieces are
    // dropped: "a, b,,c" gives a, b and c, and "," alone fails below.
    const char c = i < text.size() ? text[i] : ',';
    if (c == ',' || IsBlank(c)) {
      if (!current.empty()) patterns.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (Special(c)) {
      return MakeError("host pattern " + std::string(text) +
                       ": quotes, \"#\", backslashes and control characters are not allowed");
    }
    current += c;
  }
  if (patterns.empty()) return MakeError("no host pattern given");
  return patterns;
}

Result<std::string> DefaultHostPattern(std::string_view proxyHost) {
  std::string_view name = proxyHost;
  // A fully qualified name may end in a dot, which would otherwise count as one more label.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  bool letters = false;
  size_t labels = 1;
  for (char c : name) {
    labels += c == '.';
    letters = letters || (c != '.' && !(c >= '0' && c <= '9'));
  }
  const bool address = !letters || name.find(':') != std::string_view::npos;
  if (address || labels < 3) {
    return MakeError("cannot tell which hosts are behind the proxy " + std::string(proxyHost));
  }
  // Cuts the first label only: jump.eu.corp.example gives *.eu.corp.example.
  return "*" + std::string(name.substr(name.find('.')));
}

bool PlainHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    // The colon lets IPv6 addresses through.
    if (!IsAlnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
  }
  return true;
}

bool PlainConfigWord(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (Special(c) || IsBlank(c) || c == '%') return false;
  }
  return true;
}

}  // namespace vkt::enrol

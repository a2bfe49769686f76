#include "cert_checker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vkt::ssh {
namespace {

constexpr std::string_view kSourceAddress = "source-address";

Error AddrError(const std::string& address, const std::string& why) {
  return MakeError("address " + address + ": " + why);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for a
// byte that does not start a valid, shortest-form sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) return {-1, 1};
  int32_t r = b0 & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// Go's notion of printable, close enough for names: control and format characters, private use
// and non-characters are escaped.
bool IsPrintable(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

std::string QuoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += QuoteGo(list[i]);
  }
  return out + "]";
}

// CA signature algorithms accepted on certificates; ssh-rsa (RSA with SHA-1) is not among them,
// as OpenSSH refuses it by default.
constexpr std::string_view kCaSignatureAlgorithms[] = {
    "rsa-sha2-256", "rsa-sha2-512", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521"};

Status CheckSignatureAlgorithm(ByteView signature) {
  auto algorithm = Reader(signature).Text();
  if (!algorithm) return MakeError("ssh: certificate signature does not verify");
  if (std::find(std::begin(kCaSignatureAlgorithms), std::end(kCaSignatureAlgorithms),
                *algorithm) == std::end(kCaSignatureAlgorithms))
    return MakeError("ssh: certificate signature algorithm " + QuoteGo(*algorithm) +
                     " not accepted" + (*algorithm == "ssh-rsa" ? " (SHA-1)" : ""));
  return {};
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string QuoteGo(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = DecodeRune(text, i);
    if (r < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<uint8_t>(text[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(text.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F)
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          else if (r < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
      }
    }
    i += len;
  }
  return out + "\"";
}

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  const std::string missingPort = "missing port in address";
  const std::string tooManyColons = "too many colons in address";
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return AddrError(address, missingPort);
  std::string host;
  size_t noOpenFrom = 0, noCloseFrom = 0;
  if (address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string::npos) return AddrError(address, "missing ']' in address");
    if (end + 1 == address.size()) return AddrError(address, missingPort);
    if (end + 1 != colon)
      return AddrError(address, address[end + 1] == ':' ? tooManyColons : missingPort);
    host = address.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return AddrError(address, tooManyColons);
  }
  if (address.find('[', noOpenFrom) != std::string::npos)
    return AddrError(address, "unexpected '[' in address");
  if (address.find(']', noCloseFrom) != std::string::npos)
    return AddrError(address, "unexpected ']' in address");
  return std::make_pair(host, address.substr(colon + 1));
}

Status CertChecker::CheckHostKey(const std::string& address, const PublicKey& key) const {
  const auto* cert = dynamic_cast<const Certificate*>(&key);
  if (!cert) return MakeError("ssh: non-certificate host key");
  if (cert->certType != Certificate::kHostCert)
    return MakeError("ssh: certificate presented as a host key has type " +
                     std::to_string(cert->certType));
  Result<bool> trusted = isHostAuthority ? isHostAuthority(*cert->signatureKey, address) : false;
  if (!trusted) return trusted.error();
  if (!*trusted) return MakeError("ssh: no authorities for hostname: " + address);
  auto hostPort = SplitHostPort(address);
  if (!hostPort) return hostPort.error();
  // Host certificates name hosts, never ports.
  return CheckCert(hostPort->first, *cert);
}

Status CertChecker::CheckCert(const std::string& principal, const Certificate& cert) const {
  if (isRevoked && isRevoked(cert))
    return MakeError("ssh: certificate serial " + std::to_string(cert.serial) + " revoked");
  for (const CertOption& option : cert.criticalOptions) {
    if (option.name == kSourceAddress) continue;
    if (std::find(supportedCriticalOptions.begin(), supportedCriticalOptions.end(),
                  option.name) == supportedCriticalOptions.end())
      return MakeError("ssh: unsupported critical option " + QuoteGo(option.name) +
                       " in certificate");
  }
  // No principals means any name.
  if (!cert.validPrincipals.empty() &&
      std::find(cert.validPrincipals.begin(), cert.validPrincipals.end(), principal) ==
          cert.validPrincipals.end())
    return MakeError("ssh: principal " + QuoteGo(principal) +
                     " not in the set of valid principals for given certificate: " +
                     QuoteList(cert.validPrincipals));
  int64_t now = clock ? clock() : SystemNow();
  // Times past 2^63 - 1 read as negative: never valid yet, already expired.
  auto after = static_cast<int64_t>(cert.validAfter);
  if (after < 0 || now < after) return MakeError("ssh: cert is not yet valid");
  auto before = static_cast<int64_t>(cert.validBefore);
  if (cert.validBefore != Certificate::kForever && (now >= before || before < 0))
    return MakeError("ssh: cert has expired");
  if (auto st = CheckSignatureAlgorithm(cert.signature); !st) return st;
  if (!cert.VerifySignature()) return MakeError("ssh: certificate signature does not verify");
  return {};
}

HostKeyCallback CertChecker::Callback() const {
  return [checker = *this](const std::string& address, const PublicKey& key) {
    return checker.CheckHostKey(address, key);
  };
}

}  // namespace vkt::ssh

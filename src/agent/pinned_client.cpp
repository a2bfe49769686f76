/*
 * Judges a server's TLS chain by one trusted fingerprint instead of a root store. PinnedClient
 * gives its net::Client a callback that holds the fingerprint and passes each chain to
 * CheckServerChain with the host and the current time. That walk goes from the leaf upwards, with
 * small helpers reading names, CA flags and dates out of OpenSSL's structures, and the first
 * failed check ends it with an error.
 */
#include "agent/pinned_client.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

#include "common/log.h"
#include "common/moment.h"
#include "enrol/cert_facts.h"
#include "enrol/fingerprint.h"

namespace vkt::agent {
namespace {

using common::Level;
using Clock = std::chrono::system_clock;

std::string Utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  // Built from the length, so an embedded NUL stays in the text and "a\0b" does not compare equal
  // to "a". OpenSSL allocated the buffer, hence the free after the copy.
  std::string text(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return text;
}

// The common name of a distinguished name; with several, the last one counts.
std::string CommonName(const X509_NAME* name) {
  std::string cn;
  // Each search resumes after the index found before; -1 starts at the beginning, and a negative
  // result ends the loop.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;)
    cn = Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  return cn;
}

std::vector<std::string> DnsNames(X509* cert) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // Without a subject alternative name extension sans is null and the list stays empty, so no host
  // matches; the common name is no fallback.
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_DNS) names.push_back(Utf8(gn->d.dNSName));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// Basic constraints must be present and say CA. Key usage may be absent, but if present it must
// allow certificate signing.
bool IsCA(X509* cert) {
  uint32_t flags = X509_get_extension_flags(cert);
  if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA)) return false;
  return !(flags & EXFLAG_KUSAGE) || (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN);
}

// A certificate time as a clock point; false when it cannot be read.
bool ToTimePoint(const ASN1_TIME* t, Clock::time_point* out) {
  // Null is refused first because ASN1_TIME_to_tm would fill in the current time for it. The
  // fields it gives are UTC.
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = Clock::from_time_t(static_cast<std::time_t>(common::Moment::FromUtcFields(tm).seconds));
  return true;
}

}  // namespace

Status CheckServerChain(net::CertChain* chain, const std::string& host,
                        const std::string& trustedFingerprint, Clock::time_point now) {
  // Any certificate of the chain may carry the fingerprint, but the flag is judged only after all
  // have passed the other checks. An empty chain skips the loop and fails on it.
  bool matched = false;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (i == 0) {
      std::vector<std::string> names = DnsNames(cert);
      bool found = false;
      // An exact comparison: a "*.example.com" entry does not match the host "a.example.com".
      for (const auto& n : names) found = found || n == host;
      if (!found) {
        common::LogLine(Level::Error, "Certificate is not valid for the host: ", names, host);
        return MakeError("Certificate is not valid for the host");
      }
    } else {
      // Certificate i must have issued certificate i - 1, by name and by signature: in a chain of
      // three, 1 is checked against 0, then 2 against 1.
      X509* child = sk_X509_value(chain, i - 1);
      std::string issuer = CommonName(X509_get_issuer_name(child));
      std::string subject = CommonName(X509_get_subject_name(cert));
      EVP_PKEY* key = X509_get0_pubkey(cert);
      if (issuer != subject || !key || X509_verify(child, key) != 1 || !IsCA(cert)) {
        common::LogLine(Level::Error, "Issuer not valid in certificate chain: ", issuer, subject);
        return MakeError("Certificate issuer mismatch.");
      }
    }
    std::string fp = enrol::GetCertFingerprint(enrol::CertDer(cert));
    common::LogLine(Level::Debug, "Cert Fingerprint: ", fp);
    if (fp == trustedFingerprint) matched = true;
    Clock::time_point notBefore, notAfter;
    // Both ends are inclusive, and a date that cannot be read fails like one out of range.
    if (!ToTimePoint(X509_get0_notBefore(cert), &notBefore) || now < notBefore)
      return MakeError("Server certificate is not yet valid.");
    if (!ToTimePoint(X509_get0_notAfter(cert), &notAfter) || now > notAfter)
      return MakeError("Server certificate has expired.");
  }
  if (!matched) return MakeError("Server certificate didn't match trusted fingerprint.");
  common::LogPlain(Level::Debug, "Server's root CA cert passed fingerprint test");
  return {};
}

PinnedClient::PinnedClient(std::string fingerprint)
    : client_(net::Trust{[fingerprint](net::CertChain* chain, const std::string& host) {
                           // The clock is read at each call, so a client kept for long does not
                           // judge dates by the time it was made.
                           return CheckServerChain(chain, host, fingerprint, Clock::now());
                         },
                         {}}) {}

Result<net::Response> PinnedClient::Do(const net::Request& request) const {
  net::DialFailure dial;
  auto result = client_.Do(request, &dial);
  if (!result && !dial.address.empty())
    common::LogFormatted(Level::Error, "Unable to connect to %s: %s", dial.address.c_str(),
                         dial.reason.c_str());
  return result;
}

Result<PinnedClient> GetHttpClientWithCustomTransport(const std::string& fingerprint) {
  common::LogFormatted(Level::Debug, "Create a new TLS transport with trusted fingerprint: %s",
                       fingerprint.c_str());
  return PinnedClient(fingerprint);
}

}  // namespace vkt::agent

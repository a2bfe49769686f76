// The pinned dial's checks on a served chain, for the cases a live server cannot show: wildcard
// names that would cover the host, validity edges to the nanosecond, signers that are no CA.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/pinned_client.h"
#include "base/openssl_ptr.h"
#include "enrol/fingerprint.h"

namespace vkt::agent {
namespace {

using Clock = std::chrono::system_clock;

// Serves both as the time of the check and as the middle of the default validity, so the table
// cases do not depend on the real clock.
const time_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// The order of the fields matters, because Leaf, Signer and the tests fill them by position. A
// spec that leaves out the dates is valid for one day either side of kNow.
struct CertSpec {
  std::string cn;
  std::string issuerCn;
  bool ca = false;
  std::string keyUsage;  // for CAs; empty: no key usage extension
  std::vector<std::string> dns;
  time_t notBefore = kNow - 86400;
  time_t notAfter = kNow + 86400;
};

PKeyPtr NewKey() { return PKeyPtr(EVP_EC_gen("P-256")); }

// Takes the value in OpenSSL's text form, such as "critical,CA:TRUE". The ASSERT leaves only this
// function: on a bad value the test is marked as failed, but MakeCert carries on.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr);
  // -1 appends the extension at the end. The certificate stores its own copy, so ext must still be
  // freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The issuer name comes from the spec and the signature from issuerKey, independently of each
// other. A case can thus pair a good signature with a wrong issuer name. For a self-signed
// certificate the same key is passed twice.
X509Ptr MakeCert(const CertSpec& s, EVP_PKEY* key, EVP_PKEY* issuerKey) {
  X509Ptr cert(X509_new());
  // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), s.notBefore);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), s.notAfter);
  auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
  };
  X509_NAME* subject = name(s.cn);
  X509_NAME* issuer = name(s.issuerCn);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer);
  // The two setters above copied the names, so the originals are released here.
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  X509_set_pubkey(cert.get(), key);
  AddExt(cert.get(), cert.get(), NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (!s.keyUsage.empty()) AddExt(cert.get(), cert.get(), NID_key_usage, s.keyUsage);
  std::string sans;
  // Two names "a" and "b" become "DNS:a,DNS:b". With no names the extension is left out, which the
  // common name case relies on.
  for (const auto& d : s.dns) sans += (sans.empty() ? "DNS:" : ",DNS:") + d;
  if (!sans.empty()) AddExt(cert.get(), cert.get(), NID_subject_alt_name, sans);
  // Comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert.get(), issuerKey, EVP_sha256());
  return cert;
}

// Hashes the DER encoding. With a null pointer i2d_X509 allocates the buffer itself, and it must
// be released with OPENSSL_free.
std::string Fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string fp = enrol::GetCertFingerprint(std::string(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return fp;
}

struct Case {
  const char* name;
  CertSpec leaf;
  CertSpec signer;  // the intermediate, signed by the root
  const char* host;
  Clock::time_point now;
  const char* error;  // nullptr: accepted
};

// Certificate dates are whole seconds; nanos lets a case step just past one of them.
Clock::time_point At(time_t t, long nanos = 0) {
  return Clock::from_time_t(t) + std::chrono::nanoseconds(nanos);
}

// The issuer name has to equal the subject in Signer, or the issuer check would refuse the chain.
CertSpec Leaf(std::vector<std::string> dns = {"auth.example.com"}) {
  return {"auth", "Issuing CA", false, "", std::move(dns)};
}
CertSpec Signer(bool ca = true, std::string keyUsage = "critical,keyCertSign,cRLSign") {
  return {"Issuing CA", "Root CA", ca, std::move(keyUsage), {}};
}

class PinnedChainTest : public testing::TestWithParam<Case> {};

TEST_P(PinnedChainTest, ChecksInOrder) {
  const Case& c = GetParam();
  PKeyPtr rootKey = NewKey(), signerKey = NewKey(), leafKey = NewKey();
  X509Ptr root = MakeCert({"Root CA", "Root CA", true, "critical,keyCertSign", {}}, rootKey.get(),
                          rootKey.get());
  X509Ptr signer = MakeCert(c.signer, signerKey.get(), rootKey.get());
  X509Ptr leaf = MakeCert(c.leaf, leafKey.get(), signerKey.get());
  // The stack only borrows the certificates: sk_X509_free frees the stack alone, and the X509Ptr
  // variables free what it pointed to.
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, leaf.get());
  sk_X509_push(chain, signer.get());
  sk_X509_push(chain, root.get());

  // The pinned fingerprint is that of the root, the last certificate served, so the checks have to
  // link the leaf to it through the signer.
  Status st = CheckServerChain(chain, c.host, Fingerprint(root.get()), c.now);
  sk_X509_free(chain);
  if (c.error) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  } else {
    EXPECT_TRUE(st) << st.error().message;
  }
}

CertSpec WithTimes(CertSpec s, time_t nb, time_t na) {
  s.notBefore = nb;
  s.notAfter = na;
  return s;
}

// Both ends of the validity are included: an end of kNow passes at kNow and fails one nanosecond
// later. The signer's dates count as well as the leaf's. Host names must match exactly, without
// wildcards or case folding, and a leaf with no DNS names fails even when its common name equals
// the host. A signer with no key usage passes, but one whose key usage lacks keyCertSign does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinnedChainTest,
    testing::Values(Case{"Accepted", Leaf(), Signer(), "auth.example.com", At(kNow), nullptr},
                    Case{"WildcardCoveringTheHost", Leaf({"*.example.com"}), Signer(),
                         "auth.example.com", At(kNow), "Certificate is not valid for the host"},
                    Case{"NameDiffersInCase", Leaf({"Auth.example.com"}), Signer(),
                         "auth.example.com", At(kNow), "Certificate is not valid for the host"},
                    Case{"CommonNameIsNotConsulted", Leaf({}), Signer(), "auth", At(kNow),
                         "Certificate is not valid for the host"},
                    Case{"EndInstantIsStillValid", WithTimes(Leaf(), kNow - 10, kNow), Signer(),
                         "auth.example.com", At(kNow), nullptr},
                    Case{"OneNanosecondAfterEnd", WithTimes(Leaf(), kNow - 10, kNow), Signer(),
                         "auth.example.com", At(kNow, 1), "Server certificate has expired."},
                    Case{"StartInstantIsValid", WithTimes(Leaf(), kNow, kNow + 10), Signer(),
                         "auth.example.com", At(kNow), nullptr},
                    Case{"BeforeStart", WithTimes(Leaf(), kNow, kNow + 10), Signer(),
                         "auth.example.com", At(kNow - 1), "Server certificate is not yet valid."},
                    Case{"ExpiredSigner", Leaf(), WithTimes(Signer(), kNow - 100, kNow - 1),
                         "auth.example.com", At(kNow), "Server certificate has expired."},
                    Case{"SignerIsNoCA", Leaf(), Signer(false, ""), "auth.example.com", At(kNow),
                         "Certificate issuer mismatch."},
                    Case{"SignerMayNotSignCertificates", Leaf(),
                         Signer(true, "critical,digitalSignature"), "auth.example.com", At(kNow),
                         "Certificate issuer mismatch."},
                    Case{"SignerWithoutKeyUsageIsFine", Leaf(), Signer(true, ""),
                         "auth.example.com", At(kNow), nullptr},
                    Case{"IssuerNameDiffers",
                         CertSpec{"auth", "Other CA", false, "", {"auth.example.com"}}, Signer(),
                         "auth.example.com", At(kNow), "Certificate issuer mismatch."}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// With no certificate there is nothing to compare with the pin, so the fingerprint error is
// expected, not one about the host or the dates.
TEST(PinnedChainTest, EmptyChainNeverMatches) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  Status st = CheckServerChain(chain, "h", std::string(64, '0'), Clock::now());
  sk_X509_free(chain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Server certificate didn't match trusted fingerprint.");
}

// The input is hashed as raw bytes without being parsed, so "abc" will do; the 32-byte digest
// gives 64 hex digits.
TEST(FingerprintTest, LowerCaseHexOfSha256) {
  EXPECT_EQ(enrol::GetCertFingerprint("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vkt::agent

#include "ssh_client/host_cert_checker.h"

#include <gtest/gtest.h>

#include <optional>

#include "ssh/authorized_keys.h"
#include "ssh/certificate.h"
#include "ssh_test_support.h"

namespace vkt::ssh_client {
namespace {

using ssh::testing::KeygenPair;
using ssh::testing::kKeySpecs;
using ssh::testing::ReadText;
using ssh::testing::ScratchDir;
using ssh::testing::Sh;
using ssh::testing::WriteText;

constexpr const char* kAddress = "127.0.0.1:4022";

std::unique_ptr<ssh::PublicKey> KeyOf(const std::string& text) {
  auto parsed = ssh::ParseAuthorizedKey(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed ? std::move(parsed->key) : nullptr;
}

// Two host CAs (ssh-keygen), a host key certified by the first one, and for each CA a host CA
// file as login stores it: an OpenSSH host certificate that the CA signed.
// The check's answer for a usable file; an error reads as "no answer".
std::optional<bool> Trusted(const common::StatePaths& state, const std::string& path,
                            const ssh::PublicKey& authority, const std::string& address) {
  auto checked = HostAuthorityCheck(state, path, authority, address);
  if (!checked) return std::nullopt;
  return *checked;
}

class HostCertChecker : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* ca : {"ca1", "ca2"}) KeygenPair(dir_ / ca, kKeySpecs[0]);
    bundle1_ = Certify("bundle1", "ca1", "host-ca", kKeySpecs[0]);
    bundle2_ = Certify("bundle2", "ca2", "host-ca", kKeySpecs[4]);
    hostCert_ = Certify("host", "ca1", "127.0.0.1", kKeySpecs[1]);
    ca1_ = KeyOf(ReadText(dir_ / "ca1.pub"));
    ca2_ = KeyOf(ReadText(dir_ / "ca2.pub"));
  }

  // A key of `spec` with a host certificate signed by `ca`; returns the certificate line.
  std::string Certify(const std::string& name, const std::string& ca, const std::string& principal,
                      const ssh::testing::KeySpec& spec) {
    KeygenPair(dir_ / name, spec);
    EXPECT_TRUE(ssh::testing::Run("ssh-keygen -q -s " + Sh(dir_ / ca) + " -I " + name + " -h -n " +
                                  principal + " -V -5m:+1h " + Sh(dir_ / (name + ".pub"))));
    return ReadText(dir_ / (name + "-cert.pub"));
  }

  std::string CAFile(const std::string& content) {
    WriteText(dir_ / "host_ca", content);
    return dir_ / "host_ca";
  }

  // The scratch directory as the state directory of a run, its files reached through its handle.
  common::StatePaths State() const { return *common::StatePaths::Open(dir_.path(), false); }

  ScratchDir dir_;
  std::string bundle1_, bundle2_, hostCert_;
  std::unique_ptr<ssh::PublicKey> ca1_, ca2_;
};

TEST_F(HostCertChecker, TrustsTheSignerOfTheFirstCertificate) {
  struct Case {
    const char* name;
    std::string file;
    bool trustsCa1, trustsCa2;
  };
  const Case cases[] = {
      {"one certificate", bundle1_, true, false},
      {"comment and blank line first, CR LF", "# host CA\r\n\r\n" + bundle1_, true, false},
      {"first of two certificates", bundle2_ + bundle1_, false, true},
      {"unparsable line skipped", "ssh-ed25519 AAAA-broken\n" + bundle1_, true, false},
  };
  for (const Case& c : cases) {
    const std::string path = CAFile(c.file);
    EXPECT_EQ(Trusted(State(), path, *ca1_, kAddress), c.trustsCa1) << c.name;
    EXPECT_EQ(Trusted(State(), path, *ca2_, kAddress), c.trustsCa2) << c.name;
  }
  // The key the file's certificate certifies is not the CA.
  const std::string path = CAFile(bundle1_);
  auto bundle = KeyOf(bundle1_);
  auto* cert = dynamic_cast<const ssh::Certificate*>(bundle.get());
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(Trusted(State(), path, *cert->key, kAddress), false);
}

TEST_F(HostCertChecker, ReadsTheFileOnEveryCheck) {
  const std::string path = CAFile(bundle1_);
  EXPECT_EQ(Trusted(State(), path, *ca1_, kAddress), true);
  CAFile(bundle2_);
  EXPECT_EQ(Trusted(State(), path, *ca1_, kAddress), false);
  EXPECT_EQ(Trusted(State(), path, *ca2_, kAddress), true);
}

// An unusable file is a credential failure: its fatal entry, and an error that refuses the key
// wherever the check runs (the engine's reader thread in a re-key) and ends the run.
TEST_F(HostCertChecker, UnusableFileIsACredentialFailure) {
  const std::string plainKey = ReadText(dir_ / "ca1.pub");
  const std::pair<const char*, std::string> files[] = {
      {"no parsable key", "# nothing here\n\n"},
      {"not a certificate", plainKey},
  };
  for (const auto& [name, content] : files) {
    auto checked = HostAuthorityCheck(State(), CAFile(content), *ca1_, kAddress);
    ASSERT_FALSE(checked.ok()) << name;
    EXPECT_EQ(checked.error().kind, ErrorKind::Credentials) << name;
  }
  auto missing = HostAuthorityCheck(State(), dir_ / "missing", *ca1_, kAddress);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Credentials);
  EXPECT_EQ(missing.error().message, "Failed to read host ca public key ");

  // Through the checker, the key exchange fails with that same error.
  auto host = KeyOf(hostCert_);
  auto refused = GetHostCertChecker(State(), dir_ / "missing").CheckHostKey(kAddress, *host);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Credentials);
}

TEST_F(HostCertChecker, CheckerAcceptsOnlyCertificatesOfTheFileCA) {
  auto host = KeyOf(hostCert_);
  EXPECT_TRUE(GetHostCertChecker(State(), CAFile(bundle1_)).CheckHostKey(kAddress, *host).ok());

  auto refused = GetHostCertChecker(State(), CAFile(bundle2_)).CheckHostKey(kAddress, *host);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "ssh: no authorities for hostname: 127.0.0.1:4022");
  EXPECT_EQ(refused.error().kind, ErrorKind::Failure);  // a refused key is no credential failure

  // A plain host key is refused before the file is looked at: a missing file does not matter.
  auto plain = KeyOf(ReadText(dir_ / "host.pub"));
  auto checker = GetHostCertChecker(State(), dir_ / "missing");
  auto plainRefused = checker.CheckHostKey(kAddress, *plain);
  ASSERT_FALSE(plainRefused.ok());
  EXPECT_EQ(plainRefused.error().message, "ssh: non-certificate host key");
  // Nothing is revoked.
  auto* cert = dynamic_cast<const ssh::Certificate*>(host.get());
  ASSERT_NE(cert, nullptr);
  EXPECT_FALSE(checker.isRevoked(*cert));
}

}  // namespace
}  // namespace vkt::ssh_client

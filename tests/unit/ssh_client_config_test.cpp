// A client's settings as the connection's start checks them: a host-key callback is required,
// algorithm names the engine does not implement are left out of what it offers, and a list left
// with none is an error before anything is sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/client.h"
#include "ssh/internal/kex.h"
#include "ssh_test_support.h"

namespace vkt::ssh {
namespace {

using Names = std::vector<std::string>;

AlgorithmConfig Algorithms(Names kex, Names hostKey, Names ciphers, Names macs) {
  return {std::move(kex), std::move(hostKey), std::move(ciphers), std::move(macs)};
}

ClientConfig Config(AlgorithmConfig algorithms) {
  ClientConfig c;
  c.user = "alice";
  c.hostKeyCallback = [](const std::string&, const PublicKey&) -> Status { return {}; };
  c.algorithms = std::move(algorithms);
  return c;
}

// Runs the connection's start over the server above: its error, and the KEXINIT the client sent
// (the packet after its identification line), if any.
struct Start {
  std::string error;
  std::optional<KexInit> offered;
};
Start StartWith(const ClientConfig& config) {
  auto written = std::make_shared<Bytes>();
  const std::string ident = "SSH-2.0-Server\r\n";  // then the server ends the stream
  auto server = std::make_unique<testing::ScriptedPeer>(Bytes(ident.begin(), ident.end()), written);
  auto client = Client::NewClientConn(std::move(server), "server:22", config);
  Start s{client.ok() ? "" : client.error().message, std::nullopt};
  std::string_view text = AsText(*written);
  size_t lineEnd = text.find("\r\n");
  if (lineEnd == std::string_view::npos) return s;
  Reader r(ByteView(*written).subspan(lineEnd + 2));
  auto len = r.U32();
  auto pad = r.Byte();
  auto payload = len && pad ? r.Raw(*len - 1 - *pad) : std::nullopt;
  if (payload) {
    auto k = ParseKexInit(*payload);
    if (k) s.offered = *k;
  }
  return s;
}

TEST(SshClientConfig, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    ClientConfig config;
    std::string error;
  } cases[] = {
      {"no host-key callback",
       [] {
         auto c = Config({});
         c.hostKeyCallback = nullptr;
         return c;
       }(),
       "ssh: no host key callback configured"},
      {"no known key exchange", Config(Algorithms({"diffie-hellman-group1-sha1"}, {}, {}, {})),
       "ssh: no supported key exchange method in [diffie-hellman-group1-sha1]"},
      {"no known host key algorithm", Config(Algorithms({}, {"ssh-rsa", "ssh-dss"}, {}, {})),
       "ssh: no supported host key algorithm in [ssh-rsa ssh-dss]"},
      {"no known cipher", Config(Algorithms({}, {}, {"3des-cbc"}, {})),
       "ssh: no supported cipher in [3des-cbc]"},
      {"no known MAC for a cipher that needs one",
       Config(Algorithms({}, {}, {"aes128-ctr"}, {"hmac-sha1"})),
       "ssh: no supported MAC in [hmac-sha1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start s = StartWith(c.config);
    EXPECT_EQ(s.error, c.error);
    EXPECT_FALSE(s.offered.has_value());
  }
}

TEST(SshClientConfig, UnknownNamesLeftOutOfTheOffer) {
  struct Case {
    const char* name;
    AlgorithmConfig given;
    Names kex, hostKey, ciphers, macs;  // empty: the defaults
  } cases[] = {
      {"defaults", Algorithms({}, {}, {}, {}), {}, {}, {}, {}},
      {"one unknown among known ones",
       Algorithms({"sntrup761x25519-sha512@openssh.com", "ecdh-sha2-nistp256"},
                  {"ssh-ed25519", "ssh-dss"}, {"aes256-ctr", "aes128-cbc"},
                  {"hmac-sha1", "hmac-sha2-512"}),
       {"ecdh-sha2-nistp256"},
       {"ssh-ed25519"},
       {"aes256-ctr"},
       {"hmac-sha2-512"}},
      // Only ciphers that authenticate by themselves: no MAC is needed, the defaults are offered.
      {"no known MAC, none needed",
       Algorithms({}, {}, {"aes128-gcm@openssh.com"}, {"hmac-sha1"}),
       {},
       {},
       {"aes128-gcm@openssh.com"},
       {}},
  };
  AlgorithmConfig defaults = AlgorithmConfig{}.WithDefaults();
  auto orDefault = [](const Names& n, const Names& d) { return n.empty() ? d : n; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start s = StartWith(Config(c.given));
    EXPECT_EQ(s.error, "ssh: handshake failed: EOF");
    ASSERT_TRUE(s.offered.has_value());
    Names kex = s.offered->kex_algorithms;
    // The extension and strict-exchange markers follow the methods.
    ASSERT_GE(kex.size(), 2u);
    kex.resize(kex.size() - 2);
    EXPECT_EQ(kex, orDefault(c.kex, defaults.kex));
    EXPECT_EQ(s.offered->server_host_key_algorithms, orDefault(c.hostKey, defaults.hostKey));
    EXPECT_EQ(s.offered->encryption_algorithms_client_to_server,
              orDefault(c.ciphers, defaults.ciphers));
    EXPECT_EQ(s.offered->encryption_algorithms_server_to_client,
              orDefault(c.ciphers, defaults.ciphers));
    EXPECT_EQ(s.offered->mac_algorithms_client_to_server, orDefault(c.macs, defaults.macs));
    EXPECT_EQ(s.offered->mac_algorithms_server_to_client, orDefault(c.macs, defaults.macs));
  }
}

}  // namespace
}  // namespace vkt::ssh

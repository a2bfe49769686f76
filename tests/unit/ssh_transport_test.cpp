// Packet protection, key derivation and the limits of the packet reader.

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ssh/internal/cipher.h"
#include "ssh/internal/kex.h"
#include "ssh/internal/packet_framing.h"
#include "ssh/internal/transport.h"
#include "ssh_scripted_peer.h"

namespace vkt::ssh {
namespace {

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes Range(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// Expected values below were computed independently with Python's hashlib and the
// "cryptography" package's AESGCM, ChaCha20 and Poly1305, following the OpenSSH protocol notes.

TEST(SshKex, DeriveKeyExtendsPastOneDigest) {
  Bytes k = Range(0x80, 32);  // top bit set: the mpint gains a leading zero byte
  Bytes h = Range(0, 32);
  Bytes sid = Range(100, 32);
  EXPECT_EQ(
      DeriveKey(EVP_sha256(), k, h, 'C', sid, 40).value(),
      Hex("37a666ffdb2ac2f148f6f4a56955d24699a246c86332b09af7e4af4620c07948213bdc18d74a6871"));
}

// With only OpenSSL's base provider, which has no algorithms, nothing of a key exchange can be
// computed: each step must report an error and the process carry on. Exits 0 when every step did.
void RunWithBaseProviderOnly() {
  if (!OSSL_PROVIDER_load(nullptr, "base")) std::exit(2);
  bool allFailed = true;
  for (const auto& name : DefaultKexAlgorithms()) allFailed &= !MakeKexMethod(name).ok();
  for (const auto& name : DefaultCiphers()) {
    CipherSpec spec = *LookupCipher(name);
    Bytes key(spec.keySize), iv(spec.ivSize), macKey(32);
    allFailed &= !MakePacketCipher(name, "hmac-sha2-256", key, iv, macKey, true).ok();
  }
  Bytes k = Range(1, 32);
  allFailed &= !DeriveKey(EVP_sha256(), k, k, 'A', k, 16).ok();
  allFailed &= !ExchangeHash(EVP_sha256(), {"c", "s", k, k, k, k, k, false, k}).ok();
  // The status is the answer. What OpenSSL keeps of the provider loaded for this child alone is
  // left to the exit, without the leak check of a sanitised build.
  std::_Exit(allFailed ? 0 : 1);
}

// In a fresh process, since this one's providers may already be loaded.
TEST(SshKex, OpenSSLFailuresAreErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunWithBaseProviderOnly(), ::testing::ExitedWithCode(0), "");
}

struct Kat {
  const char* cipher;
  size_t keySize, ivSize;
  uint8_t ivStart;
  uint32_t seq;
  const char* plain;
  std::vector<const char*> sealed;  // consecutive packets with the same plaintext
};

TEST(SshCipher, KnownAnswers) {
  const Kat kats[] = {
      {"aes128-gcm@openssh.com",
       16,
       12,
       0xa0,
       0,
       "00000020125e68656c6c6f2c20776f726c64000000000000000000000000000000000000",
       {"00000020b8d850de12e55c26aa0fda722a76b06053ee230883173daf2510719b428d8fa8dae3c0f2e1d40df374"
        "359eb8a8f333e4",
        "00000020eed72920008d43ccdcc017c2008d87f876747323fdfb3de0cd95d153116a5149d81de81e3e3f8334e0"
        "f73d279d775dd5"}},
      {"chacha20-poly1305@openssh.com",
       64,
       0,
       0,
       7,
       "000000180a5e68656c6c6f2c20776f726c6400000000000000000000",
       {"a39afcb222187d2622ef45724c1ad482bbebd32c34b230367ee33d83435696869937a2d49c5ae3987096bc1"
        "6"}},
  };
  for (const auto& kat : kats) {
    SCOPED_TRACE(kat.cipher);
    Bytes key = Range(0, kat.keySize), iv = Range(kat.ivStart, kat.ivSize);
    auto enc = MakePacketCipher(kat.cipher, "", key, iv, {}, true);
    auto dec = MakePacketCipher(kat.cipher, "", key, iv, {}, false);
    ASSERT_TRUE(enc.ok() && dec.ok());
    uint32_t seq = kat.seq;
    for (const char* want : kat.sealed) {
      Bytes pkt = Hex(kat.plain);
      size_t size = pkt.size();
      pkt.resize(size + (*enc)->MacSize());
      ASSERT_TRUE((*enc)->Seal(seq, pkt.data(), size, pkt.data() + size).ok());
      EXPECT_EQ(pkt, Hex(want));
      EXPECT_EQ((*dec)->OpenLength(seq, pkt.data()).value(), size - 4);
      ASSERT_TRUE((*dec)->Open(seq, pkt.data(), size, pkt.data() + size).ok());
      pkt.resize(size);
      EXPECT_EQ(pkt, Hex(kat.plain));
      ++seq;
    }
  }
}

// Every cipher and MAC pairing: what one side seals the other opens, over several packets (so
// counters and nonces advance alike), and any flipped bit is caught.
class CipherPairs : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// The pairing's cipher with fixed key material, sealing or opening.
std::unique_ptr<PacketCipher> Keyed(const std::pair<std::string, std::string>& pairing,
                                    bool encrypt) {
  const auto& [cipher, mac] = pairing;
  CipherSpec spec = *LookupCipher(cipher);
  return MakePacketCipher(cipher, mac, Range(1, spec.keySize), Range(50, spec.ivSize),
                          Range(9, mac.empty() ? 0 : *MacKeySize(mac)), encrypt)
      .value();
}

TEST_P(CipherPairs, RoundTripAndTamperDetection) {
  auto make = [](bool encrypt) { return Keyed(GetParam(), encrypt); };
  auto enc = make(true), dec = make(false);
  size_t bs = enc->BlockSize();
  // 64 bytes of packet, aligned whether or not the length field counts.
  size_t len = enc->LengthExcludedFromAlignment() ? 4 * bs : 4 * bs - 4;
  for (uint32_t seq = 5; seq < 8; ++seq) {
    Bytes plain(4 + len);
    plain[3] = static_cast<uint8_t>(len);
    plain[4] = 8;
    for (size_t i = 5; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * seq);
    Bytes pkt = plain;
    pkt.resize(plain.size() + enc->MacSize());
    ASSERT_TRUE(enc->Seal(seq, pkt.data(), plain.size(), pkt.data() + plain.size()).ok());
    EXPECT_NE(Bytes(pkt.begin() + 5, pkt.begin() + plain.size()),
              Bytes(plain.begin() + 5, plain.end()));
    ASSERT_EQ(dec->OpenLength(seq, pkt.data()).value(), len);
    ASSERT_TRUE(dec->Open(seq, pkt.data(), plain.size(), pkt.data() + plain.size()).ok());
    EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + plain.size()), plain);
  }
  // A flipped bit anywhere after the length field, or in the MAC, fails the check.
  Bytes first(4 + len);
  first[3] = static_cast<uint8_t>(len);
  first[4] = 8;
  Bytes sealed = first;
  sealed.resize(first.size() + enc->MacSize());
  ASSERT_TRUE(make(true)->Seal(5, sealed.data(), first.size(), sealed.data() + first.size()).ok());
  for (size_t at : {size_t(4), size_t(20), first.size() - 1, sealed.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes bad = sealed;
    bad[at] ^= 0x01;
    auto fresh = make(false);
    ASSERT_TRUE(fresh->OpenLength(5, bad.data()).ok());
    EXPECT_FALSE(fresh->Open(5, bad.data(), first.size(), bad.data() + first.size()).ok());
  }
}

// Packets sealed together go out in one write and read back one by one: each with its own
// padding and sequence number, whatever the cipher.
TEST_P(CipherPairs, SeveralPacketsInOneWrite) {
  auto make = [](bool encrypt) { return Keyed(GetParam(), encrypt); };
  const std::vector<Bytes> payloads = {Range(1, 1), Bytes(32768, 7), Range(2, 5), Range(3, 250)};
  auto written = std::make_shared<Bytes>();
  auto out = std::make_unique<testing::ScriptedPeer>(Bytes{}, written);
  const testing::ScriptedPeer& peer = *out;
  PacketFraming writer(std::move(out));
  writer.SetCipherOut(make(true), false);
  ASSERT_TRUE(writer.WritePacket(Range(4, 3), true).ok());  // numbers the next ones from 1
  std::vector<PayloadParts> parts;
  for (const auto& p : payloads)
    parts.push_back({ByteView(p).subspan(0, 1), ByteView(p).subspan(1)});
  ASSERT_TRUE(writer.WritePackets(parts, true).ok());
  EXPECT_EQ(peer.writes(), 2u);
  EXPECT_EQ(writer.packetsOut(), 5u);

  PacketFraming reader(std::make_unique<testing::ScriptedPeer>(*written, nullptr, true));
  reader.SetCipherIn(make(false), false);
  ASSERT_TRUE(reader.ReadPacket().ok());
  for (const auto& want : payloads) {
    auto got = reader.ReadPacket();
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(Bytes(got->begin(), got->end()), want);
  }
  EXPECT_TRUE(reader.ReadPacket().error().endOfStream);
}

std::vector<std::pair<std::string, std::string>> AllPairs() {
  std::vector<std::pair<std::string, std::string>> v;
  for (const auto& c : DefaultCiphers()) {
    if (LookupCipher(c)->aead) {
      v.emplace_back(c, "");
    } else {
      for (const auto& m : DefaultMacs()) v.emplace_back(c, m);
    }
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(All, CipherPairs, ::testing::ValuesIn(AllPairs()));

std::string Handshake(const Bytes& script) {
  Transport t(std::make_unique<testing::ScriptedPeer>(script), testing::AcceptAnyHostKey());
  auto st = t.Handshake();
  return st.ok() ? "ok" : st.error().message;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Packet(uint32_t len, uint8_t pad, Bytes body) {
  Writer w;
  w.U32(len).Byte(pad).Raw(body);
  return std::move(w).take();
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A server's KEXINIT built by hand with Python's struct module: cookie 10..1f, then the ten
// name-lists, first_kex_packet_follows true, reserved 0.
const char kServerKexInit[] =
    "14101112131415161718191a1b1c1d1e1f0000002e637572766532353531392d7368613235362c6b65782d737472"
    "6963742d732d763030406f70656e7373682e636f6d0000002c7373682d656432353531392d636572742d76303140"
    "6f70656e7373682e636f6d2c7373682d656432353531390000002863686163686132302d706f6c7931333035406f"
    "70656e7373682e636f6d2c6165733132382d637472000000166165733235362d67636d406f70656e7373682e636f"
    "6d0000000d686d61632d736861322d32353600000017686d61632d736861322d3531322c686d61632d7368613100"
    "0000156e6f6e652c7a6c6962406f70656e7373682e636f6d000000046e6f6e650000000000000002656e01000000"
    "00";

TEST(SshKexInit, ParsesEveryFieldAndWritesTheSameBytes) {
  Bytes wire = Hex(kServerKexInit);
  auto k = ParseKexInit(wire);
  ASSERT_TRUE(k.ok()) << k.error().message;
  EXPECT_EQ(Bytes(k->cookie.begin(), k->cookie.end()), Range(0x10, 16));
  using L = std::vector<std::string>;
  EXPECT_EQ(k->kex_algorithms, (L{"curve25519-sha256", "kex-strict-s-v00@openssh.com"}));
  EXPECT_EQ(k->server_host_key_algorithms, (L{"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"}));
  EXPECT_EQ(k->encryption_algorithms_client_to_server,
            (L{"chacha20-poly1305@openssh.com", "aes128-ctr"}));
  EXPECT_EQ(k->encryption_algorithms_server_to_client, (L{"aes256-gcm@openssh.com"}));
  EXPECT_EQ(k->mac_algorithms_client_to_server, (L{"hmac-sha2-256"}));
  EXPECT_EQ(k->mac_algorithms_server_to_client, (L{"hmac-sha2-512", "hmac-sha1"}));
  EXPECT_EQ(k->compression_algorithms_client_to_server, (L{"none", "zlib@openssh.com"}));
  EXPECT_EQ(k->compression_algorithms_server_to_client, (L{"none"}));
  EXPECT_EQ(k->languages_client_to_server, L{});
  EXPECT_EQ(k->languages_server_to_client, (L{"en"}));
  EXPECT_TRUE(k->first_kex_packet_follows);
  EXPECT_EQ(MarshalKexInit(*k), wire);

  // Later versions may append fields.
  Bytes extended = wire;
  extended.push_back(7);
  EXPECT_TRUE(ParseKexInit(extended).ok());
}

TEST(SshKexInit, MalformedIsAnError) {
  Bytes wire = Hex(kServerKexInit);
  Bytes otherType = wire;
  otherType[0] = kMsgNewKeys;
  std::vector<Bytes> cases = {otherType};
  // Cut anywhere: in the cookie, a length, a name-list, the flag or the reserved field.
  for (size_t n = 0; n < wire.size(); ++n) cases.emplace_back(wire.begin(), wire.begin() + n);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size());
    auto k = ParseKexInit(c);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message, "ssh: malformed key exchange init message");
  }
}

TEST(SshTransportLimits, VersionExchange) {
  const std::string hello = "SSH-2.0-Server\r\n";
  std::string manyLines;
  for (int i = 0; i < 1100; ++i) manyLines += "banner line\r\n";
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "ssh: connection closed before the server identification"},
      {"SSH-1.5-Old\r\n", "ssh: incompatible server protocol version"},
      {"SSH-2.0-" + std::string(300, 'x') + "\r\n", "ssh: server identification line too long"},
      {std::string(9000, 'a'), "ssh: server line too long before the identification"},
      {manyLines + hello, "ssh: too many lines before the server identification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    EXPECT_EQ(Handshake(Text(c.input)), c.error);
  }
  // A few lines before the identification are fine; the stream then ends.
  EXPECT_EQ(Handshake(Text("hello\r\nworld\n" + hello)), "EOF");
}

TEST(SshTransportLimits, PacketFields) {
  Bytes hello = Text("SSH-2.0-Server\r\n");
  Bytes kexinit(27, 0);
  kexinit[0] = kMsgKexInit;
  struct Case {
    Bytes packet;
    std::string error;
  } cases[] = {
      {Packet(0x7fffffff, 4, {}), "ssh: invalid packet length"},
      {Packet(256 * 1024 + 8, 4, {}), "ssh: invalid packet length"},
      {Packet(3, 4, {}), "ssh: invalid packet length"},
      {Packet(13, 4, Bytes(12, 0)), "ssh: invalid packet length"},  // 4 + 13 not a multiple of 8
      {Packet(12, 3, Bytes(11, 2)), "ssh: invalid padding length"},
      {Packet(12, 11, Bytes(11, 2)), "ssh: invalid padding length"},  // no room for a message type
      {Packet(12, 4, Bytes(11, 99)), "ssh: unexpected message 99 before key exchange"},
      {Concat(Packet(12, 4, Bytes(11, 1)), {}), "ssh: disconnect, reason 16843009: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Handshake(Concat(hello, c.packet)).substr(0, c.error.size()), c.error);
  }
}

TEST(SshTransportLimits, NoCommonKeyExchangeMethod) {
  Writer w;
  w.Byte(kMsgKexInit).Raw(Bytes(16, 0));
  w.NameList({"sntrup761x25519-sha512@openssh.com"}).NameList({"ssh-ed25519"});
  w.NameList({"aes128-ctr"})
      .NameList({"aes128-ctr"})
      .NameList({"hmac-sha2-256"})
      .NameList({"hmac-sha2-256"});
  w.NameList({"none"}).NameList({"none"}).NameList({}).NameList({}).Bool(false).U32(0);
  Bytes payload = w.bytes();
  size_t pad = 8 - (5 + payload.size()) % 8;
  if (pad < 4) pad += 8;
  payload.resize(payload.size() + pad);
  Bytes script = Concat(Text("SSH-2.0-Server\r\n"),
                        Packet(uint32_t(1 + payload.size()), uint8_t(pad), payload));
  std::string error = Handshake(script);
  EXPECT_EQ(
      error.rfind("ssh: no common algorithm for key exchange; client offered: [curve25519-sha256 ",
                  0),
      0u)
      << error;
  EXPECT_TRUE(error.ends_with(", server offered: [sntrup761x25519-sha512@openssh.com]")) << error;
}

}  // namespace
}  // namespace vkt::ssh

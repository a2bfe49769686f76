#include "internal/kex.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "base/openssl_ptr.h"
#include "internal/messages.h"

namespace vkt::ssh {
namespace {

// Failures of OpenSSL itself (memory, a provider that refuses), not of the server's values.
Error Failure(const char* what) { return OpenSSLError(std::string("ssh: key exchange: ") + what); }

Result<Bytes> Digest(const EVP_MD* md, ByteView data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
    return Failure("hash");
  return out;
}

Result<Bytes> Derive(EVP_PKEY* ours, EVP_PKEY* peer) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return MakeError("ssh: key exchange: invalid server public value");
  }
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
    return MakeError("ssh: key exchange: invalid server public value");
  }
  secret.resize(len);
  return secret;
}

class X25519Kex : public KexMethod {
 public:
  Status Init() {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
      return Failure("key generation");
    key_.reset(key);
    size_t len = 32;
    pub_.resize(32);
    if (EVP_PKEY_get_raw_public_key(key, pub_.data(), &len) != 1) return Failure("public value");
    return {};
  }
  const Bytes& ClientPublic() const override { return pub_; }
  Result<Bytes> SharedSecret(ByteView server) override {
    if (server.size() != 32) return MakeError("ssh: key exchange: bad X25519 public key length");
    PKeyPtr peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server.data(), server.size()));
    if (!peer) return MakeError("ssh: key exchange: invalid server public value");
    // OpenSSL refuses an all-zero result (a low-order point), as RFC 8731 asks.
    return Derive(key_.get(), peer.get());
  }
  const EVP_MD* Hash() const override { return EVP_sha256(); }
  bool PublicIsMpint() const override { return false; }

 private:
  PKeyPtr key_;
  Bytes pub_;
};

class EcdhKex : public KexMethod {
 public:
  Status Init(const char* group, const EVP_MD* md) {
    group_ = group;
    md_ = md;
    EVP_PKEY* key = EVP_EC_gen(group);
    if (!key) return Failure("key generation");
    key_.reset(key);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len);
    pub_.resize(len);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub_.data(), len,
                                        &len) != 1) {
      return Failure("public value");
    }
    return {};
  }
  const Bytes& ClientPublic() const override { return pub_; }
  Result<Bytes> SharedSecret(ByteView server) override {
    // Importing checks that the point is on the curve.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group_), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<uint8_t*>(server.data()), server.size()),
        OSSL_PARAM_construct_end()};
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* peer = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &peer, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      return MakeError("ssh: key exchange: invalid server public value");
    }
    PKeyPtr owned(peer);
    return Derive(key_.get(), peer);
  }
  const EVP_MD* Hash() const override { return md_; }
  bool PublicIsMpint() const override { return false; }

 private:
  const char* group_ = nullptr;
  const EVP_MD* md_ = nullptr;
  PKeyPtr key_;
  Bytes pub_;
};

// Finite-field DH with the RFC 3526 groups, which OpenSSL knows by name.
class DhKex : public KexMethod {
 public:
  Status Init(const char* group, const EVP_MD* md) {
    group_ = group;
    md_ = md;
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1) {
      return Failure("key generation");
    }
    key_.reset(key);
    BIGNUM* pub = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1)
      return Failure("public value");
    BignumPtr owned(pub);
    pub_.resize(BN_num_bytes(pub));
    BN_bn2bin(pub, pub_.data());
    return {};
  }
  const Bytes& ClientPublic() const override { return pub_; }
  Result<Bytes> SharedSecret(ByteView server) override {
    // f must lie in [2, p-2] (RFC 4253 section 8); OpenSSL's derive checks that range.
    if (server.empty() || server.size() > 1024)
      return MakeError("ssh: key exchange: invalid server public value");
    BignumPtr f(BN_bin2bn(server.data(), static_cast<int>(server.size()), nullptr));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!f || !bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, f.get()) != 1) {
      return MakeError("ssh: key exchange: invalid server public value");
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* peer = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &peer, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
      return MakeError("ssh: key exchange: invalid server public value");
    }
    PKeyPtr owned(peer);
    PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
      return MakeError("ssh: key exchange: invalid server public value");
    }
    return Derive(key_.get(), peer);
  }
  const EVP_MD* Hash() const override { return md_; }
  bool PublicIsMpint() const override { return true; }

 private:
  const char* group_ = nullptr;
  const EVP_MD* md_ = nullptr;
  PKeyPtr key_;
  Bytes pub_;
};

// A method of type M with its ephemeral key made by Init, or Init's error.
template <class M, class... Args>
Result<std::unique_ptr<KexMethod>> Build(Args... args) {
  auto m = std::make_unique<M>();
  if (auto st = m->Init(args...); !st) return st.error();
  return std::unique_ptr<KexMethod>(std::move(m));
}

// The ten name-lists in wire order.
template <class Init>
auto NameLists(Init& k) {
  return std::array{&k.kex_algorithms,
                    &k.server_host_key_algorithms,
                    &k.encryption_algorithms_client_to_server,
                    &k.encryption_algorithms_server_to_client,
                    &k.mac_algorithms_client_to_server,
                    &k.mac_algorithms_server_to_client,
                    &k.compression_algorithms_client_to_server,
                    &k.compression_algorithms_server_to_client,
                    &k.languages_client_to_server,
                    &k.languages_server_to_client};
}

}  // namespace

Result<KexInit> ParseKexInit(ByteView payload) {
  const Error malformed = MakeError("ssh: malformed key exchange init message");
  Reader r(payload);
  KexInit k;
  if (r.Byte() != kMsgKexInit) return malformed;
  auto cookie = r.Raw(k.cookie.size());
  if (!cookie) return malformed;
  std::copy(cookie->begin(), cookie->end(), k.cookie.begin());
  for (auto* list : NameLists(k)) {
    auto v = r.NameList();
    if (!v) return malformed;
    *list = std::move(*v);
  }
  auto follows = r.Bool();
  auto reserved = r.U32();
  if (!follows || !reserved) return malformed;
  k.first_kex_packet_follows = *follows;
  return k;
}

Bytes MarshalKexInit(const KexInit& init) {
  Writer w;
  w.Byte(kMsgKexInit).Raw(init.cookie);
  for (const auto* list : NameLists(init)) w.NameList(*list);
  w.Bool(init.first_kex_packet_follows).U32(0);
  return std::move(w).take();
}

Result<std::unique_ptr<KexMethod>> MakeKexMethod(const std::string& name) {
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org")
    return Build<X25519Kex>();
  if (name == "ecdh-sha2-nistp256") return Build<EcdhKex>("P-256", EVP_sha256());
  if (name == "ecdh-sha2-nistp384") return Build<EcdhKex>("P-384", EVP_sha384());
  if (name == "ecdh-sha2-nistp521") return Build<EcdhKex>("P-521", EVP_sha512());
  if (name == "diffie-hellman-group14-sha256") return Build<DhKex>("modp_2048", EVP_sha256());
  if (name == "diffie-hellman-group16-sha512") return Build<DhKex>("modp_4096", EVP_sha512());
  return MakeError("ssh: unsupported key exchange method " + name);
}

const std::vector<std::string>& DefaultKexAlgorithms() {
  static const std::vector<std::string> names = {"curve25519-sha256",
                                                 "curve25519-sha256@libssh.org",
                                                 "ecdh-sha2-nistp256",
                                                 "ecdh-sha2-nistp384",
                                                 "ecdh-sha2-nistp521",
                                                 "diffie-hellman-group16-sha512",
                                                 "diffie-hellman-group14-sha256"};
  return names;
}

// Certificates first, so that a server with a host certificate presents it.
const std::vector<std::string>& DefaultHostKeyAlgorithms() {
  static const std::vector<std::string> names = {"ssh-ed25519-cert-v01@openssh.com",
                                                 "ecdsa-sha2-nistp256-cert-v01@openssh.com",
                                                 "ecdsa-sha2-nistp384-cert-v01@openssh.com",
                                                 "ecdsa-sha2-nistp521-cert-v01@openssh.com",
                                                 "rsa-sha2-512-cert-v01@openssh.com",
                                                 "rsa-sha2-256-cert-v01@openssh.com",
                                                 "ssh-ed25519",
                                                 "ecdsa-sha2-nistp256",
                                                 "ecdsa-sha2-nistp384",
                                                 "ecdsa-sha2-nistp521",
                                                 "rsa-sha2-512",
                                                 "rsa-sha2-256"};
  return names;
}

Result<Bytes> ExchangeHash(const EVP_MD* md, const ExchangeHashInput& in) {
  Writer w;
  w.String(in.clientVersion).String(in.serverVersion);
  w.String(in.clientKexInit).String(in.serverKexInit).String(in.hostKey);
  if (in.publicIsMpint) {
    w.MpintFromMagnitude(in.clientPublic).MpintFromMagnitude(in.serverPublic);
  } else {
    w.String(in.clientPublic).String(in.serverPublic);
  }
  w.MpintFromMagnitude(in.sharedSecret);
  auto h = Digest(md, w.bytes());
  OPENSSL_cleanse(const_cast<uint8_t*>(w.bytes().data()), w.size());
  return h;
}

Result<Bytes> DeriveKey(const EVP_MD* md, ByteView sharedSecret, ByteView exchangeHash, char letter,
                        ByteView sessionId, size_t size) {
  Writer k;
  k.MpintFromMagnitude(sharedSecret);
  Writer first;
  first.Raw(k.bytes()).Raw(exchangeHash).Byte(static_cast<uint8_t>(letter)).Raw(sessionId);
  auto out = Digest(md, first.bytes());
  while (out && out->size() < size) {
    Writer more;
    more.Raw(k.bytes()).Raw(exchangeHash).Raw(*out);
    auto next = Digest(md, more.bytes());
    OPENSSL_cleanse(const_cast<uint8_t*>(more.bytes().data()), more.size());
    if (!next) {
      OPENSSL_cleanse(out->data(), out->size());
      out = next.error();
      break;
    }
    out->insert(out->end(), next->begin(), next->end());
    OPENSSL_cleanse(next->data(), next->size());
  }
  OPENSSL_cleanse(const_cast<uint8_t*>(k.bytes().data()), k.size());
  OPENSSL_cleanse(const_cast<uint8_t*>(first.bytes().data()), first.size());
  if (out) out->resize(size);
  return out;
}

}  // namespace vkt::ssh

/*
 * Turns SSH key blobs into OpenSSL public keys that verify signatures, and wraps OpenSSL private
 * keys as signers. Parsing reads the type name, hands the remaining fields to the parser for that
 * type, and re-encodes them so that each key carries its own wire form. Signing and verifying
 * share the digest helpers and convert between SSH's signature layout and the one OpenSSL expects.
 * A signer derives its public half by encoding it and running it through the same parser, then
 * must pass a trial signature before it is handed out.
 */
#include "keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>

#include "certificate.h"

namespace vkt::ssh {
namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";
// Names both the RSA key type and the signature algorithm with SHA-1. The two rsa-sha2 names below
// are signature algorithms only: a key used with them still has ssh-rsa in its blob.
constexpr std::string_view kRsa = "ssh-rsa";
constexpr std::string_view kRsaSha256 = "rsa-sha2-256";
constexpr std::string_view kRsaSha512 = "rsa-sha2-512";
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SigSize = 64;
// Smaller RSA keys are refused as weak; larger ones only cost time to check.
constexpr int kRsaMinBits = 1024;
constexpr int kRsaMaxBits = 16384;

// Ties the SSH names of a curve to OpenSSL's names for it, and to the digest that ECDSA uses with
// it.
struct Curve {
  std::string_view keyType;
  std::string_view id;  // the curve identifier inside the key blob
  const char* group;    // OpenSSL's group name
  int nid;
  const EVP_MD* (*md)();
  // Bytes in one coordinate, rounded up: 521 bits need 66 bytes. It fixes the length of a public
  // point and bounds r and s in a signature.
  size_t fieldBytes;
};

const std::array<Curve, 3> kCurves = {{
    {"ecdsa-sha2-nistp256", "nistp256", "P-256", NID_X9_62_prime256v1, EVP_sha256, 32},
    {"ecdsa-sha2-nistp384", "nistp384", "P-384", NID_secp384r1, EVP_sha384, 48},
    {"ecdsa-sha2-nistp521", "nistp521", "P-521", NID_secp521r1, EVP_sha512, 66},
}};

const Curve* CurveByType(std::string_view type) {
  for (const Curve& c : kCurves)
    if (c.keyType == type) return &c;
  return nullptr;
}

// Used for keys that come from OpenSSL, which may call a curve prime256v1 where the table says
// P-256. Comparing numeric identifiers avoids depending on the spelling.
const Curve* CurveByNid(int nid) {
  for (const Curve& c : kCurves)
    if (c.nid == nid) return &c;
  return nullptr;
}

// The one answer for a wrong algorithm, a wrong length, a failed check or an OpenSSL failure. Only
// a blob that cannot be split gets a different error.
Error BadSignature() { return MakeError("ssh: signature did not verify"); }

// Splits a signature blob into its algorithm name and the signature proper.
Result<std::pair<std::string, ByteView>> SplitSignature(ByteView signature) {
  Reader r(signature);
  auto algorithm = r.Text();
  auto blob = r.String();
  // Bytes left after the two strings make the blob malformed. The second half of the result is a
  // view and owns nothing, so the bytes behind `signature` must outlive it.
  if (!algorithm || !blob || !r.empty()) return MakeError("ssh: malformed signature");
  return std::make_pair(std::move(*algorithm), *blob);
}

// A null `md` is meant for Ed25519, which does its own hashing. OpenSSL reports a mismatch as 0
// and other failures as other values, so anything but 1 counts as a bad signature. RSA keys get
// OpenSSL's default PKCS#1 v1.5 padding, the one SSH uses.
Status DigestVerify(EVP_PKEY* key, const EVP_MD* md, ByteView data, ByteView sig) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) != 1)
    return BadSignature();
  return {};
}

// Signs in two calls: the first, without a buffer, only asks for the largest size, and the second
// writes the signature and sets the true length.
Result<Bytes> DigestSign(EVP_PKEY* key, const EVP_MD* md, ByteView data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
    return MakeError("ssh: cannot sign");
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1)
    return MakeError("ssh: cannot sign");
  // A DER-encoded ECDSA signature varies in length and can be shorter than the size asked for, so
  // the unused tail has to go.
  sig.resize(len);
  return sig;
}

// Builds the layout that SplitSignature takes apart: the algorithm name, then the signature, each
// as an SSH string.
Bytes SignatureBlob(std::string_view algorithm, ByteView sig) {
  Writer w;
  w.String(algorithm).String(sig);
  return std::move(w).take();
}

// Gives the shortest unsigned big-endian form, without leading zeros; the number zero gives an
// empty result.
Bytes BignumBytes(const BIGNUM* bn) {
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  return out;
}

// Null for any other name, which RsaPublicKey::Verify reports as a bad signature. The ssh-rsa case
// serves verification only, since KeySigner::Sign admits just the names its Algorithms lists.
const EVP_MD* RsaDigest(std::string_view algorithm) {
  if (algorithm == kRsaSha512) return EVP_sha512();
  if (algorithm == kRsaSha256) return EVP_sha256();
  if (algorithm == kRsa) return EVP_sha1();
  return nullptr;
}

// A public key held by OpenSSL together with its canonical wire encoding.
class EvpPublicKey : public PublicKey {
 public:
  EvpPublicKey(std::string type, PKeyPtr key, Bytes blob)
      : type_(std::move(type)), key_(std::move(key)), blob_(std::move(blob)) {}
  std::string Type() const override { return type_; }
  Bytes Marshal() const override { return blob_; }

 protected:
  EVP_PKEY* pkey() const { return key_.get(); }

 private:
  std::string type_;
  PKeyPtr key_;
  // Written anew by the parsers from the fields they read, not copied from the input. KeysEqual
  // and FingerprintSHA256 rely on this form.
  Bytes blob_;
};

class Ed25519PublicKey final : public EvpPublicKey {
 public:
  using EvpPublicKey::EvpPublicKey;
  Status Verify(ByteView data, ByteView signature) const override {
    auto sig = SplitSignature(signature);
    if (!sig) return sig.error();
    // The name inside the signature must match the key's type, and the length is checked before
    // OpenSSL sees the bytes.
    if (sig->first != kEd25519 || sig->second.size() != kEd25519SigSize) return BadSignature();
    return DigestVerify(pkey(), nullptr, data, sig->second);
  }
};

class EcdsaPublicKey final : public EvpPublicKey {
 public:
  EcdsaPublicKey(std::string type, PKeyPtr key, Bytes blob, const Curve& curve)
      : EvpPublicKey(std::move(type), std::move(key), std::move(blob)), curve_(curve) {}

  // SSH carries an ECDSA signature as two mpints, r and s, whereas OpenSSL verifies a DER
  // structure. The numbers are therefore read, bounded by the curve's field size and encoded again
  // as DER before the check.
  Status Verify(ByteView data, ByteView signature) const override {
    auto sig = SplitSignature(signature);
    if (!sig) return sig.error();
    if (sig->first != curve_.keyType) return BadSignature();
    Reader r(sig->second);
    auto rBytes = r.Mpint();
    auto sBytes = r.Mpint();
    if (!rBytes || !sBytes || !r.empty() || rBytes->size() > curve_.fieldBytes ||
        sBytes->size() > curve_.fieldBytes)
      return BadSignature();
    EcdsaSigPtr ecdsa(ECDSA_SIG_new());
    BIGNUM* rn = BN_bin2bn(rBytes->data(), static_cast<int>(rBytes->size()), nullptr);
    BIGNUM* sn = BN_bin2bn(sBytes->data(), static_cast<int>(sBytes->size()), nullptr);
    // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds. On every path into
    // this branch they are still ours to free, and BN_free accepts null.
    if (!ecdsa || !rn || !sn || ECDSA_SIG_set0(ecdsa.get(), rn, sn) != 1) {
      BN_free(rn);
      BN_free(sn);
      return BadSignature();
    }
    // With a null pointer passed in, i2d_ECDSA_SIG allocates the buffer itself. It is copied and
    // then released with OPENSSL_free.
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(ecdsa.get(), &der);
    if (derLen <= 0) return BadSignature();
    Bytes derSig(der, der + derLen);
    OPENSSL_free(der);
    return DigestVerify(pkey(), curve_.md(), data, derSig);
  }

 private:
  // Refers to an entry of kCurves, which lives as long as the program, so the key may outlive the
  // parser that made it.
  const Curve& curve_;
};

class RsaPublicKey final : public EvpPublicKey {
 public:
  using EvpPublicKey::EvpPublicKey;
  Status Verify(ByteView data, ByteView signature) const override {
    auto sig = SplitSignature(signature);
    if (!sig) return sig.error();
    // The digest follows the name in the signature, not the key, because one RSA key can sign with
    // several digests.
    const EVP_MD* md = RsaDigest(sig->first);
    if (!md) return BadSignature();
    // Some signers drop leading zero bytes; OpenSSL wants the full modulus length.
    size_t size = static_cast<size_t>(EVP_PKEY_get_size(pkey()));
    if (sig->second.size() > size) return BadSignature();
    // A 2048-bit key has a size of 256, so a signature of 255 bytes gets one zero byte in front.
    Bytes padded(size - sig->second.size(), 0);
    padded.insert(padded.end(), sig->second.begin(), sig->second.end());
    return DigestVerify(pkey(), md, data, padded);
  }
};

// Builds a public key from the collected parameters, or returns null on any failure. The caller
// keeps ownership of `bld`.
PKeyPtr FromData(const char* keyType, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return PKeyPtr(raw);
}

// On the wire the exponent comes before the modulus. The type name has already been read, and
// bytes after the modulus are left for the caller to judge.
Result<std::unique_ptr<PublicKey>> ParseRsa(Reader& r) {
  auto e = r.Mpint();
  auto n = r.Mpint();
  if (!e || !n) return MakeError("ssh: short read in ssh-rsa key");
  BignumPtr eBn(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
  BignumPtr nBn(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
  if (!eBn || !nBn) return MakeError("ssh: invalid ssh-rsa key");
  int bits = BN_num_bits(nBn.get());
  if (bits < kRsaMinBits || bits > kRsaMaxBits)
    return MakeError("ssh: unsupported RSA key size " + std::to_string(bits));
  // An even or tiny exponent is never valid and makes OpenSSL misbehave.
  if (!BN_is_odd(eBn.get()) || BN_num_bits(eBn.get()) < 2 || BN_num_bits(eBn.get()) > 64)
    return MakeError("ssh: invalid RSA public exponent");
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, nBn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, eBn.get()))
    return MakeError("ssh: invalid ssh-rsa key");
  PKeyPtr key = FromData("RSA", bld.get());
  if (!key) return MakeError("ssh: invalid ssh-rsa key");
  Writer w;
  // Encoding the numbers again, instead of keeping the received bytes, gives the key its canonical
  // blob.
  w.String(kRsa).MpintFromMagnitude(*e).MpintFromMagnitude(*n);
  return std::unique_ptr<PublicKey>(
      std::make_unique<RsaPublicKey>(std::string(kRsa), std::move(key), std::move(w).take()));
}

Result<std::unique_ptr<PublicKey>> ParseEcdsa(const Curve& curve, Reader& r) {
  auto id = r.String();
  auto point = r.String();
  if (!id || !point) return MakeError("ssh: short read in " + std::string(curve.keyType) + " key");
  // The curve is named twice in a blob, in the key type and in this field, and the two must agree.
  if (AsText(*id) != curve.id) return MakeError("ssh: curve does not match key type");
  // Only the uncompressed form (0x04, X, Y) is used on the wire.
  if (point->size() != 1 + 2 * curve.fieldBytes || (*point)[0] != 0x04)
    return MakeError("ssh: invalid ECDSA public point");
  // The length is now known to be exact, for example 65 bytes for P-256: the format byte and two
  // coordinates of 32.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(),
                                        point->size()))
    return MakeError("ssh: invalid ECDSA key");
  PKeyPtr key = FromData("EC", bld.get());
  if (!key) return MakeError("ssh: invalid ECDSA public point");
  // Has OpenSSL check the point itself, so that one which does not lie on the curve is refused
  // here and not left to a later verification.
  PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1)
    return MakeError("ssh: invalid ECDSA public point");
  Writer w;
  w.String(curve.keyType).String(curve.id).String(*point);
  return std::unique_ptr<PublicKey>(std::make_unique<EcdsaPublicKey>(
      std::string(curve.keyType), std::move(key), std::move(w).take(), curve));
}

Result<std::unique_ptr<PublicKey>> ParseEd25519(Reader& r) {
  auto pk = r.String();
  // The length is checked first, as an Ed25519 public key is exactly 32 raw bytes.
  if (!pk || pk->size() != kEd25519KeySize) return MakeError("ssh: invalid ssh-ed25519 key");
  PKeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk->data(), pk->size()));
  if (!key) return MakeError("ssh: invalid ssh-ed25519 key");
  Writer w;
  w.String(kEd25519).String(*pk);
  return std::unique_ptr<PublicKey>(std::make_unique<Ed25519PublicKey>(
      std::string(kEd25519), std::move(key), std::move(w).take()));
}

// The public half of a private key, as a parsed wire blob.
Result<std::unique_ptr<PublicKey>> PublicOf(EVP_PKEY* key) {
  // The public half is written as a wire blob and parsed again at the end. It thus passes the same
  // checks as a received key, including the upper limit on RSA sizes, and gets the same canonical
  // form.
  Writer w;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: {
      std::array<uint8_t, kEd25519KeySize> pk{};
      size_t len = pk.size();
      if (EVP_PKEY_get_raw_public_key(key, pk.data(), &len) != 1 || len != pk.size())
        return MakeError("ssh: invalid Ed25519 private key");
      w.String(kEd25519).String(ByteView(pk));
      break;
    }
    case EVP_PKEY_RSA: {
      BIGNUM* n = nullptr;
      BIGNUM* e = nullptr;
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
      // OpenSSL allocates these numbers and leaves them to the caller. Taking ownership before the
      // null check frees the one that was read when the other was not.
      BignumPtr nBn(n), eBn(e);
      if (!n || !e) return MakeError("ssh: invalid RSA private key");
      w.String(kRsa).MpintFromMagnitude(BignumBytes(e)).MpintFromMagnitude(BignumBytes(n));
      break;
    }
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t groupLen = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &groupLen) != 1)
        return MakeError("ssh: invalid ECDSA private key");
      const Curve* curve = CurveByNid(OBJ_txt2nid(group));
      if (!curve) return MakeError(std::string("ssh: unsupported elliptic curve ") + group);
      // The public point in uncompressed form, whatever form the key was stored with.
      if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                         OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1)
        return MakeError("ssh: invalid ECDSA private key");
      // Sized for the uncompressed form, and the length check below insists that OpenSSL filled it
      // exactly.
      Bytes point(1 + 2 * curve->fieldBytes);
      size_t len = 0;
      if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                          &len) != 1 ||
          len != point.size())
        return MakeError("ssh: invalid ECDSA private key");
      w.String(curve->keyType).String(curve->id).String(point);
      break;
    }
    default: return MakeError("ssh: unsupported private key type");
  }
  return ParsePublicKey(w.bytes());
}

// Holds the private key with its parsed public half. NewSignerFromKey makes sure that the two
// belong together before it gives the signer out.
class KeySigner final : public Signer {
 public:
  KeySigner(PKeyPtr key, std::unique_ptr<PublicKey> pub)
      : key_(std::move(key)), public_(std::move(pub)) {}

  const PublicKey& Public() const override { return *public_; }

  // The order matters: callers take the first suitable name, so RSA prefers SHA-512. Other key
  // types have one algorithm, named like the type.
  std::vector<std::string> Algorithms() const override {
    if (public_->Type() == kRsa) return {std::string(kRsaSha512), std::string(kRsaSha256)};
    return {public_->Type()};
  }

  Result<Bytes> Sign(ByteView data, const std::string& algorithm) const override {
    auto algorithms = Algorithms();
    // Refusing names outside the list guarantees that RsaDigest below returns a digest for RSA
    // keys.
    if (std::find(algorithms.begin(), algorithms.end(), algorithm) == algorithms.end())
      return MakeError("ssh: unsupported signature algorithm " + algorithm + " for key type " +
                       public_->Type());
    std::string type = public_->Type();
    if (type == kEd25519) {
      auto sig = DigestSign(key_.get(), nullptr, data);
      if (!sig) return sig.error();
      return SignatureBlob(algorithm, *sig);
    }
    if (const Curve* curve = CurveByType(type)) return SignEcdsa(*curve, data);
    auto sig = DigestSign(key_.get(), RsaDigest(algorithm), data);
    if (!sig) return sig.error();
    return SignatureBlob(algorithm, *sig);
  }

 private:
  // The reverse of the conversion in EcdsaPublicKey::Verify: OpenSSL signs in DER, from which r
  // and s are taken and written as two mpints.
  Result<Bytes> SignEcdsa(const Curve& curve, ByteView data) const {
    auto der = DigestSign(key_.get(), curve.md(), data);
    if (!der) return der.error();
    // d2i_ECDSA_SIG advances the pointer it is given, so it works on a copy.
    const unsigned char* p = der->data();
    EcdsaSigPtr ecdsa(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
    if (!ecdsa) return MakeError("ssh: cannot sign");
    Writer inner;
    // The get0 calls lend r and s without handing them over; they stay owned by `ecdsa`.
    inner.MpintFromMagnitude(BignumBytes(ECDSA_SIG_get0_r(ecdsa.get())))
        .MpintFromMagnitude(BignumBytes(ECDSA_SIG_get0_s(ecdsa.get())));
    return SignatureBlob(curve.keyType, inner.bytes());
  }

  PKeyPtr key_;
  std::unique_ptr<PublicKey> public_;
};

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Expects a reader placed just after the type name and does not check that it ends up empty.
// Certificate type names are unknown here.
Result<std::unique_ptr<PublicKey>> ParsePublicKeyFields(const std::string& type, Reader& r) {
  if (type == kEd25519) return ParseEd25519(r);
  if (type == kRsa) return ParseRsa(r);
  if (const Curve* curve = CurveByType(type)) return ParseEcdsa(*curve, r);
  return MakeError("ssh: unknown key algorithm: " + type);
}

Result<std::unique_ptr<PublicKey>> ParsePublicKey(ByteView blob) {
  Reader r(blob);
  auto type = r.Text();
  if (!type) return MakeError("ssh: short read");
  if (EndsWith(*type, kCertSuffix)) {
    // The certificate parser gets the whole blob, type name included, and not the reader that has
    // already moved past it.
    auto cert = ParseCertificate(blob);
    if (!cert) return cert.error();
    return std::unique_ptr<PublicKey>(std::move(*cert));
  }
  auto key = ParsePublicKeyFields(*type, r);
  if (!key) return key.error();
  // A blob must hold one key and nothing more, which the field parsers leave to this check.
  if (!r.empty()) return MakeError("ssh: trailing junk in public key");
  return key;
}

// Null for a type that is not in the curve table. The name returned is a string literal, so nobody
// frees it.
const char* EcdsaGroupName(std::string_view keyType) {
  const Curve* curve = CurveByType(keyType);
  return curve ? curve->group : nullptr;
}

// The blobs begin with the type name, so keys of different types never compare equal. Blobs of the
// same length are compared in constant time.
bool KeysEqual(const PublicKey& a, const PublicKey& b) {
  Bytes x = a.Marshal();
  Bytes y = b.Marshal();
  if (x.size() != y.size()) return false;
  return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

std::string FingerprintSHA256(const PublicKey& key) {
  Bytes blob = key.Marshal();
  // The 32 digest bytes become 44 base64 characters, which fit in the 48-byte buffer with the
  // terminating zero. The last of them is padding and is dropped below, leaving 43 after the
  // prefix.
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[48] = {};
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  std::string text(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

// Maps a signature algorithm to the type found in the key blob: rsa-sha2-512 gives ssh-rsa, and
// its certificate form gives the ssh-rsa certificate type. Other names, known or not, come back
// unchanged.
std::string KeyTypeForAlgorithm(const std::string& algorithm) {
  if (algorithm == kRsaSha256 || algorithm == kRsaSha512) return std::string(kRsa);
  for (std::string_view rsa : {kRsaSha256, kRsaSha512})
    if (algorithm == std::string(rsa) + std::string(kCertSuffix))
      return std::string(kRsa) + std::string(kCertSuffix);
  return algorithm;
}

// Cuts off the certificate suffix, because a certificate's key signs under the plain name. A name
// without the suffix is returned as it is.
std::string SignatureAlgorithmFor(const std::string& algorithm) {
  if (EndsWith(algorithm, kCertSuffix))
    return algorithm.substr(0, algorithm.size() - kCertSuffix.size());
  return algorithm;
}

// Takes ownership of the key, also when it fails. Type and minimum RSA size are checked before the
// public half is derived.
Result<std::unique_ptr<Signer>> NewSignerFromKey(PKeyPtr key) {
  if (!key) return MakeError("ssh: no private key");
  int id = EVP_PKEY_get_base_id(key.get());
  if (id == EVP_PKEY_RSA && EVP_PKEY_get_bits(key.get()) < kRsaMinBits)
    return MakeError("ssh: RSA key too small");
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519)
    return MakeError("ssh: unsupported private key type");
  auto pub = PublicOf(key.get());
  if (!pub) return pub.error();
  auto signer = std::make_unique<KeySigner>(std::move(key), std::move(*pub));
  // Key files can hold parts that do not belong together (a damaged RSA exponent, an EC point
  // that is not the scalar's); such a key would sign wrongly, so it is refused here.
  static constexpr std::string_view kProbe = "vkt private key self-test";
  // One algorithm is enough for the test, since all of a signer's algorithms use the same key; for
  // RSA it is rsa-sha2-512.
  std::string algorithm = signer->Algorithms().front();
  // The private half signs and the separately parsed public half verifies, so a mismatch shows up
  // as a failed check.
  auto probe = signer->Sign(View(kProbe), algorithm);
  if (!probe || !signer->Public().Verify(View(kProbe), *probe))
    return MakeError("ssh: private key parts do not match");
  return std::unique_ptr<Signer>(std::move(signer));
}

}  // namespace vkt::ssh

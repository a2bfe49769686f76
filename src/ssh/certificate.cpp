/*
 * Converts OpenSSH certificates between their wire blob and a Certificate object, and signs with
 * keys that carry one. ParseCertificate checks the structure of a blob but not the CA signature;
 * VerifySignature does that, over bytes that BytesForSigning rebuilds from the fields. SignWith
 * and Marshal use the same bytes, so a field changed after signing makes the signature fail.
 * NewCertSigner pairs a certificate with the signer of its key, and the CertSigner it returns maps
 * between certificate and plain algorithm names.
 */
#include "certificate.h"

#include <algorithm>

namespace vkt::ssh {
namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// The strict comparison refuses a name that is nothing but the suffix, so the key type that
// ParseCertificate cuts from it is never empty.
bool IsCertType(std::string_view type) {
  return type.size() > kCertSuffix.size() &&
         type.substr(type.size() - kCertSuffix.size()) == kCertSuffix;
}

Error Short() { return MakeError("ssh: short read in certificate"); }

std::optional<std::vector<std::string>> ParsePrincipals(ByteView data) {
  Reader r(data);
  std::vector<std::string> out;
  while (!r.empty()) {
    auto p = r.Text();
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
  }
  return out;
}

// Names compare by byte value, so permit-X11-forwarding must come before permit-agent-forwarding:
// capital X sorts ahead of small a. An empty field gives an empty list.
Result<std::vector<CertOption>> ParseOptions(ByteView data) {
  Reader r(data);
  std::vector<CertOption> out;
  while (!r.empty()) {
    auto name = r.Text();
    auto value = r.Text();
    if (!name || !value) return Short();
    // Names come in strictly increasing order, so each appears once.
    if (!out.empty() && *name <= out.back().name)
      return MakeError("ssh: certificate options are not in lexical order");
    out.push_back({std::move(*name), std::move(*value)});
  }
  return out;
}

// Writes the options in vector order without sorting. Put them in increasing name order before
// SignWith, or ParseOptions will refuse the resulting blob.
Bytes MarshalOptions(const std::vector<CertOption>& options) {
  Writer w;
  for (const CertOption& o : options) w.String(o.name).String(o.data);
  return std::move(w).take();
}

// A plain key blob: certificates may not act as CA keys.
Result<std::shared_ptr<const PublicKey>> ParseCaKey(ByteView blob) {
  Reader r(blob);
  auto type = r.Text();
  if (!type) return Short();
  if (IsCertType(*type)) return MakeError("ssh: signature key is a certificate");
  auto key = ParsePublicKeyFields(*type, r);
  if (!key) return key.error();
  // The signed bytes are rebuilt from the parsed key, so leftover bytes would be lost there and
  // the CA signature would no longer match.
  if (!r.empty()) return MakeError("ssh: trailing junk in signature key");
  return std::shared_ptr<const PublicKey>(std::move(*key));
}

// Fields after the type name of the certified key's blob.
ByteView KeyFields(const Bytes& blob) {
  Reader r(blob);
  // Read just to move past it: a certificate has its own type name, followed by the nonce, ahead
  // of these fields.
  r.String();
  return r.rest();
}

class CertSigner final : public Signer {
 public:
  CertSigner(std::shared_ptr<const Certificate> cert, std::unique_ptr<Signer> signer)
      : cert_(std::move(cert)), signer_(std::move(signer)) {}

  const PublicKey& Public() const override { return *cert_; }

  std::vector<std::string> Algorithms() const override {
    std::vector<std::string> out;
    for (const std::string& a : signer_->Algorithms()) out.push_back(a + std::string(kCertSuffix));
    return out;
  }

  Result<Bytes> Sign(ByteView data, const std::string& algorithm) const override {
    auto algorithms = Algorithms();
    if (std::find(algorithms.begin(), algorithms.end(), algorithm) == algorithms.end())
      return MakeError("ssh: unsupported signature algorithm " + algorithm +
                       " for certificate type " + cert_->Type());
    return signer_->Sign(data, SignatureAlgorithmFor(algorithm));
  }

 private:
  std::shared_ptr<const Certificate> cert_;
  std::unique_ptr<Signer> signer_;
};

}  // namespace

std::string Certificate::Type() const { return key->Type() + std::string(kCertSuffix); }

Bytes Certificate::BytesForSigning() const {
  Writer principals;
  for (const std::string& p : validPrincipals) principals.String(p);
  Writer w;
  // The order of these writes must match the reads in ParseCertificate. Without a CA key an empty
  // string takes its place.
  w.String(Type())
      .String(nonce)
      .Raw(KeyFields(key->Marshal()))
      .U64(serial)
      .U32(certType)
      .String(keyId)
      .String(principals.bytes())
      .U64(validAfter)
      .U64(validBefore)
      .String(MarshalOptions(criticalOptions))
      .String(MarshalOptions(extensions))
      .String(reserved)
      .String(signatureKey ? signatureKey->Marshal() : Bytes{});
  return std::move(w).take();
}

Bytes Certificate::Marshal() const {
  Writer w;
  w.Raw(BytesForSigning()).String(signature);
  return std::move(w).take();
}

Status Certificate::Verify(ByteView data, ByteView sig) const { return key->Verify(data, sig); }

Status Certificate::VerifySignature() const {
  if (!signatureKey) return MakeError("ssh: certificate has no signature key");
  // Success shows that the embedded key made the signature, not that this key may act as a CA;
  // callers must decide that separately.
  return signatureKey->Verify(BytesForSigning(), signature);
}

Status Certificate::SignWith(const Signer& ca, const std::string& algorithm) {
  auto caKey = ParseCaKey(ca.Public().Marshal());
  if (!caKey) return caKey.error();
  // Set before signing because the signed bytes include the CA key. If ca.Sign then fails, the new
  // key stays beside the old signature, so the certificate must be signed again before use.
  signatureKey = std::move(*caKey);
  auto sig = ca.Sign(BytesForSigning(), algorithm);
  if (!sig) return sig.error();
  signature = std::move(*sig);
  return {};
}

Result<std::unique_ptr<Certificate>> ParseCertificate(ByteView blob) {
  Reader r(blob);
  auto type = r.Text();
  if (!type) return Short();
  if (!IsCertType(*type)) return MakeError("ssh: not a certificate type: " + *type);
  std::string keyType = type->substr(0, type->size() - kCertSuffix.size());

  auto cert = std::make_unique<Certificate>();
  auto nonce = r.String();
  if (!nonce) return Short();
  cert->nonce.assign(nonce->begin(), nonce->end());
  // The blob has no plain type name of its own for the key, so the parser gets the one cut from
  // the certificate type.
  auto key = ParsePublicKeyFields(keyType, r);
  if (!key) return key.error();
  cert->key = std::move(*key);

  auto serial = r.U64();
  auto certType = r.U32();
  auto keyId = r.Text();
  auto principals = r.String();
  auto validAfter = r.U64();
  auto validBefore = r.U64();
  auto critical = r.String();
  auto extensions = r.String();
  auto reserved = r.String();
  auto signatureKey = r.String();
  auto signature = r.String();
  if (!signature) return Short();  // every read before it failed too if any did
  if (!r.empty()) return MakeError("ssh: trailing junk in certificate");

  cert->serial = *serial;
  cert->certType = *certType;
  cert->keyId = std::move(*keyId);
  auto names = ParsePrincipals(*principals);
  if (!names) return Short();
  cert->validPrincipals = std::move(*names);
  cert->validAfter = *validAfter;
  cert->validBefore = *validBefore;
  auto criticalOptions = ParseOptions(*critical);
  if (!criticalOptions) return criticalOptions.error();
  cert->criticalOptions = std::move(*criticalOptions);
  auto ext = ParseOptions(*extensions);
  if (!ext) return ext.error();
  cert->extensions = std::move(*ext);
  cert->reserved.assign(reserved->begin(), reserved->end());
  auto caKey = ParseCaKey(*signatureKey);
  if (!caKey) return caKey.error();
  cert->signatureKey = std::move(*caKey);
  cert->signature.assign(signature->begin(), signature->end());
  return cert;
}

Result<std::unique_ptr<Signer>> NewCertSigner(std::shared_ptr<const Certificate> cert,
                                              std::unique_ptr<Signer> signer) {
  if (!cert || !signer) return MakeError("ssh: missing certificate or key");
  if (!KeysEqual(*cert->key, signer->Public()))
    return MakeError("ssh: signer and cert have different public key");
  return std::unique_ptr<Signer>(std::make_unique<CertSigner>(std::move(cert), std::move(signer)));
}

}  // namespace vkt::ssh

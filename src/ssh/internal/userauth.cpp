/*
 * Logs the client in by sending signed publickey requests over an already running transport.
 * Authenticate first has the server agree to the authentication service, then picks an algorithm
 * for each signer in turn and sends one request for it. Reads and writes alternate on the calling
 * thread, so no other thread may be reading from the transport meanwhile. A refusal leads to the
 * next signer, while an error ends the whole attempt.
 */
#include "internal/userauth.h"

#include <algorithm>

namespace vkt::ssh {
namespace {

// The first of the signer's algorithms the server says it accepts (server-sig-algs names plain
// signature algorithms; a certificate algorithm signs with its plain form); empty when none.
std::string ChooseAlgorithm(const Signer& signer, const std::vector<std::string>& serverAlgs) {
  // The signer's order is the preference. An RSA signer listing rsa-sha2-512 then rsa-sha2-256
  // yields the second when the server names only that one. The name returned keeps its certificate
  // suffix, and without a server list the first name wins.
  for (const auto& a : signer.Algorithms()) {
    std::string base = SignatureAlgorithmFor(a);
    if (serverAlgs.empty() ||
        std::find(serverAlgs.begin(), serverAlgs.end(), base) != serverAlgs.end())
      return a;
  }
  return "";
}

Status RequestService(Transport& transport) {
  Writer w;
  w.Byte(kMsgServiceRequest).String("ssh-userauth");
  if (auto st = transport.WritePacket(w.bytes()); !st) return st;
  auto accept = transport.ReadPacket();
  if (!accept) return accept.error();
  if ((*accept)[0] != kMsgServiceAccept)
    return MakeError("ssh: unexpected message while requesting user authentication");
  return {};
}

// Sends a signed publickey request; whether the server accepted it.
Result<bool> TrySigner(Transport& transport, const ClientConfig& config, const Signer& signer,
                       const std::string& algorithm) {
  Bytes blob = signer.Public().Marshal();
  Writer signedData;
  // The signature covers the session identifier followed by the same fields as the request below,
  // so both must change together. The identifier ties the signature to this connection.
  signedData.String(transport.SessionId()).Byte(kMsgUserauthRequest).String(config.user);
  signedData.String("ssh-connection").String("publickey").Bool(true).String(algorithm).String(blob);
  auto sig = signer.Sign(signedData.bytes(), algorithm);
  if (!sig) return sig.error();
  Writer req;
  req.Byte(kMsgUserauthRequest).String(config.user).String("ssh-connection").String("publickey");
  req.Bool(true).String(algorithm).String(blob).String(*sig);
  if (auto st = transport.WritePacket(req.bytes()); !st) return st.error();
  // Banners may come before the verdict, so reading goes on until success or failure.
  for (;;) {
    auto p = transport.ReadPacket();
    if (!p) return p.error();
    uint8_t type = (*p)[0];
    if (type == kMsgUserauthSuccess) return true;
    if (type == kMsgUserauthFailure) return false;
    if (type != kMsgUserauthBanner) {
      return MakeError("ssh: unexpected message " + std::to_string(type) +
                       " during user authentication");
    }
    Reader r(*p);
    r.Byte();
    auto text = r.Text();
    if (text && config.bannerCallback) config.bannerCallback(*text);
  }
}

}  // namespace

Status Authenticate(Transport& transport, const ClientConfig& config) {
  if (auto st = RequestService(transport); !st) return st;
  for (const auto& signer : config.signers) {
    // The list is fetched anew for each signer, since ReadPacket may have taken in the server's
    // extension message meanwhile.
    std::string algorithm = ChooseAlgorithm(*signer, transport.ServerSigAlgs());
    if (algorithm.empty()) continue;
    auto accepted = TrySigner(transport, config, *signer, algorithm);
    if (!accepted) return accepted.error();
    if (*accepted) return {};
  }
  return MakeError(
      "ssh: unable to authenticate, attempted methods [publickey], no supported methods remain");
}

}  // namespace vkt::ssh

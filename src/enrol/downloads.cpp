/*
 * Gets a fresh set of certificates for a user or a host and stores it with the keys it belongs to.
 * Both downloads take the same path: make new keys, send the public halves through
 * RequestCertificates, check the answer against those keys, gather the files in a list and hand it
 * to StoreFiles as one set. The private keys stay in memory until that last step, so an answer
 * that fails a check replaces no stored file. They differ in which certificates they insist on, in
 * how key errors are passed on and in the record stored alongside.
 */
#include "enrol/downloads.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/console_text.h"
#include "common/log.h"
#include "common/paths.h"
#include "enrol/answer_checks.h"
#include "enrol/ca_exchange.h"
#include "enrol/ca_records.h"
#include "enrol/cert_facts.h"
#include "enrol/config.h"
#include "enrol/host_id.h"
#include "enrol/keys.h"

namespace vkt::enrol {

using common::Level;
using common::LogLine;

namespace {

// The first PEM block of `pem`, whatever its type, parsed as a certificate.
Result<X509Ptr> FirstCertificate(const std::string& pem) {
  // The BIO reads straight from pem without copying it, so pem has to outlive the parsing.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (pem.empty() || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return MakeError("failed to parse PEM block containing the public key");
  }
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // The parser must stop exactly at the end of the block: if a block of 900 bytes holds a
  // certificate of 890, the 10 left over make it unusable. X509_free accepts null, so one branch
  // serves both failures.
  if (!cert || p != data + len) {
    X509_free(cert);
    ERR_clear_error();
    return MakeError("failed to parse certificate from the decoded PEM block");
  }
  return X509Ptr(cert);
}

// Sends `req` with this run's public keys to /v1/certificates/<kind> of the Auth Server named in
// `exchange`, whose URL and JSON are filled in here, and returns the answer as the record Resp.
template <class Resp, class Req>
Result<Resp> RequestCertificates(const std::string& kind, Req req, const KeySet& keys,
                                 const std::string& authServer, const CARequest& request) {
  // Works on a copy because the caller's request is const; its url and json, if set, are
  // overwritten.
  CARequest exchange = request;
  // Both request records name these two fields alike, which is what lets one template serve them.
  // The same KeySet must later be given to CheckCertificateAnswer, or the certificates will not
  // match.
  req.SSHPublicKey = Bytes(keys.sshPublicKey);
  req.TLSPublicKey = Bytes(keys.tlsPublicKey);
  exchange.url = "https://" + authServer + "/v1/certificates/" + kind;
  exchange.json = json::Encode(req);
  auto body = ExchangeWithCA(exchange);
  if (!body) return body.error();
  auto resp = DecodeAnswer<Resp>(*body);
  if (resp) LogLine(Level::Debug, "Received " + kind + " certificates from CA.");
  return resp;
}

// The file `path` with the text of `bytes`, when the answer gave any.
void AddIfSent(std::vector<common::FileOutput>& files, const std::string& path,
               const json::ByteList& bytes) {
  // A field that is null or empty adds nothing, so the set does not name that path at all.
  if (NotEmpty(bytes)) files.push_back({path, Text(bytes)});
}

}  // namespace

Status DownloadUserCerts(const std::string& authServer, const std::string& token,
                         const std::string& user, bool rsaCert, bool encryptKey,
                         const common::Context& ctx) {
  common::Reporter& reporter = ctx.reporter;
  const common::StatePaths& paths = ctx.paths;
  reporter.Line("Downloading client certificates... Please wait.");

  auto keys = PrepareKeySet(rsaCert, encryptKey, reporter);
  // Abort is the kind of a P-256 key that could not be made; the RSA choice is logged for that
  // case and for success, not for other key errors.
  const bool ecFailed = !keys && keys.error().kind == ErrorKind::Abort;
  if (keys || ecFailed) LogLine(Level::Debug, "IssueRSACert: ", rsaCert);
  if (!keys) {
    LogLine(Level::Info, keys.error());
    // Only the kind Failure gets the explaining prefix; an error of another kind is returned as it
    // is, so the caller still sees its kind and message.
    if (keys.error().kind != ErrorKind::Failure) return keys.error();
    return Wrap("the keys could not be made: ", keys.error());
  }

  UserCertificateReq req;
  req.UserName = user;
  req.IssueRSACert = rsaCert;
  CARequest exchange;
  exchange.token = token;
  exchange.state = &paths;
  exchange.buildFailurePrefix = "HTTP Request failed:";
  auto resp = RequestCertificates<UserCertificateResp>("user", req, *keys, authServer, exchange);
  if (!resp) return resp.error();

  const CertificateAnswer answer{Text(resp->SSHCertificate),
                                 {{"SSHHostCACertBundle", Text(resp->SSHHostCACertBundle)}},
                                 Text(resp->TLSCertificate),
                                 Text(resp->TLSCACertBundle)};
  // Runs before the file list is built. An empty field passes the check, so a user answer may
  // leave certificates out; the conditions below deal with that.
  if (auto st = CheckCertificateAnswer(answer, keys->sshPublicKey, keys->tlsPublicKey, rsaCert);
      !st) {
    LogLine(Level::Debug, st.error());
    return Wrap("the answer is not valid: ", st.error());
  }

  std::vector<common::FileOutput> files;
  // A key is stored only together with its certificate. Without one, the key made in this run is
  // dropped, so it cannot replace the key of an earlier certificate. An answer with just an SSH
  // certificate gives three files: certificate, key and config.json.
  if (NotEmpty(resp->SSHCertificate)) {
    files.push_back({paths.SSHUserCertFilePath, Text(resp->SSHCertificate)});
    files.push_back({paths.SSHUserKeyFilePath, keys->sshPrivateKey, true});
  }
  AddIfSent(files, paths.SSHHostCACertFilePath, resp->SSHHostCACertBundle);
  if (NotEmpty(resp->TLSCertificate)) {
    files.push_back({paths.TLSClientCertFilePath, Text(resp->TLSCertificate)});
    files.push_back({paths.TLSClientKeyFilePath, keys->tlsPrivateKey, true});
  }
  AddIfSent(files, paths.TLSRootCACertFilePath, resp->TLSCACertBundle);
  files.push_back(ClientConfigFile(paths.ConfigFilePath, authServer, resp->Config.UserEmail,
                                   resp->Config.SSHProxyAddr));
  // Taken only now, so that the lock is not held during key making and the network exchange. It
  // lives until the return and so covers StoreFiles, which requires it.
  auto lock = common::LockStateDir(paths, reporter);
  if (!lock) {
    LogLine(Level::Debug, lock.error());
    return Wrap("the certificates could not be stored: ", lock.error());
  }
  if (auto stored = StoreFiles(paths, files); !stored)
    return Wrap("the certificates could not be stored: ", stored.error());

  reporter.Line("Successfully downloaded short-lived client certificates.");
  // Roles and expiry come from the server, so the whole line passes through ConsoleText. An
  // Expires of "3600" reads "Your access expires in 3600s."
  reporter.Line(common::ConsoleText("Your roles are: " + common::PlainText(resp->Roles) +
                                        ".  Your access expires in " + resp->Expires + "s.",
                                    false));
  return {};
}

// Takes no lock itself: StoreFiles requires the state directory's lock, so the caller must already
// hold it.
Result<std::string> DownloadHostCerts(const std::string& authServer, const std::string& token,
                                      const std::string& domainName, const std::string& hostId,
                                      bool rsaCert, const common::Context& ctx) {
  common::Reporter& reporter = ctx.reporter;
  const common::StatePaths& paths = ctx.paths;
  reporter.Line("Downloading server certificates... Please wait.");

  auto keys = PrepareKeySet(rsaCert, false, reporter);
  if (!keys) {
    // A host download does not abort for a P-256 key that cannot be made: it fails like the rest.
    const bool ecFailed = keys.error().kind == ErrorKind::Abort;
    LogLine(ecFailed ? Level::Info : Level::Debug, keys.error());
    // Built from the message alone, which drops the kind Abort.
    return MakeError("the keys could not be made: " + keys.error().message);
  }

  HostCertificateReq req;
  req.HostId = hostId;
  req.DomainName = domainName;
  req.IssueRSACert = rsaCert;
  CARequest exchange;
  exchange.token = token;
  exchange.state = &paths;
  auto resp = RequestCertificates<HostCertificateResp>("host", req, *keys, authServer, exchange);
  if (!resp) return resp.error();

  // Makes the TLS certificate mandatory for a host: CheckCertificateAnswer would let an empty
  // field pass. That is why the TLS key and certificate are added below without a condition. The
  // parsed certificate also gives the validity times.
  auto cert = FirstCertificate(Text(resp->TLSCertificate));
  if (!cert) {
    LogLine(Level::Debug, cert.error());
    return Wrap("the answer is not valid: ", cert.error());
  }
  const CertificateAnswer answer{Text(resp->SSHCertificate),
                                 {{"SSHHostCACertBundle", Text(resp->SSHHostCACertBundle)},
                                  {"SSHUserCAPublicKey", Text(resp->SSHUserCAPublicKey)}},
                                 Text(resp->TLSCertificate),
                                 Text(resp->TLSCACertBundle)};
  if (auto st = CheckCertificateAnswer(answer, keys->sshPublicKey, keys->tlsPublicKey, rsaCert);
      !st) {
    LogLine(Level::Debug, st.error());
    return Wrap("the answer is not valid: ", st.error());
  }
  HostIdInfo info;
  // An identity already on disk wins: its HostId and ReverseProxyAddr are kept, and the answer's
  // values are used only when no record could be read. The two times are renewed in either case.
  if (auto existing = GetHostIdInfoInFile(paths)) {
    info = std::move(*existing);
  } else {
    info.HostId = resp->HostId;
    info.ReverseProxyAddr = resp->ReverseProxyAddr;
  }
  info.CertNotBefore = common::CertTimeText(CertMoment(X509_get0_notBefore(cert->get())));
  info.CertNotAfter = common::CertTimeText(CertMoment(X509_get0_notAfter(cert->get())));

  // The identity file goes with the certificates, so a renewal check never sees new times
  // without the files they belong to.
  std::vector<common::FileOutput> files{HostIdFile(paths.HostIdFilePath, info)};
  if (NotEmpty(resp->SSHCertificate)) {
    files.push_back({paths.SSHHostCertFilePath, Text(resp->SSHCertificate)});
    files.push_back({paths.SSHHostKeyFilePath, keys->sshPrivateKey, true});
  }
  AddIfSent(files, paths.SSHHostCACertFilePath, resp->SSHHostCACertBundle);
  AddIfSent(files, paths.SSHUserCAPubKeyFilePath, resp->SSHUserCAPublicKey);
  files.push_back({paths.TLSServerKeyFilePath, keys->tlsPrivateKey, true});
  files.push_back({paths.TLSServerCertFilePath, Text(resp->TLSCertificate)});
  AddIfSent(files, paths.TLSRootCACertFilePath, resp->TLSCACertBundle);
  if (auto stored = StoreFiles(paths, files); !stored)
    return Wrap("the certificates could not be stored: ", stored.error());

  reporter.Line("Successfully downloaded long-lived server certificates.");
  // The id the server answered with; the identity file may keep an earlier one.
  return resp->HostId;
}

}  // namespace vkt::enrol

/*
 * Fetches a host's certificates in a fixed order: prepare keys, send their public halves, check
 * the answer, then store keys, certificates and identity file together. Storing comes last, so an
 * answer that fails a check replaces no file. Failures seen here are logged and returned as empty
 * text, but ExchangeWithCA can also end the process.
 */
#include "common/host_certs.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>

#include "common/answer_checks.h"
#include "common/ca_exchange.h"
#include "common/ca_records.h"
#include "common/host_id.h"
#include "common/keys.h"
#include "common/log.h"
#include "common/paths.h"

namespace vkt::common {
namespace {

// The first PEM block of `pem`, whatever its type, parsed as a certificate.
Result<X509Ptr> FirstCertificate(const std::string& pem) {
  // The BIO reads the string in place without copying it, so `pem` must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // On success the three buffers belong to this function. Clearing the error queue keeps a failure
  // here from being mistaken for one of a later OpenSSL call.
  if (pem.empty() || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return MakeError("failed to parse PEM block containing the public key");
  }
  // d2i_X509 moves the pointer it is given, so a copy is passed and `data` remains valid for
  // freeing.
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // The certificate must fill the block: if it ends at byte 290 of 300, the pointer falls short of
  // the end and the block is refused.
  if (!cert || p != data + len) {
    X509_free(cert);
    ERR_clear_error();
    return MakeError("failed to parse certificate from the decoded PEM block");
  }
  return X509Ptr(cert);
}

Moment CertMoment(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return Moment::FromUtcFields(tm);
}

}  // namespace

std::string DownloadHostCerts(const std::string& authServer, const std::string& token,
                              const std::string& domainName, const std::string& hostId,
                              bool rsaCert) {
  std::fputs("Downloading server certificates... Please wait.\n", stdout);
  // Flushed so that the line shows before the wait for keys and network, even when stdout is
  // buffered.
  std::fflush(stdout);
  const PathTable& paths = Paths();
  HostCertificateReq req;
  req.HostId = hostId;
  req.DomainName = domainName;
  req.IssueRSACert = rsaCert;

  bool ecFailed = false;
  auto keys = PrepareKeySet(rsaCert, false, &ecFailed);
  if (!keys) {
    // The flag only raises the log level of the failure; the download ends either way.
    LogLine(ecFailed ? Level::Info : Level::Debug, keys.error());
    return {};
  }
  req.SSHPublicKey = Bytes(keys->sshPublicKey);
  req.TLSPublicKey = Bytes(keys->tlsPublicKey);

  auto body = ExchangeWithCA({"https://" + authServer + "/v1/certificates/host", json::Encode(req),
                              token, paths.TLSRootCACertFilePath, nullptr});
  if (!body) return {};
  HostCertificateResp resp;
  // An empty body is not a decoding error: the response keeps its defaults and goes on to the
  // certificate parse.
  if (!body->empty()) {
    if (auto st = json::Decode(*body, resp); !st) {
      LogLine(Level::Debug, st.error());
      return {};
    }
  }
  LogLine(Level::Debug, "Received host certificates from CA.");

  auto cert = FirstCertificate(Text(resp.TLSCertificate));
  if (!cert) {
    LogLine(Level::Debug, cert.error());
    return {};
  }
  const CertificateAnswer answer{
      Text(resp.SSHCertificate),
      {{"SSHHostCACertBundle", Text(resp.SSHHostCACertBundle)},
       {"SSHUserCAPublicKey", Text(resp.SSHUserCAPublicKey)}},
      Text(resp.TLSCertificate), Text(resp.TLSCACertBundle)};
  if (auto st = CheckCertificateAnswer(answer, keys->sshPublicKey, keys->tlsPublicKey, rsaCert);
      !st) {
    LogLine(Level::Debug, st.error());
    return {};
  }
  std::string notBefore = CertTimeText(CertMoment(X509_get0_notBefore(cert->get())));
  std::string notAfter = CertTimeText(CertMoment(X509_get0_notAfter(cert->get())));
  HostIdInfo info;
  // An identity already on file keeps its identifier and proxy address, and only the validity
  // times change. The response's values are used when the file yields none.
  if (auto existing = GetHostIdInfoInFile(paths.HostIdFilePath)) {
    info = std::move(*existing);
  } else {
    info.HostId = resp.HostId;
    info.ReverseProxyAddr = resp.ReverseProxyAddr;
  }
  info.CertNotBefore = notBefore;
  info.CertNotAfter = notAfter;

  // The identity file goes with the certificates, so a renewal check never sees new times
  // without the files they belong to.
  std::vector<FileOutput> files{HostIdFile(paths.HostIdFilePath, info)};
  // Certificate and private key go in together so that they always match. Parts missing from the
  // answer add no entry, which leaves their earlier files alone.
  if (NotEmpty(resp.SSHCertificate)) {
    files.push_back({paths.SSHHostCertFilePath, Text(resp.SSHCertificate)});
    files.push_back({paths.SSHHostKeyFilePath, keys->sshPrivateKey, true});
  }
  if (NotEmpty(resp.SSHHostCACertBundle))
    files.push_back({paths.SSHHostCACertFilePath, Text(resp.SSHHostCACertBundle)});
  if (NotEmpty(resp.SSHUserCAPublicKey))
    files.push_back({paths.SSHUserCAPubKeyFilePath, Text(resp.SSHUserCAPublicKey)});
  // The TLS pair needs no such condition, as its certificate was parsed above. The `true` marks a
  // private key, stored for its owner only.
  files.push_back({paths.TLSServerKeyFilePath, keys->tlsPrivateKey, true});
  files.push_back({paths.TLSServerCertFilePath, Text(resp.TLSCertificate)});
  if (NotEmpty(resp.TLSCACertBundle))
    files.push_back({paths.TLSRootCACertFilePath, Text(resp.TLSCACertBundle)});
  if (!StoreFiles(files)) return {};

  std::fputs("Successfully downloaded long-lived server certificates.\n", stdout);
  return resp.HostId;
}

}  // namespace vkt::common

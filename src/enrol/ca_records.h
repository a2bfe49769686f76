#pragma once
// The records exchanged with the Auth Server. Their JSON form is the wire contract: keys are the
// field names, requests are written compactly in field order, byte lists travel as padded
// standard Base64 (null when never set), and responses are read leniently (exact key, else the
// key without regard to case; extra keys ignored; a wrong type or bad Base64 spoils the body).

#include <string>

#include "common/json.h"
#include "common/log.h"

namespace vkt::enrol {

namespace json = common::json;

struct Config {
  std::string SSHProxyAddr;
  std::string UserEmail;

  static constexpr auto JsonFields() {
    return json::Record("common.Config", json::Bind("SSHProxyAddr", &Config::SSHProxyAddr),
                        json::Bind("UserEmail", &Config::UserEmail));
  }
  std::string PlainForm() const { return common::PlainFields(SSHProxyAddr, UserEmail); }
};

struct RootCATLSCertificateResp {
  json::ByteList CACertBundle;
  enrol::Config Config;
  std::string ErrorMsg;

  static constexpr auto JsonFields() {
    using R = RootCATLSCertificateResp;
    return json::Record("common.RootCATLSCertificateResp",
                        json::Bind("CACertBundle", &R::CACertBundle),
                        json::Bind("Config", &R::Config), json::Bind("ErrorMsg", &R::ErrorMsg));
  }
  std::string PlainForm() const { return common::PlainFields(CACertBundle, Config, ErrorMsg); }
};

struct UserCertificateReq {
  std::string UserName;
  json::ByteList SSHPublicKey;
  json::ByteList TLSPublicKey;
  bool IssueRSACert = false;

  static constexpr auto JsonFields() {
    using R = UserCertificateReq;
    return json::Record("common.UserCertificateReq", json::Bind("UserName", &R::UserName),
                        json::Bind("SSHPublicKey", &R::SSHPublicKey),
                        json::Bind("TLSPublicKey", &R::TLSPublicKey),
                        json::Bind("IssueRSACert", &R::IssueRSACert));
  }
};

struct UserCertificateResp {
  json::ByteList SSHCertificate;
  json::ByteList SSHHostCACertBundle;
  json::ByteList TLSCertificate;
  json::ByteList TLSCACertBundle;
  enrol::Config Config;
  json::TextList Roles;
  std::string Expires;
  std::string ErrorMsg;

  static constexpr auto JsonFields() {
    using R = UserCertificateResp;
    return json::Record("common.UserCertificateResp",
                        json::Bind("SSHCertificate", &R::SSHCertificate),
                        json::Bind("SSHHostCACertBundle", &R::SSHHostCACertBundle),
                        json::Bind("TLSCertificate", &R::TLSCertificate),
                        json::Bind("TLSCACertBundle", &R::TLSCACertBundle),
                        json::Bind("Config", &R::Config), json::Bind("Roles", &R::Roles),
                        json::Bind("Expires", &R::Expires), json::Bind("ErrorMsg", &R::ErrorMsg));
  }
};

struct HostCertificateReq {
  std::string HostId;
  std::string DomainName;
  json::ByteList SSHPublicKey;
  json::ByteList TLSPublicKey;
  bool IssueRSACert = false;

  static constexpr auto JsonFields() {
    using R = HostCertificateReq;
    return json::Record(
        "common.HostCertificateReq", json::Bind("HostId", &R::HostId),
        json::Bind("DomainName", &R::DomainName), json::Bind("SSHPublicKey", &R::SSHPublicKey),
        json::Bind("TLSPublicKey", &R::TLSPublicKey), json::Bind("IssueRSACert", &R::IssueRSACert));
  }
};

struct HostCertificateResp {
  std::string HostId;
  json::ByteList SSHCertificate;
  json::ByteList SSHHostCACertBundle;
  json::ByteList SSHUserCAPublicKey;
  json::ByteList TLSCertificate;
  json::ByteList TLSCACertBundle;
  std::string ReverseProxyAddr;
  std::string ErrorMsg;

  static constexpr auto JsonFields() {
    using R = HostCertificateResp;
    return json::Record("common.HostCertificateResp", json::Bind("HostId", &R::HostId),
                        json::Bind("SSHCertificate", &R::SSHCertificate),
                        json::Bind("SSHHostCACertBundle", &R::SSHHostCACertBundle),
                        json::Bind("SSHUserCAPublicKey", &R::SSHUserCAPublicKey),
                        json::Bind("TLSCertificate", &R::TLSCertificate),
                        json::Bind("TLSCACertBundle", &R::TLSCACertBundle),
                        json::Bind("ReverseProxyAddr", &R::ReverseProxyAddr),
                        json::Bind("ErrorMsg", &R::ErrorMsg));
  }
};

// A byte list as text ("" when never set).
inline std::string Text(const json::ByteList& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// True when the byte list holds at least one byte.
inline bool NotEmpty(const json::ByteList& bytes) { return bytes && !bytes->empty(); }

// Text as a byte list that is set.
inline json::ByteList Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace vkt::enrol

#pragma once
// The host identity file host_id: the identifier and reverse proxy the Auth Server gave this host,
// and the validity of its current TLS server certificate, which decides when to renew.

#include <string>

#include "base/result.h"
#include "common/file.h"
#include "common/json.h"
#include "common/log.h"
#include "common/moment.h"

namespace vkt::enrol {

namespace json = common::json;

struct HostIdInfo {
  std::string HostId;
  std::string ReverseProxyAddr;
  std::string CertNotBefore;  // certificate-time text form
  std::string CertNotAfter;
  common::Moment RotationEnd;  // carried along, never used for a decision

  static constexpr auto JsonFields() {
    using R = HostIdInfo;
    return json::Record("common.HostIdInfo", json::Bind("host_id", &R::HostId),
                        json::Bind("reverse_proxy_addr", &R::ReverseProxyAddr),
                        json::Bind("cert_not_before", &R::CertNotBefore),
                        json::Bind("cert_not_after", &R::CertNotAfter),
                        json::Bind("rotation_end", &R::RotationEnd));
  }
};

// The state directory's host identity file.
Result<HostIdInfo> GetHostIdInfoInFile(const common::StatePaths& paths);
// The host identity file at `path` holding `info`, for a replacement set.
common::FileOutput HostIdFile(const std::string& path, const HostIdInfo& info);

// Replaces the state directory's host identity file with HostIdFile.
Status SetHostIdInfoInFile(const common::StatePaths& paths, const HostIdInfo& info);

struct RenewalCheck {
  std::string hostId;  // empty when the file is missing or unusable
  bool due = false;
};

// Renewal falls due once less than a third of the certificate's validity period remains.
RenewalCheck CheckHostCertificateRenewalDue(const common::StatePaths& paths);

// The rule itself: due when now + (end - start) / 3 is later than end; the period saturates.
bool RenewalDue(const common::Moment& start, const common::Moment& end, const common::Moment& now);
// The moment after which it is due: end - (end - start) / 3.
common::Moment RenewalDueAt(const common::Moment& start, const common::Moment& end);

}  // namespace vkt::enrol

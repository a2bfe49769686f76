/*
 * Reads and writes the host identity record and decides from its validity times whether to renew.
 * CheckHostCertificateRenewalDue loads the record through GetHostIdInfoInFile, parses both times
 * and hands them to RenewalDue, which compares the present with RenewalDueAt.
 */
#include "enrol/host_id.h"

namespace vkt::enrol {

using common::Level;
using common::LogLine;
using common::Moment;

Result<HostIdInfo> GetHostIdInfoInFile(const common::StatePaths& paths) {
  auto text = paths.Read(paths.HostIdFilePath);
  if (!text) {
    LogLine(Level::Debug, text.error());
    return text.error();
  }
  auto doc = json::Parse(*text);
  // Text that does not parse is left to Decode below, which gets the same text.
  if (doc && doc->is_null()) return MakeError("host identity file holds no record");
  HostIdInfo info;
  if (auto st = json::Decode(*text, info); !st) return st.error();
  return info;
}

common::FileOutput HostIdFile(const std::string& path, const HostIdInfo& info) {
  return {path, json::Encode(info)};
}

Status SetHostIdInfoInFile(const common::StatePaths& paths, const HostIdInfo& info) {
  return common::ReplaceFiles(paths, {HostIdFile(paths.HostIdFilePath, info)});
}

Moment RenewalDueAt(const Moment& start, const Moment& end) {
  // For a validity from day 0 to day 90 this is day 60; at exactly that moment renewal is not yet
  // due.
  return common::AddNanos(end, -(common::SaturatingSub(end, start) / 3));
}

bool RenewalDue(const Moment& start, const Moment& end, const Moment& now) {
  return now.Nanos() > RenewalDueAt(start, end).Nanos();
}

RenewalCheck CheckHostCertificateRenewalDue(const common::StatePaths& paths) {
  // A missing file, or a failed look for it, means due without an identifier. A file that exists
  // but cannot be read or parsed gives not due.
  if (auto there = paths.Exists(paths.HostIdFilePath); !there.ok() || !*there) return {"", true};
  LogLine(Level::Info, "SSH certificate already exists.");
  auto info = GetHostIdInfoInFile(paths);
  if (!info) {
    LogLine(Level::Debug, info.error());
    return {"", false};
  }
  auto start = common::ParseCertTime(info->CertNotBefore);
  if (!start) {
    LogLine(Level::Debug, start.error());
    return {"", false};
  }
  auto end = common::ParseCertTime(info->CertNotAfter);
  if (!end) {
    LogLine(Level::Debug, end.error());
    return {"", false};
  }
  int64_t period = common::SaturatingSub(*end, *start);
  LogLine(Level::Debug, "Cert Validity Period: ", common::DurationText(period),
          common::LocalTimeText(common::AddNanos(Moment::Now(), period / 3)));
  return {info->HostId, RenewalDue(*start, *end, Moment::Now())};
}

}  // namespace vkt::enrol

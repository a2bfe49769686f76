/*
 * Stores a host's identity record as a JSON file and tells whether its certificate is due for
 * renewal. CheckHostCertificateRenewalDue loads the record through GetHostIdInfoInFile, parses its
 * two validity times and hands them to RenewalDue. Writing goes through HostIdFile, which pairs
 * the path with the encoded text for ReplaceFiles.
 */
#include "common/host_id.h"

#include <sys/stat.h>


namespace vkt::common {

namespace json {
void Codec<Moment>::Write(std::string& out, const Moment& m) { AppendString(out, RFC3339Text(m)); }

void Codec<Moment>::Read(const Value& j, Moment& m, DecodeContext& ctx) {
  if (j.is_null()) return;
  if (!j.is_string()) {
    ctx.Fail(MakeError("Time.UnmarshalJSON: input is not a JSON string"));
    return;
  }
  auto parsed = ParseRFC3339(j.get<std::string>());
  if (!parsed) {
    ctx.Fail(parsed.error());
    return;
  }
  m = *parsed;
}
}  // namespace json

Result<HostIdInfo> GetHostIdInfoInFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    LogLine(Level::Debug, text.error());
    return text.error();
  }
  auto doc = json::Parse(*text);
  // Decode accepts a bare null and leaves the record at its defaults, so null is refused here. A
  // syntax error passes this test and is reported by Decode, which parses the text again.
  if (doc && doc->is_null()) return MakeError("host identity file holds no record");
  HostIdInfo info;
  if (auto st = json::Decode(*text, info); !st) return st.error();
  return info;
}

FileOutput HostIdFile(const std::string& path, const HostIdInfo& info) {
  return {path, json::Encode(info)};
}

Status SetHostIdInfoInFile(const std::string& path, const HostIdInfo& info) {
  return ReplaceFiles({HostIdFile(path, info)});
}

// Due once less than a third of the validity period remains: with start 0 and end 90 the third is
// 30, so 60 is not yet due and 61 is.
bool RenewalDue(const Moment& start, const Moment& end, const Moment& now) {
  int64_t third = SaturatingSub(end, start) / 3;
  return AddNanos(now, third).Nanos() > end.Nanos();
}

RenewalCheck CheckHostCertificateRenewalDue(const std::string& path) {
  struct stat st;
  // A path that stat cannot reach counts as due, with an empty host id.
  if (stat(path.c_str(), &st) != 0) return {"", true};
  LogLine(Level::Info, "SSH certificate already exists.");
  auto info = GetHostIdInfoInFile(path);
  if (!info) {
    LogLine(Level::Debug, info.error());
    return {"", false};
  }
  auto start = ParseCertTime(info->CertNotBefore);
  if (!start) {
    LogLine(Level::Debug, start.error());
    return {"", false};
  }
  auto end = ParseCertTime(info->CertNotAfter);
  if (!end) {
    LogLine(Level::Debug, end.error());
    return {"", false};
  }
  int64_t period = SaturatingSub(*end, *start);
  LogLine(Level::Debug, "Cert Validity Period: ", DurationText(period),
          LocalTimeText(AddNanos(Moment::Now(), period / 3)));
  return {info->HostId, RenewalDue(*start, *end, Moment::Now())};
}

}  // namespace vkt::common

// The renewal rule and the host identity file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/moment.h"
#include "enrol/host_id.h"
#include "home_env.h"
#include "platform/file.h"

namespace vkt::enrol {
namespace {

using common::AddNanos;
using common::CertTimeText;
using common::DurationText;
using common::Moment;
using common::ParseCertTime;
using common::ParseRFC3339;
using common::SaturatingSub;

Moment Cert(const char* text) {
  auto m = ParseCertTime(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : Moment{};
}

TEST(RenewalTest, DueOnceLessThanAThirdRemains) {
  Moment start = Cert("2024-01-01 00:00:00 +0000 UTC");
  Moment end = Cert("2024-01-31 00:00:00 +0000 UTC");
  Moment edge = Cert("2024-01-21 00:00:00 +0000 UTC");
  EXPECT_FALSE(RenewalDue(start, end, Cert("2024-01-10 00:00:00 +0000 UTC")));
  EXPECT_FALSE(RenewalDue(start, end, edge));
  EXPECT_TRUE(RenewalDue(start, end, AddNanos(edge, 1)));
  EXPECT_EQ(RenewalDueAt(start, end), edge);
  EXPECT_TRUE(RenewalDue(start, end, Cert("2025-01-01 00:00:00 +0000 UTC")));
  EXPECT_EQ(DurationText(SaturatingSub(end, start)), "720h0m0s");
}

TEST(RenewalTest, EndBeforeStartGivesANegativeThird) {
  Moment start = Cert("2024-01-31 00:00:00 +0000 UTC");
  Moment end = Cert("2024-01-01 00:00:00 +0000 UTC");
  // A third of -720h is -240h: due once now - 240h passes the end.
  EXPECT_FALSE(RenewalDue(start, end, Cert("2024-01-11 00:00:00 +0000 UTC")));
  EXPECT_TRUE(RenewalDue(start, end, Cert("2024-01-11 00:00:00.000000001 +0000 UTC")));
}

TEST(RenewalTest, PeriodSaturates) {
  Moment start = Cert("0001-01-01 00:00:00 +0000 UTC");
  Moment end = Cert("9999-12-31 23:59:59 +0000 UTC");
  EXPECT_EQ(SaturatingSub(end, start), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturatingSub(start, end), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(RenewalDue(start, end, Cert("2024-01-01 00:00:00 +0000 UTC")));
}

class HostIdFileTest : public testing::Test {
 protected:
  // A state directory of the test's own, whose host_id is reached through its handle. The home
  // goes last, once no handle holds the directory, which Windows requires to remove it.
  test::TempHome home{"host_id"};
  const std::string dir = (home.dir() / ".vkt").string();
  const common::StatePaths paths = *common::StatePaths::Open(dir, true);
  const std::string path = paths.HostIdFilePath;
  void Write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
};

TEST_F(HostIdFileTest, RoundTripIsCompactAndKeepsRotationEnd) {
  HostIdInfo info{"h-1", "rp:1", "2024-01-01 00:00:00 +0000 UTC", "2024-01-31 00:00:00 +0000 UTC",
                  *ParseRFC3339("2030-05-01T10:00:00.5+02:00")};
  ASSERT_TRUE(SetHostIdInfoInFile(paths, info));
  EXPECT_EQ(*platform::ReadFile(path),
            R"({"host_id":"h-1","reverse_proxy_addr":"rp:1","cert_not_before":"2024-01-01 )"
            R"(00:00:00 +0000 UTC","cert_not_after":"2024-01-31 00:00:00 +0000 UTC",)"
            R"("rotation_end":"2030-05-01T10:00:00.5+02:00"})");
  auto back = GetHostIdInfoInFile(paths);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->HostId, "h-1");
  EXPECT_EQ(back->RotationEnd, info.RotationEnd);
}

TEST_F(HostIdFileTest, ReadingIsLenientAboutKeys) {
  Write(R"({"HOST_ID":"h-2","other":1,"cert_not_after":"x"})");
  auto info = GetHostIdInfoInFile(paths);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->HostId, "h-2");
  EXPECT_EQ(info->CertNotAfter, "x");
  EXPECT_EQ(info->RotationEnd, Moment{});
}

TEST_F(HostIdFileTest, UnusableFiles) {
  for (const char* text :
       {"null", "{", R"({"host_id":1})", R"({"rotation_end":"soon"})", R"({"rotation_end":5})"}) {
    Write(text);
    EXPECT_FALSE(GetHostIdInfoInFile(paths)) << text;
    RenewalCheck check = CheckHostCertificateRenewalDue(paths);
    EXPECT_EQ(check.hostId, "") << text;
    EXPECT_FALSE(check.due) << text;
  }
}

TEST_F(HostIdFileTest, RenewalCheck) {
  EXPECT_TRUE(CheckHostCertificateRenewalDue(paths).due);  // no file
  EXPECT_EQ(CheckHostCertificateRenewalDue(paths).hostId, "");

  Moment now = Moment::Now();
  auto write = [&](int64_t startDays, int64_t endDays) {
    HostIdInfo info{"h-3", "", CertTimeText(AddNanos(now, startDays * 86400'000000000LL)),
                    CertTimeText(AddNanos(now, endDays * 86400'000000000LL)), Moment{}};
    ASSERT_TRUE(SetHostIdInfoInFile(paths, info));
  };
  write(-10, 80);
  RenewalCheck fresh = CheckHostCertificateRenewalDue(paths);
  EXPECT_EQ(fresh.hostId, "h-3");
  EXPECT_FALSE(fresh.due);
  write(-80, 10);
  EXPECT_TRUE(CheckHostCertificateRenewalDue(paths).due);
}

}  // namespace
}  // namespace vkt::enrol

// Owner-only access of private files on Windows, read back through the security API.
#include "platform/windows/owner_only.h"

#include <aclapi.h>
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vkt::platform {
namespace {

std::vector<unsigned char> CurrentUserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, info.data(), size, &size));
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const auto* bytes = static_cast<unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

bool IsSid(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Wine keeps no ACLs: it turns a DACL into permission bits and reports back one made from them,
// with an entry for SYSTEM and without the protected flag.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

struct Entry {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  PSID sid;
};

std::vector<Entry> Entries(PACL acl) {
  std::vector<Entry> out;
  if (!acl) return out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    Entry e{header->AceType, header->AceFlags, 0, nullptr};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      e.mask = allowed->Mask;
      e.sid = &allowed->SidStart;
    }
    out.push_back(e);
  }
  return out;
}

// The descriptor as made: the user owns the object (when `owner` is asked for), the DACL is
// protected and holds one entry granting the user full control.
enum class Owner { Checked, NotSet };
void ExpectOwnerOnly(PSECURITY_DESCRIPTOR sd, BYTE expectedFlags, Owner owner = Owner::Checked) {
  auto user = CurrentUserSid();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "entries of the parent directory would be inherited";

  if (owner == Owner::Checked) {
    PSID sid = nullptr;
    BOOL ownerDefaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &sid, &ownerDefaulted));
    ASSERT_NE(sid, nullptr);
    EXPECT_TRUE(EqualSid(sid, user.data()));
  }

  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
  ASSERT_TRUE(present && acl) << "no DACL grants everyone everything";
  auto entries = Entries(acl);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(entries[0].flags, expectedFlags);
  EXPECT_EQ(entries[0].mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  ASSERT_NE(entries[0].sid, nullptr);
  EXPECT_TRUE(EqualSid(entries[0].sid, user.data()));
}

// What an object's DACL says when read back from the file system. On Windows it is the
// descriptor as made; under wine only the absence of other accounts can be seen.
void ExpectReadBackOwnerOnly(const std::wstring& path, BYTE expectedFlags,
                             Owner owner = Owner::Checked) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL acl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr,
                                  nullptr, &acl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (!UnderWine()) {
    ExpectOwnerOnly(sd, expectedFlags, owner);
  } else {
    auto user = CurrentUserSid();
    ASSERT_NE(acl, nullptr);
    for (const Entry& e : Entries(acl)) {
      ASSERT_NE(e.sid, nullptr);
      EXPECT_TRUE(EqualSid(e.sid, user.data()) || IsSid(e.sid, WinLocalSystemSid))
          << "an entry for another account";
    }
  }
  LocalFree(sd);
}

class OwnerOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    dir_ = std::wstring(temp) + L"vkt-owner-only-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  }
  void TearDown() override {
    for (const auto& p : made_) {
      DeleteFileW(p.c_str());
      RemoveDirectoryW(p.c_str());
    }
    RemoveDirectoryW(dir_.c_str());
  }
  std::wstring Path(const wchar_t* name) {
    made_.insert(made_.begin(), dir_ + L"\\" + name);
    return made_.front();
  }

  std::wstring dir_;
  std::vector<std::wstring> made_;
};

TEST_F(OwnerOnlyTest, DescriptorForFilesAndDirectories) {
  auto file = OwnerOnlySecurity::ForCurrentUser(OwnerOnlySecurity::Kind::File);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_FALSE(file->Attributes()->bInheritHandle);
  ExpectOwnerOnly(file->Attributes()->lpSecurityDescriptor, 0);

  // What is created inside an owner-only directory is owner-only too.
  auto dir = OwnerOnlySecurity::ForCurrentUser(OwnerOnlySecurity::Kind::Directory);
  ASSERT_TRUE(dir) << dir.error().message;
  ExpectOwnerOnly(dir->Attributes()->lpSecurityDescriptor,
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

TEST_F(OwnerOnlyTest, NewFileAndDirectoryGetIt) {
  auto file = OwnerOnlySecurity::ForCurrentUser(OwnerOnlySecurity::Kind::File);
  ASSERT_TRUE(file);
  const std::wstring key = Path(L"ssh_user");
  HANDLE h = CreateFileW(key.c_str(), GENERIC_WRITE, 0, file->Attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ExpectReadBackOwnerOnly(key, 0);

  auto dir = OwnerOnlySecurity::ForCurrentUser(OwnerOnlySecurity::Kind::Directory);
  ASSERT_TRUE(dir);
  const std::wstring state = Path(L".vkt");
  ASSERT_TRUE(CreateDirectoryW(state.c_str(), dir->Attributes()));
  ExpectReadBackOwnerOnly(state, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

TEST_F(OwnerOnlyTest, ExistingFileLosesWhatItInherited) {
  // A file made the plain way inherits the directory's entries (under wine: read access for
  // everyone), which the owner-only DACL replaces.
  const std::wstring key = Path(L"tls_client.key");
  HANDLE h = CreateFileW(key.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC, 0, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto security = OwnerOnlySecurity::ForCurrentUser(OwnerOnlySecurity::Kind::File);
  ASSERT_TRUE(security);
  Status applied = security->ApplyTo(h);
  CloseHandle(h);
  ASSERT_TRUE(applied) << applied.error().message;
  // The owner stays whoever created the file (the Administrators group for an elevated run).
  ExpectReadBackOwnerOnly(key, 0, Owner::NotSet);
}

}  // namespace
}  // namespace vkt::platform

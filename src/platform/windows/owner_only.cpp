/*
 * Builds the security descriptor that limits a file or directory to the user the process runs as.
 * ForCurrentUser reads the user's SID from the process token, makes a one-entry access list and
 * ties both into a descriptor. It is then used at creation through Attributes, or on an open
 * handle through ApplyTo.
 */
#include "platform/windows/owner_only.h"

#include <string>
#include <vector>

#include "platform/windows/system_error.h"

namespace vkt::platform {
namespace {

Error SystemError(const std::string& op, DWORD code) {
  return MakeError(op + ": " + SystemErrorText(code));
}

}  // namespace

Result<std::vector<unsigned char>> CurrentTokenUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return SystemError("OpenProcessToken", GetLastError());
  }
  DWORD size = 0;
  // This call is expected to fail; it is made for the size it reports, which depends on the length
  // of the SID.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> tokenUser(size);
  const BOOL gotUser = GetTokenInformation(token, TokenUser, tokenUser.data(), size, &size);
  // Read before CloseHandle, which could overwrite it.
  const DWORD tokenError = GetLastError();
  CloseHandle(token);
  if (!gotUser) return SystemError("GetTokenInformation", tokenError);
  return tokenUser;
}

// The descriptor holds pointers into both vectors, not copies, so neither may be resized once it
// is set up.
struct OwnerOnlySecurity::Parts {
  std::vector<unsigned char> tokenUser;  // TOKEN_USER followed by the SID it points to
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};

  PSID User() { return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid; }
  PACL Acl() { return reinterpret_cast<PACL>(acl.data()); }
};

OwnerOnlySecurity::OwnerOnlySecurity(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &parts_->descriptor;
  attributes_.bInheritHandle = FALSE;
}

// The copied attributes stay valid: Parts lives on the heap, and moving its owner does not change
// the descriptor's address.
OwnerOnlySecurity::OwnerOnlySecurity(OwnerOnlySecurity&& other) noexcept
    : parts_(std::move(other.parts_)), attributes_(other.attributes_) {}

OwnerOnlySecurity::~OwnerOnlySecurity() = default;

Result<OwnerOnlySecurity> OwnerOnlySecurity::ForCurrentUser(Kind kind) {
  auto parts = std::make_unique<Parts>();

  auto tokenUser = CurrentTokenUser();
  if (!tokenUser) return tokenUser.error();
  parts->tokenUser = std::move(*tokenUser);

  PSID user = parts->User();
  // The entry's last DWORD is already the start of the SID, so it is taken off once. A 28-byte SID
  // needs 8 + 12 - 4 + 28 = 44 bytes.
  const DWORD aclSize =
      sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user);
  parts->acl.resize(aclSize);
  const DWORD inherit = kind == Kind::Directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!InitializeAcl(parts->Acl(), aclSize, ACL_REVISION) ||
      !AddAccessAllowedAceEx(parts->Acl(), ACL_REVISION, inherit, FILE_ALL_ACCESS, user)) {
    return SystemError("InitializeAcl", GetLastError());
  }
  SECURITY_DESCRIPTOR& sd = parts->descriptor;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&sd, user, FALSE) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, parts->Acl(), FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return SystemError("InitializeSecurityDescriptor", GetLastError());
  }
  return OwnerOnlySecurity(std::move(parts));
}

// Sets the access list only; the owner recorded in the descriptor is not applied to an existing
// object.
Status OwnerOnlySecurity::ApplyTo(HANDLE handle) const {
  // The object's own security call on the handle; for a single file it does what SetSecurityInfo
  // does, and unlike that one it also takes effect under wine.
  if (!SetKernelObjectSecurity(handle,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               const_cast<SECURITY_DESCRIPTOR*>(&parts_->descriptor))) {
    return SystemError("SetKernelObjectSecurity", GetLastError());
  }
  return {};
}

}  // namespace vkt::platform

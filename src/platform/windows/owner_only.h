#pragma once
// Owner-only access on Windows, where permission bits mean nothing: what windows/file.cpp gives a
// file or directory created with kOwnerOnlyFileMode or kOwnerOnlyDirMode (the private keys, the
// state directory).
//
// The security descriptor: owner the user this process runs as; a protected DACL (nothing is
// inherited from the parent directory) with one entry, allowing that user full control. For a
// directory the entry is inherited by what is later created inside it. No other account, not
// even SYSTEM or the Administrators group, is listed.

#include <windows.h>

#include <memory>
#include <vector>

#include "base/result.h"

namespace vkt::platform {

// The TOKEN_USER of this process (followed by the SID it points to): who the process runs as.
Result<std::vector<unsigned char>> CurrentTokenUser();

class OwnerOnlySecurity {
 public:
  enum class Kind { File, Directory };

  // Fails only when the process token cannot be read.
  static Result<OwnerOnlySecurity> ForCurrentUser(Kind kind);

  // For CreateFileW or CreateDirectoryW: the new object gets the descriptor above from the start,
  // so its content is never readable by others. Valid while this object lives.
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

  // Gives an object that is already there the protected owner-only DACL, replacing its entries.
  // The handle needs WRITE_DAC access (which the object's owner always has).
  Status ApplyTo(HANDLE handle) const;

  OwnerOnlySecurity(OwnerOnlySecurity&&) noexcept;
  OwnerOnlySecurity& operator=(OwnerOnlySecurity&&) = delete;
  ~OwnerOnlySecurity();

 private:
  struct Parts;
  explicit OwnerOnlySecurity(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace vkt::platform

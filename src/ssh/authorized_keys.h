#pragma once
// The OpenSSH authorized-keys line format: optional options field, key type name, Base64 key
// blob, optional comment. Key files (*.pub, certificates) use the same lines.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "keys.h"

namespace vkt::ssh {

struct AuthorizedKey {
  std::unique_ptr<PublicKey> key;
  std::string comment;
  std::vector<std::string> options;
};

// The first line of `text` that yields a key. Blank lines, lines starting with "#" and lines
// whose key cannot be parsed are skipped; lines end in LF or CR LF. Fails when no line yields a
// key.
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text);

// Every line of `text` that yields a key, in order, skipping the others as above.
std::vector<AuthorizedKey> ParseAuthorizedKeys(std::string_view text);

// The line for `key`: type name, blank, Base64 blob, line feed.
std::string MarshalAuthorizedKey(const PublicKey& key);

}  // namespace vkt::ssh

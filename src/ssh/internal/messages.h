#pragma once
// SSH message numbers (RFC 4250 section 4.1).

#include <cstdint>

namespace vkt::ssh {

enum Msg : uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  // Both the finite-field (RFC 4253 SSH_MSG_KEXDH_INIT/REPLY) and the elliptic-curve
  // (RFC 5656 SSH_MSG_KEX_ECDH_INIT/REPLY) exchanges use these two numbers.
  kMsgKexDhInit = 30,
  kMsgKexDhReply = 31,
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgUserauthPkOk = 60,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// The numbers that belong to the connection protocol (RFC 4250 section 4.1.2).
inline bool IsConnectionMessage(uint8_t type) { return type >= kMsgGlobalRequest && type <= 127; }

}  // namespace vkt::ssh

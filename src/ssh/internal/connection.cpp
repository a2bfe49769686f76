#include "internal/connection.h"

#include <algorithm>
#include <array>

namespace vkt::ssh {
namespace {

using namespace std::chrono_literals;

// How long the reader waits for more of a bulk transfer before it wakes the channels' readers:
// on a transfer the next bytes are usually that close, and each wake-up spared saves a thread
// switch at both ends of it (more than copying the data costs); far below what anyone notices.
constexpr std::chrono::milliseconds kGather = 1ms;

std::string OpenFailureReason(uint32_t code) {
  switch (code) {
    case 1: return "administratively prohibited";
    case 2: return "connect failed";
    case 3: return "unknown channel type";
    case 4: return "resource shortage";
    default: return "unknown reason " + std::to_string(code);
  }
}

// A message of a message number and two numbers (a channel and a count), made without an
// allocation: data's fields before the data, and window adjustments, go out on every transfer.
std::array<uint8_t, 9> ChannelMessage(uint8_t type, uint32_t channel, uint32_t n) {
  return {type,
          static_cast<uint8_t>(channel >> 24),
          static_cast<uint8_t>(channel >> 16),
          static_cast<uint8_t>(channel >> 8),
          static_cast<uint8_t>(channel),
          static_cast<uint8_t>(n >> 24),
          static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

}  // namespace

void Connection::Shutdown() {
  transport_.Close();  // wakes a guest waiting to write
  guests_->Close();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

Error Connection::LostReason() {
  std::lock_guard lock(mu_);
  return lostReason_;
}

std::shared_ptr<ChannelState> Connection::Find(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

void Connection::Forget(uint32_t id) {
  std::lock_guard lock(mu_);
  channels_.erase(id);
}

void Connection::Run() {
  Error reason;
  for (;;) {
    auto p = transport_.ReadPacket();
    if (!p) {
      reason = p.error();
      break;
    }
    if (auto st = Dispatch(*p); !st) {
      reason = st.error();
      break;
    }
    if (!toWake_.empty() && (wakeNow_ || !transport_.InputPending(bulk_ ? kGather : 0ms)))
      WakeReaders();
  }
  WakeReaders();
  transport_.Close();
  std::map<uint32_t, std::shared_ptr<ChannelState>> chans;
  {
    std::lock_guard lock(mu_);
    lost_ = true;
    lostReason_ = reason;
    chans.swap(channels_);
  }
  ended_.notify_all();
  for (auto& [id, ch] : chans) ch->Lost(reason.message);
}

Error Connection::WaitLost() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return lost_; });
  return lostReason_;
}

void Connection::WakeReaders() {
  for (auto& ch : toWake_) ch->WakeReaders();
  toWake_.clear();
  wakeNow_ = bulk_ = false;
}

Status Connection::DispatchEarly(ByteView p) {
  auto st = Dispatch(p);
  WakeReaders();
  return st;
}

Status Connection::Dispatch(ByteView p) {
  Reader r(p);
  uint8_t type = *r.Byte();
  switch (type) {
    case kMsgGlobalRequest: {
      // Declined when a reply is wanted. Otherwise (OpenSSH announces its host keys this way
      // right after authentication) an empty IGNORE goes back: through a bastion, the target's
      // next packet, the session channel's confirmation, waits under Nagle's algorithm until the
      // bastion acknowledges this one, and the bastion, with nothing to send the target,
      // would delay that acknowledgement by up to 40 ms. The IGNORE carries it at once.
      r.Text();
      auto want = r.Bool();
      if (!want) return {};
      Writer w;
      if (*want) {
        w.Byte(kMsgRequestFailure);
      } else {
        w.Byte(kMsgIgnore).String("");
      }
      return Send(w);
    }
    case kMsgChannelOpen: {
      // We accept no channels from the server (no forwarding, no agent).
      r.Text();
      auto sender = r.U32();
      if (!sender) return MakeError("ssh: malformed channel open");
      Writer w;
      w.Byte(kMsgChannelOpenFailure).U32(*sender).U32(1).String("not supported").String("");
      return Send(w);
    }
    case kMsgUserauthBanner:
    case kMsgUserauthSuccess:
    case kMsgRequestSuccess:
    case kMsgRequestFailure: return {};
  }
  if (type >= kMsgChannelOpenConfirmation && type <= kMsgChannelFailure)
    return DispatchToChannel(type, r);
  // Named by the rejected packet's sequence number (RFC 4253 section 11.4).
  Writer w;
  w.Byte(kMsgUnimplemented).U32(transport_.LastSequenceIn());
  return Send(w);
}

Status Connection::DispatchToChannel(uint8_t type, Reader& r) {
  auto id = r.U32();
  if (!id) return MakeError("ssh: malformed channel message");
  auto ch = Find(*id);
  if (!ch) return MakeError("ssh: message for unknown channel " + std::to_string(*id));
  if (type == kMsgChannelOpenConfirmation) {
    auto remote = r.U32();
    auto window = r.U32();
    auto maxPacket = r.U32();
    if (!remote || !window || !maxPacket)
      return MakeError("ssh: malformed channel open confirmation");
    return ch->Confirm(*remote, *window, *maxPacket);
  }
  if (type == kMsgChannelOpenFailure) return OnOpenFailure(*ch, r);
  // Anything else on a channel still opening would be answered to a server id we do not know.
  if (!ch->Opened())
    return MakeError("ssh: message for channel " + std::to_string(*id) + " before it was opened");
  switch (type) {
    case kMsgChannelWindowAdjust: {
      auto n = r.U32();
      if (!n) return MakeError("ssh: malformed window adjustment");
      return ch->AddSendWindow(*n);
    }
    case kMsgChannelData:
    case kMsgChannelExtendedData: return OnData(ch, type, r);
    case kMsgChannelEof: ch->ReceiveEof(); return {};
    case kMsgChannelClose: return OnClose(*ch);
    case kMsgChannelRequest: return OnRequest(*ch, r);
    default:  // kMsgChannelSuccess, kMsgChannelFailure
      ch->ReceiveReply(type == kMsgChannelSuccess);
      return {};
  }
}

Status Connection::OnOpenFailure(ChannelState& ch, Reader& r) {
  auto code = r.U32();
  auto desc = r.Text();
  if (!code) return MakeError("ssh: malformed channel open failure");
  auto st =
      ch.Reject("ssh: rejected: " + OpenFailureReason(*code) + " (" + desc.value_or("") + ")");
  if (st) Forget(ch.localId());
  return st;
}

Status Connection::OnData(const std::shared_ptr<ChannelState>& ch, uint8_t type, Reader& r) {
  int s = ChannelState::kStdout;
  bool known = true;
  if (type == kMsgChannelExtendedData) {
    auto code = r.U32();
    if (!code) return MakeError("ssh: malformed extended data");
    s = ChannelState::kStderr;
    known = *code == 1;  // stderr, the only type defined; others are dropped
  }
  auto data = r.String();
  if (!data) return MakeError("ssh: malformed channel data");
  auto received = ch->Receive(s, known, *data);
  if (!received) return received.error();
  if (received->held && std::find(toWake_.begin(), toWake_.end(), ch) == toWake_.end())
    toWake_.push_back(ch);
  wakeNow_ = wakeNow_ || received->plenty;
  bulk_ = bulk_ || received->bulk;
  SendAdjust(*ch, received->adjust);
  return {};
}

Status Connection::OnClose(ChannelState& ch) {
  bool reply = ch.ReceiveClose();
  Forget(ch.localId());
  return reply ? SendToChannel(kMsgChannelClose, ch) : Status{};
}

Status Connection::OnRequest(ChannelState& ch, Reader& r) {
  auto name = r.Text();
  auto want = r.Bool();
  if (!name || !want) return MakeError("ssh: malformed channel request");
  if (ch.TakeSessionRequest(*name, r) || !*want) return {};
  return SendToChannel(kMsgChannelFailure, ch);
}

Status Connection::SendToChannel(uint8_t type, ChannelState& ch) {
  Writer w;
  w.Byte(type).U32(ch.remoteId());
  return Send(w);
}

Result<std::shared_ptr<ChannelState>> Connection::OpenChannel(const std::string& type,
                                                              ByteView extra) {
  auto ch = BeginOpen(type, extra);
  if (!ch) return ch;
  if (auto st = (*ch)->WaitOpen(); !st) return st.error();
  return ch;
}

Result<std::shared_ptr<ChannelState>> Connection::BeginOpen(const std::string& type,
                                                            ByteView extra) {
  std::shared_ptr<ChannelState> ch;
  {
    std::lock_guard lock(mu_);
    if (lost_) {
      return lostReason_.message.empty() ? MakeError("ssh: connection closed", lostReason_.kind)
                                         : lostReason_;
    }
    ch = std::make_shared<ChannelState>(nextId_++);
    channels_[ch->localId()] = ch;
  }
  Writer w;
  w.Byte(kMsgChannelOpen)
      .String(type)
      .U32(ch->localId())
      .U32(kChannelWindow)
      .U32(kChannelMaxPacket)
      .Raw(extra);
  if (auto st = Send(w); !st) return st.error();
  return ch;
}

Status Connection::SendRequest(ChannelState& ch, const std::string& name, bool wantReply,
                               ByteView extra) {
  auto position = ch.BeginRequest();
  if (!position) return position.error();
  Writer w;
  w.Byte(kMsgChannelRequest).U32(ch.remoteId()).String(name).Bool(wantReply).Raw(extra);
  if (auto st = Send(w); !st) return st;
  if (!wantReply) return {};
  return ch.WaitReply(*position, name);
}

Status Connection::WriteData(ChannelState& ch, ByteView data, bool wait) {
  // Up to this many data packets go out in one write: a payload over the server's largest packet
  // (a sealed packet of the connection that runs over this channel) takes two, and a write to
  // the stream per packet would cost more than sealing them.
  constexpr size_t kBatch = 8;
  const uint32_t remoteId = ch.remoteId();
  while (!data.empty()) {
    // The message's fields before the data (its number, the channel, the data's length), the
    // data itself straight from the caller's buffer.
    std::array<std::array<uint8_t, 9>, kBatch> heads;
    std::array<PayloadParts, kBatch> packets;
    size_t count = 0;
    // The first packet waits for window; the others go with it while the window lasts.
    while (count < kBatch && !data.empty()) {
      auto n = ch.ReserveSend(data.size(), count == 0);
      if (!n) return n.error();
      if (*n == 0) break;
      heads[count] = ChannelMessage(kMsgChannelData, remoteId, *n);
      packets[count] = {heads[count], data.subspan(0, *n)};
      data = data.subspan(*n);
      ++count;
    }
    if (auto st = transport_.WritePackets(std::span(packets.data(), count), wait); !st) return st;
  }
  return {};
}

Result<size_t> Connection::ReadData(ChannelState& ch, int s, std::span<uint8_t> buf) {
  auto read = ch.ReadInto(s, buf);
  SendAdjust(ch, read.adjust);
  return read.n;
}

void Connection::SendAdjust(ChannelState& ch, uint32_t adjust) {
  if (!adjust) return;
  (void)transport_.WritePacket(ChannelMessage(kMsgChannelWindowAdjust, ch.remoteId(), adjust));
}

void Connection::SendEof(ChannelState& ch) {
  if (ch.StartEof()) (void)SendToChannel(kMsgChannelEof, ch);
}

void Connection::CloseChannel(ChannelState& ch) {
  if (ch.StartClose()) (void)SendToChannel(kMsgChannelClose, ch);
}

}  // namespace vkt::ssh

#include "ssh_client/fd_streams.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace vkt::ssh_client {

ssh::InputSource FdSource(int fd) {
  return [fd](std::span<uint8_t> buf) -> Result<size_t> {
    auto n = platform::ReadDescriptor(fd, buf);
    if (!n) return MakeError("read: " + n.error().message);
    return *n;
  };
}

ssh::OutputSink FdSink(int fd) {
  return [fd](ssh::ByteView data) -> Status {
    while (!data.empty()) {
      auto n = platform::WriteDescriptor(
          fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      if (!n) return MakeError("write: " + n.error().message);
      data = data.subspan(*n);
    }
    return {};
  };
}

namespace {

// How many bytes at the end of `out` begin a control sequence not yet finished; a run longer than
// any sequence a terminal waits for counts as text.
size_t UnfinishedSequence(std::string_view out) {
  constexpr size_t kLongest = 64;
  const size_t esc = out.rfind('\x1b');
  if (esc == std::string_view::npos || out.size() - esc > kLongest) return 0;
  std::string_view rest = out.substr(esc + 1);
  // A CSI's parameters and intermediates, or an escape's intermediates, before the final byte.
  const char last = !rest.empty() && rest.front() == '[' ? '\x3f' : '\x2f';
  if (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
  const bool unfinished =
      std::all_of(rest.begin(), rest.end(), [last](char c) { return c >= 0x20 && c <= last; });
  return unfinished ? out.size() - esc : 0;
}

}  // namespace

ssh::OutputSink WholeSequences(ssh::OutputSink sink) {
  return [sink = std::move(sink), held = std::string()](ssh::ByteView data) mutable -> Status {
    std::string_view out(reinterpret_cast<const char*>(data.data()), data.size());
    std::string joined;
    if (!held.empty()) {
      joined = std::move(held);
      joined.append(out);
      out = joined;
    }
    const size_t unfinished = UnfinishedSequence(out);
    held.assign(out.substr(out.size() - unfinished));
    out.remove_suffix(unfinished);
    if (out.empty()) return {};
    return sink(ssh::ByteView(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  };
}

}  // namespace vkt::ssh_client

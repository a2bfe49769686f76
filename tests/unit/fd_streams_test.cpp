// Output for a terminal: pieces of remote output in, the writes that reach the terminal out.

#include "ssh_client/fd_streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vkt::ssh_client {
namespace {

// Text ahead of an unfinished sequence goes out at once; the sequence is held and joined to the
// next piece. So "a ESC [?200" followed by "4lb" gives the writes "a" and "ESC [?2004lb". Holding
// has a limit: ESC [ with 70 digits is passed on without waiting for its final byte.
TEST(WholeSequences, AnUnfinishedSequenceGoesOutWithItsRest) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // Compared write by write, so the places where the output is divided must match as well as the
    // bytes.
    std::vector<std::string> writes;
  } cases[] = {
      {"text passes as it comes", {"ab", "cd"}, {"ab", "cd"}},
      {"whole sequences pass as they come",
       {"a\x1b[?2004l",
        "\x1b"
        "7b"},
       {"a\x1b[?2004l",
        "\x1b"
        "7b"}},
      {"a CSI cut in its parameters", {"a\x1b[?200", "4lb"}, {"a", "\x1b[?2004lb"}},
      {"cut after ESC", {"a\x1b", "[mb"}, {"a", "\x1b[mb"}},
      {"cut after an intermediate", {"\x1b(", "B"}, {"\x1b(B"}},
      {"cut twice", {"\x1b", "[1;", "31mx"}, {"\x1b[1;31mx"}},
      {"an ESC followed by text is no sequence to wait for", {"a\x1bxyz", "b"}, {"a\x1bxyz", "b"}},
      {"nor is a long run after ESC",
       {"\x1b[" + std::string(70, '1'), "m"},
       {"\x1b[" + std::string(70, '1'), "m"}},
      {"an unfinished sequence at the end is not written", {"a\x1b["}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> writes;
    // The sink keeps the held bytes between calls, so each case makes its own and inherits no
    // remainder from the one before.
    auto sink = WholeSequences([&writes](ssh::ByteView data) -> Status {
      writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
      return {};
    });
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(
          sink(ssh::ByteView(reinterpret_cast<const uint8_t*>(piece.data()), piece.size())));
    }
    EXPECT_EQ(writes, c.writes);
  }
}

// The writer's error must come back through the sink with its message unchanged.
TEST(WholeSequences, AFailedWriteIsReported) {
  auto sink =
      WholeSequences([](ssh::ByteView) -> Status { return MakeError("write: broken pipe"); });
  const std::string out = "x";
  auto st = sink(ssh::ByteView(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write: broken pipe");
}

}  // namespace
}  // namespace vkt::ssh_client

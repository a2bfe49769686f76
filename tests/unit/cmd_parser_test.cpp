/*
 * Tests the command line layer from single values up to whole command lines. Number and switch
 * parsing is checked directly, while the walk tests build the real command tree with recording run
 * functions, execute a command line against it and then look at which command ran, with which
 * option values and which positional words. Suggestions for mistyped commands are checked on the
 * same tree. The last group follows a secret option: it must be wiped from the caller's copy of
 * the arguments before the command runs, yet still reach that command.
 */
#include <gtest/gtest.h>

#include <map>

#include "cmd/flag.h"
#include "cmd/parser.h"
#include "cmd/tree.h"

namespace vkt::cmd {
namespace {

struct IntCase {
  std::string text;
  std::optional<int64_t> value;  // nullopt: an error
  std::string error;
};

class ParseIntTest : public ::testing::TestWithParam<IntCase> {};

// Without a prefix the number is decimal, and a leading 0 means octal, so "022" gives 2*8+2 = 18.
TEST_P(ParseIntTest, ReadsTheBaseFromThePrefix) {
  const IntCase& c = GetParam();
  const Result<int64_t> r = ParseInt(c.text);
  // Success and failure are kept apart by `value`, so a case expecting 0 is not mistaken for one
  // expecting an error.
  if (c.value) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, *c.value);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// The ending shared by the messages for malformed numbers; those for numbers too large have
// another.
const std::string kSyntax = ": invalid syntax";
// Underscores may stand between digits or right after a base prefix, but neither doubled nor in
// front. "08" fails because 8 is no octal digit. The smallest value is accepted although its
// magnitude is one more than the largest. In "99999999999999999999x" the overflow is met before
// the x is reached, so the range error is reported rather than the syntax error.
INSTANTIATE_TEST_SUITE_P(
    Bases, ParseIntTest,
    ::testing::Values(
        IntCase{"4022", 4022, ""}, IntCase{"022", 18, ""}, IntCase{"0x10", 16, ""},
        IntCase{"0X1f", 31, ""}, IntCase{"0b101", 5, ""}, IntCase{"0o17", 15, ""},
        IntCase{"0O17", 15, ""}, IntCase{"0", 0, ""}, IntCase{"-0x10", -16, ""},
        IntCase{"+7", 7, ""}, IntCase{"1_000", 1000, ""}, IntCase{"0x_ff", 255, ""},
        IntCase{"9223372036854775807", INT64_MAX, ""},
        IntCase{"-9223372036854775808", INT64_MIN, ""},
        IntCase{"08", std::nullopt, "strconv.ParseInt: parsing \"08\"" + kSyntax},
        IntCase{"0x", std::nullopt, "strconv.ParseInt: parsing \"0x\"" + kSyntax},
        IntCase{"0b2", std::nullopt, "strconv.ParseInt: parsing \"0b2\"" + kSyntax},
        IntCase{"abc", std::nullopt, "strconv.ParseInt: parsing \"abc\"" + kSyntax},
        IntCase{"", std::nullopt, "strconv.ParseInt: parsing \"\"" + kSyntax},
        IntCase{"-", std::nullopt, "strconv.ParseInt: parsing \"-\"" + kSyntax},
        IntCase{"1__0", std::nullopt, "strconv.ParseInt: parsing \"1__0\"" + kSyntax},
        IntCase{"_1", std::nullopt, "strconv.ParseInt: parsing \"_1\"" + kSyntax},
        IntCase{"1 ", std::nullopt, "strconv.ParseInt: parsing \"1 \"" + kSyntax},
        IntCase{"9223372036854775808", std::nullopt,
                "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
        IntCase{"-0x8000000000000001", std::nullopt,
                "strconv.ParseInt: parsing \"-0x8000000000000001\": value out of range"},
        IntCase{"99999999999999999999x", std::nullopt,
                "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"}));

// Upper case, lower case and a capital first letter are accepted; words such as "yes" are refused.
TEST(ParseBoolTest, AcceptsTheUsualForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  const auto bad = ParseBool("yes");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

// Runs the real command tree with run functions that record what they were called with.
class WalkTest : public ::testing::Test {
 protected:
  // Builds a new tree on every call, so no option value carries over from an earlier run. What the
  // run functions recorded is not reset, though: `ran` stays as it was if the next call runs
  // nothing.
  int Execute(std::vector<std::string> args) {
    // Makes one run function per command, each differing only in the name it records. Returning 0
    // lets Execute report success unless the parser itself objects.
    auto record = [this](const char* name) {
      return [this, name](Command& cmd, const std::vector<std::string>& a) {
        ran = name;
        ranCmd = &cmd;
        positional = a;
        return 0;
      };
    };
    // The functions are matched to commands by position, so this order has to agree with the one
    // NewVktCommand expects.
    root = NewVktCommand({record("root"), record("init"), record("login"), record("ssh"),
                          record("status"), record("logout"), record("config")});
    // Help and error texts go to the process's own streams, so both are captured around the call
    // and fetched right after it.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = ExecuteCommand(*root, args);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
  }
  std::string Value(const std::string& name) {
    const Flag* f = ranCmd->Lookup(name);
    if (!f) return "<none>";
    switch (f->kind) {
      case FlagKind::Switch: return f->switchValue ? "true" : "false";
      case FlagKind::Int: return std::to_string(f->intValue);
      case FlagKind::Text: return f->textValue;
      case FlagKind::TextList: {
        std::string joined;
        // Joined by commas in the order given: 1:h:2 and 3:h:4 become "1:h:2,3:h:4".
        for (const auto& v : f->listValue) joined += (joined.empty() ? "" : ",") + v;
        return joined;
      }
    }
    return "";
  }

  std::unique_ptr<Command> root;
  std::string ran;
  // Points into the tree that `root` owns, so it is valid only until the next Execute replaces
  // that tree.
  Command* ranCmd = nullptr;
  std::vector<std::string> positional;
  std::string out, err;
};

// An empty `ran` means that no run function may be called. `values` names just the options a case
// cares about; others are not compared.
struct WalkCase {
  std::string name;
  std::vector<std::string> args;
  std::string ran;
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
};

class WalkValuesTest : public WalkTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkValuesTest, GivesTheRunFunctionItsValues) {
  const WalkCase& c = GetParam();
  ASSERT_EQ(Execute(c.args), 0) << err;
  EXPECT_EQ(err, "");
  // Stops here on a mismatch because Value below follows `ranCmd`, which is null when nothing ran.
  ASSERT_EQ(ran, c.ran);
  for (const auto& [name, value] : c.values) EXPECT_EQ(Value(name), value) << name;
  EXPECT_EQ(positional, c.positional);
}

using V = std::map<std::string, std::string>;
using A = std::vector<std::string>;
// A short option takes its value attached, after = or as the next word, so -p0b101 and -p=-5 both
// work. Short switches can be grouped with one that takes a value: -NL5:h:6 sets N and gives L the
// rest. An option that needs a value takes the next word even if it names a command, so in
// `--work-dir init` no command is left and the root runs. In -hwX the help switch comes first, so
// help is shown and no run function is called, which is why that case expects an empty name.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalkValuesTest,
    ::testing::Values(
        WalkCase{"Defaults",
                 {"ssh", "a@b"},
                 "ssh",
                 {{"port", "4022"},
                  {"proxy-ssh-port", "4020"},
                  {"work-dir", "/var/lib/velkari"},
                  {"ssh-user-cert", "ssh_user-cert.pub"},
                  {"ssh-user-private-key", "ssh_user"},
                  {"ssh-host-ca-cert", "ssh_host_ca-cert.pub"},
                  {"proxy", ""}},
                 {"a@b"}},
        WalkCase{"StatusDefaults", {"status"}, "status", {{"format", "text"}}, {}},
        WalkCase{"StatusJson", {"status", "--format=json"}, "status", {{"format", "json"}}, {}},
        WalkCase{"Logout", {"logout"}, "logout", {{"proxy", ""}}, {}},
        WalkCase{"ConfigDefaults",
                 {"config"},
                 "config",
                 {{"port", "4022"}, {"proxy-ssh-port", "4020"}, {"hosts", ""}, {"proxy", ""}},
                 {}},
        WalkCase{"ConfigOptions",
                 {"config", "-J", "p.example", "-p", "22", "--proxy-ssh-port", "0x10", "--hosts",
                  "*.example db?"},
                 "config",
                 {{"port", "22"},
                  {"proxy-ssh-port", "16"},
                  {"hosts", "*.example db?"},
                  {"proxy", "p.example"}},
                 {}},
        WalkCase{"RootOptionBeforeCommand",
                 {"--auth-server", "A", "init", "-f", "F"},
                 "init",
                 {{"auth-server", "A"}, {"fingerprint", "F"}},
                 {}},
        WalkCase{"RootOptionAfterCommand",
                 {"init", "--fingerprint=F", "-a", "A"},
                 "init",
                 {{"auth-server", "A"}, {"fingerprint", "F"}},
                 {}},
        WalkCase{"ShortValueAttached",
                 {"-aA", "init", "-fF"},
                 "init",
                 {{"auth-server", "A"}, {"fingerprint", "F"}},
                 {}},
        WalkCase{"VersionBeforeCommandIsIgnored", {"-v", "init"}, "init", {}, {}},
        WalkCase{"OctalPort", {"ssh", "-p", "022", "x@y"}, "ssh", {{"port", "18"}}, {"x@y"}},
        WalkCase{"HexPort", {"ssh", "x@y", "--port=0x10"}, "ssh", {{"port", "16"}}, {"x@y"}},
        WalkCase{"BinaryAttached",
                 {"ssh", "-p0b101", "--proxy-ssh-port", "0o17"},
                 "ssh",
                 {{"port", "5"}, {"proxy-ssh-port", "15"}},
                 {}},
        WalkCase{"NegativeShortEquals", {"ssh", "-p=-5"}, "ssh", {{"port", "-5"}}, {}},
        WalkCase{"SwitchesAndFalse",
                 {"login", "--no-auth", "--rsa-cert=false", "--encrypt-key", "--no-redirect=0",
                  "--host", "h", "--user", "u", "-t", "T"},
                 "login",
                 {{"no-auth", "true"},
                  {"rsa-cert", "false"},
                  {"encrypt-key", "true"},
                  {"no-redirect", "false"},
                  {"host", "h"},
                  {"user", "u"},
                  {"token", "T"}},
                 {}},
        WalkCase{"DoubleDashEndsOptions",
                 {"ssh", "--", "-p", "1"},
                 "ssh",
                 {{"port", "4022"}},
                 {"-p", "1"}},
        // After user@host the first word that is no option starts the remote command: it and
        // everything after it are the command's, options or not.
        WalkCase{"RemoteCommandTakesTheRest",
                 {"ssh", "-t", "a@b", "-J", "P", "ls", "-l", "--port", "1", "--"},
                 "ssh",
                 {{"proxy", "P"}, {"tty", "true"}, {"port", "4022"}},
                 {"a@b", "ls", "-l", "--port", "1", "--"}},
        WalkCase{"ForwardingsAddUp",
                 {"ssh", "-L", "1:h:2", "a@b", "--local-forward=3:h:4", "-NL5:h:6"},
                 "ssh",
                 {{"local-forward", "1:h:2,3:h:4,5:h:6"}, {"no-command", "true"}},
                 {"a@b"}},
        WalkCase{"VersionFalse", {"--version=false"}, "root", {{"version", "false"}}, {}},
        WalkCase{"WorkDirSwallowsTheNextWord",
                 {"--work-dir", "init"},
                 "root",
                 {{"work-dir", "init"}},
                 {}},
        WalkCase{"EmptyTextValue", {"login", "--token="}, "login", {{"token", ""}}, {}},
        WalkCase{"ShortGroupOfSwitchAndValue", {"-hwX"}, "", {}, {}}),
    [](const auto& info) { return info.param.name; });

// Changed tells whether the option appeared on the command line, not what it was set to. The
// second call also shows that the mark does not survive into a new tree.
TEST_F(WalkTest, VersionCountsAsGivenWhateverItsValue) {
  ASSERT_EQ(Execute({"-v=false"}), 0);
  EXPECT_TRUE(ranCmd->Changed("version"));
  ASSERT_EQ(Execute({}), 0);
  EXPECT_FALSE(ranCmd->Changed("version"));
}

// Asking for help succeeds with status 0 and calls no run function. Only the first line is
// compared, which is enough to tell the help of init from that of the root.
TEST_F(WalkTest, HelpBeforeTheCommandShowsTheCommandsHelp) {
  ASSERT_EQ(Execute({"--help", "init"}), 0);
  EXPECT_EQ(ran, "");
  EXPECT_EQ(out.substr(0, out.find('\n')), "Initilization command");
}

TEST(SuggestionsTest, EditDistanceOrPrefixWithoutRegardToCase) {
  // No run functions are needed, as nothing is executed here.
  auto root = NewVktCommand({});
  // Added by hand so that `help` is in the tree; otherwise its absence from the suggestions below
  // would prove nothing.
  AddHelpCommand(*root);
  using S = std::vector<std::string>;
  // One edit away from login but three from logout, which is therefore not offered.
  EXPECT_EQ(Suggestions(*root, "logn"), S{"login"});
  EXPECT_EQ(Suggestions(*root, "LOGIN"), S{"login"});
  // Both match by prefix, and they come in the order of the tree.
  EXPECT_EQ(Suggestions(*root, "Lo"), (S{"login", "logout"}));
  EXPECT_EQ(Suggestions(*root, "statsu"), S{"status"});
  EXPECT_EQ(Suggestions(*root, "confg"), S{"config"});
  EXPECT_EQ(Suggestions(*root, "sh"), S{"ssh"});
  EXPECT_EQ(Suggestions(*root, "in"), S{"init"});
  EXPECT_EQ(Suggestions(*root, "logni"), S{"login"});  // two edits
  EXPECT_EQ(Suggestions(*root, "hlp"), S{});           // help is never suggested
  EXPECT_EQ(Suggestions(*root, "xyzzy"), S{});
  // The empty string is a prefix of every name, so all commands are listed except help.
  EXPECT_EQ(Suggestions(*root, ""), (S{"init", "login", "ssh", "status", "logout", "config"}));
}

}  // namespace
}  // namespace vkt::cmd

namespace vkt::cmd {
namespace {

// The token, however it is spelt, is wiped from the caller's copy of the command line before the
// login runs; the login still gets it whole, and taking it wipes the option's own copy.
TEST(SecretOptionTest, TokenIsWipedFromTheCommandLineBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wiped;  // the caller's copy once the run has started
  };
  // As long as the token "tok-123": wiping overwrites the characters in place and leaves the
  // length of the argument unchanged.
  const std::string z(7, '\0');
  // Covers the token as a separate word, after = and attached to the short option, in each case
  // with the text around it left intact.
  const Case cases[] = {
      {{"login", "--token", "tok-123", "-a", "a.example"},
       {"login", "--token", z, "-a", "a.example"}},
      {{"login", "--token=tok-123"}, {"login", "--token=" + z}},
      {{"login", "-t", "tok-123", "--user", "bob"}, {"login", "-t", z, "--user", "bob"}},
      {{"login", "-ttok-123"}, {"login", "-t" + z}},
      {{"-w", "x", "login", "-t=tok-123"}, {"-w", "x", "login", "-t=" + z}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> commandLine = c.args;  // stands for argv
    // Keeps what the callback was given, to show that the token is reported exactly once.
    std::vector<std::string> forgotten;
    std::vector<std::string> atRun;
    std::string taken;
    std::string leftInOption = "<unset>";
    // Stands in for the login command. It copies the command line as it finds it, which is how the
    // test sees that the wiping was done before the run and not after it.
    auto login = [&](Command& cmd, const std::vector<std::string>&) {
      atRun = commandLine;
      // Taking has to come before the plain read below, which then shows that the option's own
      // copy is empty.
      taken = cmd.TakeText("token").value;
      leftInOption = cmd.Text("token");
      return 0;
    };
    auto none = [](Command&, const std::vector<std::string>&) { return 0; };
    // The third place belongs to login.
    auto root = NewVktCommand({none, none, login, none, none, none, none});
    // The callback gets the bare secret, not the argument it came from, so it goes through all
    // arguments and WipeSecretIn finds the one that holds it. The secret is copied into
    // `forgotten`, since the view need not stay valid after the call.
    const int status = ExecuteCommand(*root, c.args, [&](std::string_view secret) {
      forgotten.emplace_back(secret);
      for (std::string& arg : commandLine) WipeSecretIn(arg.data(), arg.size(), secret);
    });
    EXPECT_EQ(status, 0);
    // The second word of each case serves as its label when a check fails.
    EXPECT_EQ(forgotten, std::vector<std::string>{"tok-123"}) << c.args[1];
    EXPECT_EQ(atRun, c.wiped) << c.args[1];
    EXPECT_EQ(taken, "tok-123") << c.args[1];
    EXPECT_EQ(leftInOption, "") << c.args[1];
  }
}

// A login without a token must not call the callback at all, not even with an empty secret.
TEST(SecretOptionTest, NoTokenNothingWiped) {
  auto none = [](Command&, const std::vector<std::string>&) { return 0; };
  auto root = NewVktCommand({none, none, none, none, none, none, none});
  std::vector<std::string> forgotten;
  EXPECT_EQ(ExecuteCommand(*root, {"login", "--user", "bob"},
                           [&](std::string_view secret) { forgotten.emplace_back(secret); }),
            0);
  EXPECT_TRUE(forgotten.empty());
}

}  // namespace
}  // namespace vkt::cmd

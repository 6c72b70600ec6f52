/*
 * Checks filled commands largely by running them: a command goes through a real shell, and what
 * its innermost printf prints is compared with the value put in. One list of awkward values is
 * combined with several nestings of shells and quotes for free text and words, and is reused for
 * passwords. The log copy, address refusals and slot rules are checked on the returned text and
 * status alone.
 */
#include "service/agent/command_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/utils/cmd.h"

namespace ostrel::agent {
namespace {

using ::testing::HasSubstr;

// What the innermost program prints when the command runs through a real shell.
std::string RunAndCapture(const std::string& command) {
  utils::CommandExecutorWithTimeout run{.cmd = command, .timeout = std::chrono::seconds(10)};
  const Status s = run.Execute();
  // EXPECT is needed here because ASSERT returns without a value, which a function returning a
  // string does not allow; the caller still compares whatever was printed.
  EXPECT_TRUE(s.ok()) << s.message() << "\n" << command << "\n" << run.stderr_buf;
  return run.Stdout();
}

// The touch entries leave a marker file if a shell runs them as code, which the tests look for
// after their loops. The entry with %s and %d shows that an inserted value is not read as template
// text.
const char* const kHostileValues[] = {
    "plain",
    "it's",
    "say \"hi\"",
    "a; touch /tmp/ostrel_template_pwned",
    "$(touch /tmp/ostrel_template_pwned)",
    "`touch /tmp/ostrel_template_pwned`",
    "two  blanks\tand tab",
    "back\\nslash-n",
    "real\nline break",
    "-leading-hyphen",
    "$HOME ${PATH} $1 $@",
    "* ? [a] ~",
    "a && b || c | d > e < f &",
    "'\"'\"\\\\'",
    "!bang %s %d 中文",
    "",
};

// `levels` must describe the quotes around the slot in `tmpl`, outermost first. In RemoteBashWord
// the slot lies in double quotes for the local shell, in single quotes for /bin/sh and unquoted
// for bash, hence kDouble, kSingle, kNone.
struct Layout {
  const char* name;
  const char* tmpl;
  std::vector<Quoting> levels;
};

// The local shell, a second shell as ssh's remote side gives it, and a third
// as a `bash -c '…'` inside that.
const Layout kLayouts[] = {
    {"LocalWord", "printf '%%s' %s", {Quoting::kNone}},
    {"LocalDoubleQuotes", "printf '%%s' \"%s\"", {Quoting::kDouble}},
    {"RemoteWord", "/bin/sh -c \"printf '%%s' %s\"", {Quoting::kDouble, Quoting::kNone}},
    {"RemoteBashWord",
     "/bin/sh -c \"/bin/bash -c 'printf %%s %s'\"",
     {Quoting::kDouble, Quoting::kSingle, Quoting::kNone}},
    {"RemoteInsideSingleQuotes",
     "/bin/sh -c \"printf '%%s' '%s'\"",
     {Quoting::kDouble, Quoting::kSingle}},
};

TEST(FillTemplateTest, FreeTextReachesTheFinalProgramLiterally) {
  for (const Layout& layout : kLayouts) {
    for (const char* value : kHostileValues) {
      Result<Command> cmd = FillTemplate(layout.tmpl, {FreeText(value, layout.levels)});
      ASSERT_TRUE(cmd.ok()) << cmd.status().message();
      EXPECT_EQ(RunAndCapture(cmd->text), value) << layout.name << ": " << cmd->text;
    }
  }
  EXPECT_FALSE(std::ifstream("/tmp/ostrel_template_pwned").good());
}

TEST(FillTemplateTest, WordsAreSplitAtBlanksAndEachStaysLiteral) {
  for (const Layout& layout : kLayouts) {
    // Splitting needs the slot unquoted in the innermost shell; between quotes the blanks would
    // stay part of one argument. Three of the five layouts remain.
    if (layout.levels.back() != Quoting::kNone) continue;
    // Each argument in brackets: "[a][b]"; printf prints "[]" for none.
    std::string tmpl = layout.tmpl;
    // The first %%s is printf's own format, not the slot. printf repeats the format for each
    // argument, so "real\nline break" prints [real][line][break].
    tmpl.replace(tmpl.find("%%s"), 3, "[%%s]");
    for (const char* value : kHostileValues) {
      std::string expected;
      std::istringstream words(value);
      for (std::string word; words >> word;) expected += "[" + word + "]";
      // An empty value fills the slot with nothing; printf then uses its format once, with an
      // empty string.
      if (expected.empty()) expected = "[]";
      Result<Command> cmd = FillTemplate(tmpl, {Words(value, layout.levels)});
      ASSERT_TRUE(cmd.ok()) << cmd.status().message();
      EXPECT_EQ(RunAndCapture(cmd->text), expected) << layout.name << ": " << cmd->text;
    }
  }
  EXPECT_FALSE(std::ifstream("/tmp/ostrel_template_pwned").good());
}

TEST(FillTemplateTest, PasswordIsTakenLiterallyAndMaskedInTheLoggedCopy) {
  for (const char* value : kHostileValues) {
    Result<Command> local = FillTemplate("printf '%%s' '%s'", {Password(value)});
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(RunAndCapture(local->text), value);
    EXPECT_EQ(local->logged, "printf '%s' '******'");

    // Password appends kSingle to the outer levels, giving {kDouble, kSingle}. For it's, the
    // single-quote pass gives it'\''s and the double-quote pass it'\\''s, which the local shell
    // turns back into the former.
    Result<Command> remote =
        FillTemplate("/bin/sh -c \"printf '%%s' '%s'\"", {Password(value, {Quoting::kDouble})});
    ASSERT_TRUE(remote.ok());
    EXPECT_EQ(RunAndCapture(remote->text), value);
  }
  // A password without single quotes gives exactly the template's command.
  EXPECT_EQ(FillTemplate("ipmitool -P '%s'", {Password("Abc123!@#")})->text,
            "ipmitool -P 'Abc123!@#'");
  EXPECT_EQ(FillTemplate("ipmitool -P '%s'", {Password("a'b")})->text, "ipmitool -P 'a'\\''b'");
}

TEST(FillTemplateTest, AddressesAreCheckedBeforeAnythingRuns) {
  const struct {
    const char* value;
    bool ok;
  } cases[] = {
      {"10.0.0.1", true},        {"fe80::1", true},      {"host-1.site", true}, {"", false},
      {"-oProxyCommand", false}, {"10.0.0.1;id", false}, {"10.0.0.1 x", false}, {"$(id)", false},
      {"a`id`", false},          {"10.0.0.1\n", false},  {"a/b", false},        {"a'b", false},
  };
  for (const auto& c : cases) {
    Result<Command> cmd = FillTemplate("ssh -l root %s \"x\"", {Address("ks_ip", c.value)});
    EXPECT_EQ(cmd.ok(), c.ok) << c.value;
    if (!c.ok) {
      // The refusal must carry the name given to Address, so that a command with several addresses
      // shows which one was refused.
      EXPECT_THAT(cmd.status().message(), HasSubstr("ks_ip"));
    } else {
      EXPECT_EQ(cmd->text, std::string("ssh -l root ") + c.value + " \"x\"");
    }
  }
}

// An address a record may lack is checked when present and, when empty,
// still reaches the remote program as an argument of its own.
TEST(FillTemplateTest, AnOptionalAddressKeepsItsPlaceWhenEmpty) {
  const std::string tmpl = "/bin/sh -c \"printf '[%%s]' %s %s\"";
  Result<Command> empty =
      FillTemplate(tmpl, {Address("ip", "10.0.0.1"), OptionalAddress("ks_ip", "", "''")});
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_EQ(RunAndCapture(empty->text), "[10.0.0.1][]");
  Result<Command> given =
      FillTemplate(tmpl, {Address("ip", "10.0.0.1"), OptionalAddress("ks_ip", "10.1.1.1", "''")});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(RunAndCapture(given->text), "[10.0.0.1][10.1.1.1]");
  Result<Command> unsafe =
      FillTemplate(tmpl, {Address("ip", "10.0.0.1"), OptionalAddress("ks_ip", "$(id)", "''")});
  EXPECT_THAT(unsafe.status().message(), HasSubstr("unsafe value for ks_ip"));
}

TEST(FillTemplateTest, SlotsAndLiteralPercent) {
  // %% becomes one percent sign without using a value, and %d is copied as it stands, so two
  // values fill this template exactly.
  EXPECT_EQ(FillTemplate("a %s b %s 100%% %d", {Setting("x"), Setting("y")})->text,
            "a x b y 100% %d");
  EXPECT_FALSE(FillTemplate("a %s %s", {Setting("x")}).ok());
  EXPECT_FALSE(FillTemplate("a %s", {Setting("x"), Setting("y")}).ok());
  // Settings are the agent's own configuration and go in as they are.
  EXPECT_EQ(FillTemplate("wget http://%s/x", {Setting("scripts:8080")})->text,
            "wget http://scripts:8080/x");
}

}  // namespace
}  // namespace ostrel::agent

// Safe filling of command templates.
//
// A template is a fixed command line whose `%s` slots take values in order.
// The values come from records and requests, so they are data: whatever they
// hold, they must not change what the command does.
//
//   Result<std::string> cmd = FillTemplate(
//       "/usr/bin/ssh -i %s -l root %s \"bash x.sh %s &\"",
//       {Setting(env.settings.key_file), Address(rec.ip),
//        FreeText(params, {Quoting::kDouble, Quoting::kNone})});
//
// Kinds of value:
// - Setting: a value of the agent's own configuration, inserted as it is.
// - Address: inserted only if non-empty, made of letters, digits, dots,
//   colons and hyphens and not beginning with a hyphen; otherwise filling
//   fails and nothing may run. An empty address would shift the words after
//   it (ssh would take the remote command for its destination).
// - OptionalAddress: an address that a record may lack; checked as an
//   address when present, and written as `when_empty` when empty (`''` where
//   the program must still get the argument).
// - Password: the slot stands inside single quotes of the template; each
//   single quote of the value is written as '\'' so the shell takes every
//   character literally.
// - FreeText: reaches its final program as one literal word (or literal text
//   inside the quotes the slot stands in) through every level of quoting that
//   the slot lies in, listed from the local shell inwards.
// - Words: split at blanks (space, tab, line break) as a shell splits an
//   unquoted value; each word reaches the final program as one literal
//   argument, in order. The innermost level must be Quoting::kNone.
//
// Thread safety: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/status.h"
#include "common/utils/cmd.h"

namespace ostrel::agent {

// How the text around a slot is quoted at one level of shell parsing.
enum class Quoting {
  kNone,    // unquoted: the value becomes one single-quoted word
  kSingle,  // inside '...'
  kDouble,  // inside "..."
};

struct TemplateValue {
  enum class Kind { kSetting, kAddress, kOptionalAddress, kPassword, kFreeText, kWords } kind;
  std::string_view text;
  // Free text and passwords: the quoting of each shell level that parses the
  // slot, outermost (the local shell) first.
  std::vector<Quoting> levels;
  std::string_view name;             // the value's name in errors ("ip", "ks_ip", ...)
  std::string_view when_empty = {};  // an optional address's text when it is empty
};

inline TemplateValue Setting(std::string_view text) {
  return {TemplateValue::Kind::kSetting, text, {}, {}};
}
inline TemplateValue Address(std::string_view name, std::string_view text) {
  return {TemplateValue::Kind::kAddress, text, {}, name};
}
inline TemplateValue OptionalAddress(std::string_view name, std::string_view text,
                                     std::string_view when_empty) {
  return {TemplateValue::Kind::kOptionalAddress, text, {}, name, when_empty};
}
// A password in a single-quoted slot; `outer` lists the levels around those
// quotes, outermost first (empty when the local shell reads them).
inline TemplateValue Password(std::string_view text, std::vector<Quoting> outer = {}) {
  outer.push_back(Quoting::kSingle);
  return {TemplateValue::Kind::kPassword, text, std::move(outer), {}};
}
inline TemplateValue FreeText(std::string_view text, std::vector<Quoting> levels) {
  return {TemplateValue::Kind::kFreeText, text, std::move(levels), {}};
}
inline TemplateValue Words(std::string_view text, std::vector<Quoting> levels) {
  return {TemplateValue::Kind::kWords, text, std::move(levels), {}};
}

// The mask that stands for a password in logged copies of a command.
inline constexpr std::string_view kPasswordMask = "******";

// A filled command: the text that runs, and the copy that logs show, in
// which every password slot holds the mask.
struct Command {
  std::string text;
  std::string logged;
  // Environment entries for this one command: where a secret travels
  // instead of the command line (ipmitool -E reads IPMI_PASSWORD).
  utils::CommandEnv env;
};

// True for a value that may stand in a command as an address.
bool IsSafeAddress(std::string_view value);

// Fills the slots in order ("%%" is a literal percent sign). Fails, with
// nothing to run, when an address is unsafe or the number of values does not
// match the slots.
Result<Command> FillTemplate(std::string_view tmpl, const std::vector<TemplateValue>& values);

// `text` written so that a shell reading it at `levels` (outermost first)
// hands the innermost program exactly `text`.
std::string QuoteForLevels(std::string_view text, const std::vector<Quoting>& levels);

}  // namespace ostrel::agent

/*
 * Turns a template and its values into a shell command and a log copy in one left-to-right pass.
 * Each slot's value is rendered by its kind: inserted as given, checked as an address, or quoted.
 * Quoting works from the innermost shell outwards, because each outer shell strips one layer
 * before passing the text on. A value that fails to render ends the filling with an error, so no
 * partly filled command is returned.
 */
#include "service/agent/command_template.h"

#include <cctype>

namespace ostrel::agent {
namespace {

void AppendSingleQuotedBody(std::string_view text, std::string& out) {
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";  // close, an escaped quote, reopen
    } else {
      out += c;
    }
  }
}

void AppendDoubleQuotedBody(std::string_view text, std::string& out) {
  for (char c : text) {
    // The characters that keep a meaning between double quotes.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
}

// `text` as it must be written at a level quoted by `q` to reach the next
// level unchanged.
std::string QuoteAt(std::string_view text, Quoting q) {
  std::string out;
  out.reserve(text.size() + 8);
  switch (q) {
    case Quoting::kNone:
      out += '\'';
      AppendSingleQuotedBody(text, out);
      out += '\'';
      break;
    case Quoting::kSingle:
      AppendSingleQuotedBody(text, out);
      break;
    case Quoting::kDouble:
      AppendDoubleQuotedBody(text, out);
      break;
  }
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Each blank-separated word of `text` quoted for `levels`, joined by blanks.
std::string QuoteWords(std::string_view text, const std::vector<Quoting>& levels) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (IsBlank(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    // The blank stays outside the quotes, so the innermost shell splits there, and a run of blanks
    // shrinks to one. Text without words gives an empty result, hence no argument at all.
    if (!out.empty()) out += ' ';
    out += QuoteForLevels(text.substr(i, end - i), levels);
    i = end;
  }
  return out;
}

Result<std::string> Render(const TemplateValue& v) {
  switch (v.kind) {
    case TemplateValue::Kind::kSetting:
      return std::string(v.text);
    case TemplateValue::Kind::kOptionalAddress:
      // The replacement text goes in unchecked and unquoted; a non-empty value falls through to
      // the same check as a required address.
      if (v.text.empty()) return std::string(v.when_empty);
      [[fallthrough]];
    case TemplateValue::Kind::kAddress:
      if (!IsSafeAddress(v.text)) {
        return Status::Error("unsafe value for " + std::string(v.name) + ": \"" +
                             std::string(v.text) + "\" is not an address; the command was not run");
      }
      return std::string(v.text);
    case TemplateValue::Kind::kPassword:
    case TemplateValue::Kind::kFreeText:
      return QuoteForLevels(v.text, v.levels);
    case TemplateValue::Kind::kWords:
      return QuoteWords(v.text, v.levels);
  }
  return Status::Error("unknown template value");
}

}  // namespace

bool IsSafeAddress(std::string_view value) {
  if (value.empty() || value.front() == '-') return false;
  // std::isalnum is undefined for most negative values, which a plain char may hold, hence the
  // unsigned loop variable.
  for (unsigned char c : value) {
    if (!std::isalnum(c) && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

std::string QuoteForLevels(std::string_view text, const std::vector<Quoting>& levels) {
  if (levels.empty()) return std::string(text);
  // Quote for the innermost shell first, then protect that text from each
  // shell outside it.
  std::string out(text);
  // For a'b with {kDouble, kNone}, the kNone pass gives 'a'\''b' and the kDouble pass doubles the
  // backslash, giving 'a'\\''b'; the outer shell undoes that second step.
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    out = QuoteAt(out, *level);
  }
  return out;
}

Result<Command> FillTemplate(std::string_view tmpl, const std::vector<TemplateValue>& values) {
  Command out;
  out.text.reserve(tmpl.size() + 64);
  auto literal = [&out](std::string_view piece) {
    out.text += piece;
    out.logged += piece;
  };
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A percent sign that ends the template is literal; testing for it here also keeps tmpl[i + 1]
    // in range below.
    if (tmpl[i] != '%' || i + 1 == tmpl.size()) {
      literal(tmpl.substr(i, 1));
    } else if (tmpl[i + 1] == '%') {
      literal("%");
      ++i;
    } else if (tmpl[i + 1] == 's') {
      if (next == values.size())
        return Status::Error("command template has more slots than values");
      const TemplateValue& value = values[next++];
      Result<std::string> v = Render(value);
      if (!v.ok()) return v.status();
      // The inserted value is not scanned again, so a %s inside it takes no slot.
      out.text += *v;
      out.logged += value.kind == TemplateValue::Kind::kPassword ? std::string(kPasswordMask) : *v;
      ++i;
    } else {
      // Only the percent sign is copied here; the next pass copies the character after it, so %d
      // stays %d.
      literal(tmpl.substr(i, 1));
    }
  }
  if (next != values.size()) return Status::Error("command template has fewer slots than values");
  return out;
}

}  // namespace ostrel::agent

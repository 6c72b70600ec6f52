#include "api/v1/relay_body.h"

#include <utility>

#include "common/core/text.h"

namespace ostrel::api::v1 {
namespace {

nlohmann::json* Member(nlohmann::json& object, std::string_view key) {
  nlohmann::json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (folded == nullptr && EqualFoldAscii(it.key(), key)) {
      folded = &it.value();
    }
  }
  return folded;
}

}  // namespace

// JSON as the relay writes it: object keys sorted, no blanks, and < > & and
// the two line separators escaped. Those characters can only occur inside
// strings, so escaping them in the whole text is exact.
std::string RelayJson(const nlohmann::json& value) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else if (ch == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

// Reads the relay body: one JSON object, keys in any letter case, strings
// where strings belong. Its parts are moved out of the parsed tree.
Result<RelayRequest> ParseRelayRequest(std::string_view text) {
  // Copying or printing a tree recurses once per level: a deep one would end
  // the process on a stack overflow.
  if (!JsonNestingWithin(text, kMaxJsonNesting)) return Status::Error(std::string(kJsonTooDeep));
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Status::Error("invalid JSON");
  if (!doc.is_object()) return Status::Error("the request body must be a JSON object");
  RelayRequest req;
  auto read_string = [&](std::string_view key, std::string& out) -> Status {
    nlohmann::json* v = Member(doc, key);
    if (v == nullptr || v->is_null()) return Status::Ok();
    if (!v->is_string()) return Status::Error(std::string(key) + " must be a string");
    out = std::move(v->get_ref<std::string&>());
    return Status::Ok();
  };
  if (Status s = read_string("method", req.method); !s.ok()) return s;
  if (Status s = read_string("url", req.url); !s.ok()) return s;
  if (nlohmann::json* body = Member(doc, "body")) req.body = std::move(*body);
  if (nlohmann::json* header = Member(doc, "header"); header != nullptr && !header->is_null()) {
    if (!header->is_object()) return Status::Error("header must be an object");
    for (auto it = header->begin(); it != header->end(); ++it) {
      if (!it.value().is_string()) return Status::Error("header values must be strings");
      req.header[it.key()] = std::move(it.value().get_ref<std::string&>());
    }
  }
  return req;
}

}  // namespace ostrel::api::v1

/*
 * Builds the reply envelope as JSON text and puts it on the HTTP response. Response goes through
 * ResponseWithStatus, which looks up the code's message, encodes the envelope and hands it to
 * Gin::Data, where status, body and content type are set together.
 */
#include "common/uniform/response.h"

#include "common/core/json_string.h"

namespace ostrel::uniform {

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonString(text, out, JsonStringStyle::kHtmlSafe);
  return out;
}

std::string EncodeEnvelope(const ResponseFormatter& envelope) {
  std::string out;
  // The fixed text and the message's quotes take 39 bytes, which leaves 9 for the code and a
  // possible []; escapes can still make the string grow.
  out.reserve(48 + envelope.meta.message.size() + envelope.data.size());
  out += R"({"meta":{"code":)";
  out += std::to_string(envelope.meta.code);
  out += R"(,"message":)";
  AppendJsonString(envelope.meta.message, out, JsonStringStyle::kHtmlSafe);
  out += R"(},"data":)";
  // Appended unescaped, so data must already be valid JSON.
  out += envelope.data.empty() ? std::string_view("[]") : std::string_view(envelope.data);
  out += '}';
  return out;
}

std::string_view Gin::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

std::string Gin::Query(const std::string& name) const {
  auto it = req_.params.find(name);
  return it == req_.params.end() ? std::string() : it->second;
}

void Gin::Data(int status, std::string_view content_type, std::string body) {
  res_.status = status;
  res_.body = std::move(body);
  // Headers are a multimap and set_header adds an entry, so without the erase a second answer
  // would carry two content types.
  res_.headers.erase("Content-Type");
  res_.set_header("Content-Type", std::string(content_type));
}

void Gin::String(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", std::string(text));
}

void Response(Gin& c, RetCode code, std::string_view data) {
  ResponseWithStatus(c, 200, code, data);
}

void ResponseWithStatus(Gin& c, int http_status, RetCode code, std::string_view data) {
  ResponseFormatter envelope{Meta{code, std::string(GetMsg(code))}, std::string(data)};
  c.Data(http_status, kJsonContentType, EncodeEnvelope(envelope));
}

}  // namespace ostrel::uniform

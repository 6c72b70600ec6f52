// Decoding of the record codec: the choice between its two readers, and the
// error texts they share.
#include <string>

#include "internal/entity/json_codec.h"
#include "internal/entity/json_decode_internal.h"

namespace ostrel::entity::json {

namespace internal {
namespace {

thread_local bool parsed_first_only = false;

}  // namespace

ScopedParsedFirstOnly::ScopedParsedFirstOnly() : was_(parsed_first_only) {
  parsed_first_only = true;
}
ScopedParsedFirstOnly::~ScopedParsedFirstOnly() { parsed_first_only = was_; }

std::string PathText(const Path& path) {
  if (path.parent == nullptr) return std::string(path.key);
  return PathText(*path.parent) + "." + std::string(path.key);
}

Status TypeError(std::string_view value, const Path& path, std::string_view type) {
  return Status::Error("json: cannot unmarshal " + std::string(value) + " into field " +
                       PathText(path) + " of type " + std::string(type));
}

std::string TypeName(const Field& f) {
  switch (f.kind) {
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kInt64:
      return "int64";
    case Kind::kTime:
      return "Time";
    case Kind::kList:
      return "[]" + std::string(f.element->type_name);
  }
  return "";
}

Status ListTooLong(const Path& path) {
  return Status::Error("json: list " + PathText(path) + " longer than " +
                       std::to_string(kMaxListElements) + " elements");
}

Status DecodeObjectParsedFirst(std::string_view text, const Table& table, void* record) {
  return DecodeWithDom(text, table, record);
}

}  // namespace internal

Status DecodeObject(std::string_view text, const Table& table, void* record) {
  // Bigger texts skip the pass: its buffers, like the parser's, would stay
  // with the thread at their size.
  if (text.size() <= internal::kReusedParserLimit && !internal::parsed_first_only &&
      internal::DecodeInOnePass(text, table, record)) {
    return Status::Ok();
  }
  return internal::DecodeWithDom(text, table, record);
}

}  // namespace ostrel::entity::json

// The record codec's reference reader: simdjson parses the whole text into a
// tree, then the tree is read into the record. It reads any JSON, and its
// outcome is the codec's for every text.
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "common/core/text.h"
#include "internal/entity/json_codec.h"
#include "internal/entity/json_decode_internal.h"

namespace ostrel::entity::json::internal {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string_view KindName(element_type type) {
  switch (type) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      break;
  }
  return "number";
}

// A number that is not a whole int64, named with its value.
Status NumberError(element value, const Path& path) {
  std::string text = "number ";
  char buf[32];
  std::to_chars_result r{buf, {}};
  if (uint64_t u; value.get_uint64().get(u) == simdjson::SUCCESS) {
    r = std::to_chars(buf, buf + sizeof buf, u);
  } else if (double d; value.get_double().get(d) == simdjson::SUCCESS) {
    r = std::to_chars(buf, buf + sizeof buf, d);
  }
  text.append(buf, r.ptr);
  return TypeError(text, path, "int64");
}

Status DecodeRecord(element value, const Table& table, void* record, const Path& path);

// One value of the tree, as StoreValue reads it.
class TreeValue {
 public:
  explicit TreeValue(element value) : value_(value), type_(value.type()) {}

  bool IsNull() const { return type_ == element_type::NULL_VALUE; }
  bool GetString(std::string_view& out) const {
    return value_.get_string().get(out) == simdjson::SUCCESS;
  }
  bool GetBool(bool& out) const { return value_.get_bool().get(out) == simdjson::SUCCESS; }
  // A number beyond int64 or with a fraction fails here and is named by
  // Refuse.
  bool GetInt64(int64_t& out) const { return value_.get_int64().get(out) == simdjson::SUCCESS; }
  bool IsList() { return value_.get_array().get(items_) == simdjson::SUCCESS; }

  Status ReadList(const Field& f, void* member, const Path& path) const {
    // Checked whether stored or not, as the one-pass reader does.
    if (Status s = StartList(f, member, items_.size(), path); !s.ok()) return s;
    for (element item : items_) {
      void* slot = AppendElement(f, member);
      // A null element stays a default one.
      if (item.type() == element_type::NULL_VALUE) continue;
      if (item.type() != element_type::OBJECT) {
        return TypeError(KindName(item.type()), path, f.element->type_name);
      }
      Status s = DecodeRecord(item, *f.element, slot, path);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  }

  Status Refuse(const Field& f, const Path& path) const {
    if (f.kind == Kind::kInt64 &&
        (type_ == element_type::UINT64 || type_ == element_type::DOUBLE)) {
      return NumberError(value_, path);
    }
    return TypeError(KindName(type_), path, TypeName(f));
  }

 private:
  element value_;
  element_type type_;
  simdjson::dom::array items_;  // set by IsList
};

// Reads the object `value` into `record`; a null `record` only checks it.
Status DecodeRecord(element value, const Table& table, void* record, const Path& path) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) {
    return Status::Error("json: cannot unmarshal " + std::string(KindName(value.type())) +
                         " into value of type " + std::string(table.type_name));
  }
  FieldKeys keys(table, record);
  for (simdjson::dom::key_value_pair kv : object) {
    const Slot slot = keys.Take(kv.key);
    if (slot.field == nullptr) continue;
    const Path here{&path, slot.field->key};
    TreeValue item(kv.value);
    Status s = StoreValue(*slot.field, item, slot.member, here);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// A copy of `text` with every byte that is not part of valid UTF-8 replaced
// by U+FFFD, as the strings of the controller's and the scripts' JSON are
// read elsewhere.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    const size_t n = Utf8SequenceLength(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.data(), n);
      text.remove_prefix(n);
    }
  }
  return out;
}

Status ParseError(simdjson::error_code code) {
  if (code == simdjson::EMPTY) return Status::Error("unexpected end of JSON input");
  if (code == simdjson::DEPTH_ERROR) return Status::Error(std::string(kJsonTooDeep));
  return Status::Error(std::string("json: ") + simdjson::error_message(code));
}

// Whether `text` has more than `limit` bytes that open an object or an
// array, inside strings or not. A text with no more of them cannot nest
// deeper than `limit`, so only texts with more need JsonNestingWithin's walk
// byte by byte, which would otherwise cost a record as much as parsing it.
bool MoreOpeningsThan(std::string_view text, size_t limit) {
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i case_bit = _mm_set1_epi8(0x20);  // '[' | 0x20 == '{', and no other byte
  const __m128i open = _mm_set1_epi8('{');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i openings = _mm_cmpeq_epi8(_mm_or_si128(v, case_bit), open);
    // Bit by bit: most blocks have none, and the count stops soon past the
    // limit (without -mpopcnt, std::popcount is a library call).
    for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(openings)); m != 0; m &= m - 1) {
      if (++count > limit) return true;
    }
  }
#endif
  for (; i < text.size(); ++i) count += (static_cast<unsigned char>(text[i]) | 0x20) == '{';
  return count > limit;
}

// The parser's own nesting limit. It does not count an empty innermost
// container as a level (with a limit of 65 it takes 64 levels of non-empty
// containers, and 65 when the innermost is empty), so it cannot be the exact
// limit; it bounds the parser's work and memory, and JsonNestingWithin
// decides.
constexpr size_t kParserMaxDepth = kMaxJsonNesting + 1;

// Sets the parser's nesting limit once, keeping the room it has; the parser
// keeps the limit as it grows.
simdjson::error_code LimitDepth(simdjson::dom::parser& parser, size_t text_size) {
  if (parser.max_depth() == kParserMaxDepth) return simdjson::SUCCESS;
  return parser.allocate(std::max(parser.capacity(), text_size), kParserMaxDepth);
}

}  // namespace

Status DecodeWithDom(std::string_view text, const Table& table, void* record) {
  if (MoreOpeningsThan(text, kMaxJsonNesting) && !JsonNestingWithin(text, kMaxJsonNesting)) {
    return Status::Error(std::string(kJsonTooDeep));
  }

  thread_local simdjson::dom::parser reused;
  std::unique_ptr<simdjson::dom::parser> own;
  simdjson::dom::parser* parser = &reused;
  if (text.size() > kReusedParserLimit) {
    own = std::make_unique<simdjson::dom::parser>();
    parser = own.get();
  }
  if (simdjson::error_code code = LimitDepth(*parser, text.size()); code != simdjson::SUCCESS) {
    return ParseError(code);
  }

  element root;
  simdjson::error_code code = parser->parse(text.data(), text.size()).get(root);
  std::string repaired;
  if (code == simdjson::UTF8_ERROR) {
    repaired = ReplaceInvalidUtf8(text);
    code = parser->parse(repaired.data(), repaired.size()).get(root);
  }
  if (code != simdjson::SUCCESS) return ParseError(code);

  const Path top{nullptr, table.type_name};
  return DecodeRecord(root, table, record, top);
}

}  // namespace ostrel::entity::json::internal

// Decoding of the record codec: simdjson parses the whole text into a tree,
// then the tree is read into the record. Parsing first means nesting that is
// too deep, then every syntax error anywhere, and only then the first wrong
// value, decides the outcome.
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "common/core/text.h"
#include "internal/entity/json_codec.h"

namespace ostrel::entity::json {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The chain of keys from the top record to the value being read, walked only
// to name a field in an error.
struct Path {
  const Path* parent;
  std::string_view key;
};

std::string PathText(const Path& path) {
  if (path.parent == nullptr) return std::string(path.key);
  return PathText(*path.parent) + "." + std::string(path.key);
}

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

Status TypeError(std::string_view value, const Path& path, std::string_view type) {
  return Status::Error("json: cannot unmarshal " + std::string(value) + " into field " +
                       PathText(path) + " of type " + std::string(type));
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

// Keys are short; comparing them eight bytes at a time in line beats a call
// to memcmp.
bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Where the value of one key goes.
struct Slot {
  const Field* field;  // null: no field has the key, and the value is ignored
  void* member;        // null: the value is checked, not stored
};

// The key rule for the keys of one object, in the order they come: a key goes
// to the field whose key it equals, else to the one it equals without regard
// to ASCII letter case. A field that some key named exactly takes values from
// such keys only, whatever the order; a key in other case is then checked but
// not stored. Of two keys stored in one field the later wins, as each value
// is stored when its key is taken.
class FieldKeys {
 public:
  // A null `record` only checks.
  FieldKeys(const Table& table, void* record) : table_(table), record_(record) {}

  Slot Take(std::string_view key) {
    // Records have their keys in table order, so the field after the last
    // one taken is most likely next. The keys of a table differ even without
    // regard to case, so the one field a key matches that way is also the
    // only one it could match exactly.
    const auto fields = table_.fields;
    const size_t n = fields.size();
    if (hint_ < n && KeyEquals(fields[hint_].key, key)) return Take(hint_, true);
    for (size_t k = 0, i = hint_ < n ? hint_ : 0; k < n; ++k, i = (i + 1 == n ? 0 : i + 1)) {
      if (EqualFoldAscii(fields[i].key, key)) return Take(i, KeyEquals(fields[i].key, key));
    }
    return {nullptr, nullptr};
  }

 private:
  Slot Take(size_t index, bool exact) {
    hint_ = index + 1;
    const Field& f = table_.fields[index];
    void* member = nullptr;
    if (record_ != nullptr && (exact || !exact_seen_[index])) member = f.member(record_);
    if (exact) exact_seen_.set(index);
    return {&f, member};
  }

  const Table& table_;
  void* const record_;
  std::bitset<Table::kMaxFields> exact_seen_;
  size_t hint_ = 0;
};

Status DecodeRecord(element value, const Table& table, void* record, const Path& path);

// Reads a list into `member`; a null `member` only checks it.
Status DecodeList(const Field& f, simdjson::dom::array items, void* member, const Path& path) {
  // Checked whether stored or not: a list that a key in other case names is
  // refused as one that is stored.
  if (items.size() > kMaxListElements) return ListTooLong(path);
  if (member != nullptr) f.list->reset(member, true, items.size());
  for (element item : items) {
    void* slot = member != nullptr ? f.list->append(member) : nullptr;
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

// Stores `value` in `member` as the field's kind wants it; a null `member`
// only checks the value. null leaves a scalar as it was.
Status DecodeValue(const Field& f, element value, void* member, const Path& path) {
  const element_type type = value.type();
  if (type == element_type::NULL_VALUE) {
    if (member != nullptr && f.kind == Kind::kList) f.list->reset(member, false, 0);
    return Status::Ok();
  }
  switch (f.kind) {
    case Kind::kString: {
      std::string_view s;
      if (value.get_string().get(s) != simdjson::SUCCESS) break;
      if (member != nullptr) {
        std::string& m = *static_cast<std::string*>(member);
        m.clear();
        m.append(s.data(), s.size());
      }
      return Status::Ok();
    }
    case Kind::kBool: {
      bool b;
      if (value.get_bool().get(b) != simdjson::SUCCESS) break;
      if (member != nullptr) *static_cast<bool*>(member) = b;
      return Status::Ok();
    }
    case Kind::kInt64: {
      if (type == element_type::UINT64 || type == element_type::DOUBLE) {
        return NumberError(value, path);
      }
      int64_t n;
      if (value.get_int64().get(n) != simdjson::SUCCESS) break;
      if (member != nullptr) *static_cast<int64_t*>(member) = n;
      return Status::Ok();
    }
    case Kind::kTime: {
      std::string_view s;
      if (value.get_string().get(s) != simdjson::SUCCESS) break;
      Result<Time> t = ParseRFC3339(s);
      if (!t.ok()) return t.status();
      if (member != nullptr) *static_cast<Time*>(member) = *t;
      return Status::Ok();
    }
    case Kind::kList: {
      simdjson::dom::array items;
      if (value.get_array().get(items) != simdjson::SUCCESS) break;
      return DecodeList(f, items, member, path);
    }
  }
  return TypeError(KindName(type), path, TypeName(f));
}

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
    Status s = DecodeValue(*slot.field, kv.value, slot.member, here);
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

// Documents up to this size are parsed with the thread's parser, which keeps
// its buffers; bigger ones get a parser of their own so that one large body
// does not pin its memory to the thread.
constexpr size_t kReusedParserLimit = 1 << 20;

}  // namespace

Status DecodeObject(std::string_view text, const Table& table, void* record) {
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

}  // namespace ostrel::entity::json

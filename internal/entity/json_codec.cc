#include "internal/entity/json_codec.h"

#include <simdjson.h>

#include <array>
#include <bitset>
#include <charconv>
#include <cstring>
#include <memory>

namespace ostrel::entity::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence that starts `s`, or 0 when its first
// byte starts none (overlong forms, surrogates and values past U+10FFFF are
// invalid). An invalid byte counts alone, so each one becomes one U+FFFD.
size_t Utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto in = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 < 0xF0) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// ASCII bytes that go out as they are.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 128; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// Collects small pieces in a stack buffer and appends them to the output in
// large blocks: a std::string append is an out-of-line call, too costly per
// character or per comma.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  ~Sink() { Flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Put(char c) {
    if (used_ == kSize) Flush();
    buf_[used_++] = c;
  }
  void Put(std::string_view s) {
    if (s.size() > kSize - used_) {
      Flush();
      if (s.size() > kSize / 2) {
        out_.append(s);
        return;
      }
    }
    std::memcpy(buf_ + used_, s.data(), s.size());
    used_ += s.size();
  }
  void PutInt(int64_t v) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    (void)ec;  // 24 characters hold any int64
    Put(std::string_view(digits, end - digits));
  }
  // The output with everything put so far, for writers that append to it
  // directly.
  std::string& Flushed() {
    Flush();
    return out_;
  }

 private:
  void Flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

  static constexpr size_t kSize = 1024;
  std::string& out_;
  size_t used_ = 0;
  char buf_[kSize];
};

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Whether one of the eight bytes of `w` is zero.
constexpr uint64_t HasZeroByte(uint64_t w) { return (w - kOnes) & ~w & kHighBits; }

// Whether one of the eight bytes of `w` is not plain ASCII (see kPlainAscii).
// May also flag a plain byte, but only in a word that holds a special one.
constexpr bool HasSpecialByte(uint64_t w) {
  const uint64_t control = (w - 0x20 * kOnes) & ~w & kHighBits;
  return ((w & kHighBits) | control | HasZeroByte(w ^ ('"' * kOnes)) |
          HasZeroByte(w ^ ('\\' * kOnes)) | HasZeroByte(w ^ ('<' * kOnes)) |
          HasZeroByte(w ^ ('>' * kOnes)) | HasZeroByte(w ^ ('&' * kOnes))) != 0;
}

// Length of the run of plain ASCII bytes at the start of `s`.
size_t PlainPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (HasSpecialByte(w)) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80 &&
         kPlainAscii[static_cast<unsigned char>(s[i])]) {
    ++i;
  }
  return i;
}

void PutString(std::string_view s, Sink& out) {
  out.Put('"');
  while (!s.empty()) {
    const size_t plain = PlainPrefix(s);
    out.Put(s.substr(0, plain));
    s.remove_prefix(plain);
    if (s.empty()) break;

    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.Put("\\\"");
          break;
        case '\\':
          out.Put("\\\\");
          break;
        case '\n':
          out.Put("\\n");
          break;
        case '\r':
          out.Put("\\r");
          break;
        case '\t':
          out.Put("\\t");
          break;
        default: {  // other control characters and the HTML-sensitive < > &
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.Put(std::string_view(escape, sizeof escape));
        }
      }
      s.remove_prefix(1);
      continue;
    }
    const size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      out.Put("\\ufffd");
      s.remove_prefix(1);
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
               (static_cast<unsigned char>(s[2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in JavaScript.
      out.Put(s[2] == '\xA8' ? "\\u2028" : "\\u2029");
      s.remove_prefix(3);
    } else {
      out.Put(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  out.Put('"');
}

// ---------------------------------------------------------------------------
// Encoding

// The accessors take a mutable record so one table serves reading and
// writing; encoding only reads through them.
const void* MemberOf(const Field& f, const void* record) {
  return f.member(const_cast<void*>(record));
}

void PutObject(const Table& table, const void* record, Sink& out);

void PutValue(const Field& f, const void* member, Sink& out) {
  switch (f.kind) {
    case Kind::kString:
      PutString(*static_cast<const std::string*>(member), out);
      return;
    case Kind::kBool:
      out.Put(*static_cast<const bool*>(member) ? "true" : "false");
      return;
    case Kind::kInt64:
      out.PutInt(*static_cast<const int64_t*>(member));
      return;
    case Kind::kTime:
      out.Put('"');
      AppendRFC3339(*static_cast<const Time*>(member), out.Flushed());
      out.Put('"');
      return;
    case Kind::kList:
      if (!f.list->present(member)) {
        out.Put("null");
        return;
      }
      out.Put('[');
      for (size_t i = 0, n = f.list->size(member); i < n; ++i) {
        if (i > 0) out.Put(',');
        PutObject(*f.element, f.list->at(member, i), out);
      }
      out.Put(']');
      return;
  }
}

void PutObject(const Table& table, const void* record, Sink& out) {
  out.Put('{');
  bool first = true;
  for (const Field& f : table.fields) {
    if (!first) out.Put(',');
    first = false;
    out.Put('"');
    out.Put(f.key);
    out.Put("\":");
    PutValue(f, MemberOf(f, record), out);
  }
  out.Put('}');
}

// The one-line field form; values are written raw, as log lines show them.
void PutFields(const Table& table, const void* record, Sink& out) {
  out.Put('{');
  bool first = true;
  for (const Field& f : table.fields) {
    if (!first) out.Put(' ');
    first = false;
    out.Put(f.name);
    out.Put(':');
    const void* member = MemberOf(f, record);
    switch (f.kind) {
      case Kind::kString:
        out.Put(*static_cast<const std::string*>(member));
        break;
      case Kind::kBool:
        out.Put(*static_cast<const bool*>(member) ? "true" : "false");
        break;
      case Kind::kInt64:
        out.PutInt(*static_cast<const int64_t*>(member));
        break;
      case Kind::kTime:
        out.Put(FormatHuman(*static_cast<const Time*>(member)));
        break;
      case Kind::kList: {
        out.Put('[');
        const size_t n = f.list->present(member) ? f.list->size(member) : 0;
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out.Put(' ');
          PutFields(*f.element, f.list->at(member, i), out);
        }
        out.Put(']');
        break;
      }
    }
  }
  out.Put('}');
}

// ---------------------------------------------------------------------------
// Decoding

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

struct Match {
  size_t index;  // fields.size() when no field matches
  bool exact;
};

// `hint` is where the next key most likely is: records have their keys in
// table order, so one comparison usually finds it. The keys of a table differ
// even without regard to case, so the one field a key matches that way is
// also the only one it could match exactly.
Match FindField(const Table& table, std::string_view key, size_t hint) {
  const auto fields = table.fields;
  const size_t n = fields.size();
  if (hint < n && KeyEquals(fields[hint].key, key)) return {hint, true};
  if (hint >= n) hint = 0;
  for (size_t k = 0, i = hint; k < n; ++k, i = (i + 1 == n ? 0 : i + 1)) {
    if (internal::EqualFoldAscii(fields[i].key, key)) return {i, KeyEquals(fields[i].key, key)};
  }
  return {n, false};
}

Status DecodeRecord(element value, const Table& table, void* record, const Path& path);

// Reads `value` into `member`; a null `member` only checks the value.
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
      if (member != nullptr) static_cast<std::string*>(member)->assign(s);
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
  // Fields that some key named exactly; keys matching them only by letter
  // case are then checked but not stored, whichever comes first.
  std::bitset<Table::kMaxFields> exact_seen;
  size_t hint = 0;
  for (simdjson::dom::key_value_pair kv : object) {
    const Match m = FindField(table, kv.key, hint);
    if (m.index == table.fields.size()) continue;
    hint = m.index + 1;
    const Field& f = table.fields[m.index];
    void* member = nullptr;
    if (record != nullptr && (m.exact || !exact_seen[m.index])) member = f.member(record);
    if (m.exact) exact_seen.set(m.index);
    const Path here{&path, f.key};
    Status s = DecodeValue(f, kv.value, member, here);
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
  return Status::Error(std::string("json: ") + simdjson::error_message(code));
}

// Documents up to this size are parsed with the thread's parser, which keeps
// its buffers; bigger ones get a parser of their own so that one large body
// does not pin its memory to the thread.
constexpr size_t kReusedParserLimit = 1 << 20;

}  // namespace

void AppendString(std::string_view s, std::string& out) {
  Sink sink(out);
  PutString(s, sink);
}

void AppendObject(const Table& table, const void* record, std::string& out) {
  Sink sink(out);
  PutObject(table, record, sink);
}

Status DecodeObject(std::string_view text, const Table& table, void* record) {
  thread_local simdjson::dom::parser reused;
  std::unique_ptr<simdjson::dom::parser> own;
  simdjson::dom::parser* parser = &reused;
  if (text.size() > kReusedParserLimit) {
    own = std::make_unique<simdjson::dom::parser>();
    parser = own.get();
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

void AppendFieldsOf(const Table& table, const void* record, std::string& out) {
  Sink sink(out);
  PutFields(table, record, sink);
}

}  // namespace ostrel::entity::json

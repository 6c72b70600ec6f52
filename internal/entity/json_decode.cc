// Decoding of the record codec: a one-pass reader for the texts the encoder
// writes, and the full parser for everything else.
#include <simdjson.h>

#include "internal/entity/json_codec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <bitset>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "common/core/json_string.h"
#include "common/core/text.h"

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
    if (EqualFoldAscii(fields[i].key, key)) return {i, KeyEquals(fields[i].key, key)};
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
      // Checked whether stored or not, as the one-pass reader does.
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
  if (code == simdjson::DEPTH_ERROR) return Status::Error(std::string(kJsonTooDeep));
  return Status::Error(std::string("json: ") + simdjson::error_message(code));
}

// Documents up to this size are parsed with the thread's parser, which keeps
// its buffers; bigger ones get a parser of their own so that one large body
// does not pin its memory to the thread.
constexpr size_t kReusedParserLimit = 1 << 20;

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

// The reference reader: it parses the whole text first, so nesting that is
// too deep, then every syntax error anywhere, and only then the first wrong
// value, decides the outcome.
Status DecodeWithDom(std::string_view text, const Table& table, void* record) {
  if (!JsonNestingWithin(text, kMaxJsonNesting)) return Status::Error(std::string(kJsonTooDeep));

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

// ---------------------------------------------------------------------------
// Decoding in one pass
//
// Most texts are records this codec wrote: one object, no blanks, keys in
// table order. They are read here in a single pass that stores each value as
// it meets it, with no tree in between and no copy of a string that has no
// escapes. The pass accepts a strict subset of what DecodeWithDom accepts
// and then yields the very same record: every value it does not store is
// still read in full, so that a syntax error hidden in it is seen. On
// anything else (an error of any kind, invalid UTF-8, a number or escape it
// does not handle, deep nesting) it gives up, and DecodeWithDom reads the
// text again and decides. What the pass stored before giving up does no
// harm: it stores the same values, in the same order, that DecodeWithDom
// then stores again.

// Zero bytes after the text. A zero byte is never valid where the pass looks
// for one (it ends every scan as a control character), so the scans need no
// bounds checks; block reads see at most 15 bytes past where they stop, and
// the comparison with an expected key at most its length past the text.
constexpr size_t kPadding = 64;

// Deeper nesting is left to DecodeWithDom, which refuses it; the pass
// recurses once per level.
constexpr int kMaxOnePassDepth = kMaxJsonNesting;

// The text copied, with its padding; kept per thread and only grown.
class PaddedCopy {
 public:
  const char* Fill(std::string_view text) {
    const size_t need = text.size() + kPadding;
    if (need > capacity_) {
      capacity_ = std::bit_ceil(std::max<size_t>(need, 4096));
      buf_ = std::make_unique<char[]>(capacity_);
    }
    std::memcpy(buf_.get(), text.data(), text.size());
    std::memset(buf_.get() + text.size(), 0, kPadding);
    return buf_.get();
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
};

constexpr bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the run at `p` of bytes that stand for themselves in a string:
// printable ASCII other than '"' and '\'.
size_t PlainRun(const char* p) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: most keys and values end within the first block.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (size_t i = 0;; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes from 0x80 up compare below the space, with the controls.
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops))) {
      return i + static_cast<size_t>(std::countr_zero(mask));
    }
  }
#else
  size_t i = 0;
  while (static_cast<unsigned char>(p[i]) >= 0x20 && static_cast<unsigned char>(p[i]) < 0x80 &&
         p[i] != '"' && p[i] != '\\') {
    ++i;
  }
  return i;
#endif
}

// Elements of the array whose '[' is just before `s`: the room its list
// needs. Exact for valid JSON; for other text the walk that follows fails
// anyway. The text must be followed by kPadding zero bytes.
size_t CountElements(const char* s) {
  while (IsBlank(*s)) ++s;
  if (*s == ']') return 0;
  size_t commas = 0;
  int depth = 0;
  bool in_string = false;
  // One byte outside the blocks: returns the count when the array ends there.
  const auto structural = [&](char c) {
    if (c == ',') {
      if (depth == 0) ++commas;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth-- == 0) return true;
    }
    return false;
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time, with the string state of every byte worked out
  // from the quotes at once: walking from string to string would wait on
  // each scan before starting the next.
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i case_bit = _mm_set1_epi8(0x20);  // '[' | 0x20 == '{', ']' | 0x20 == '}'
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  for (;;) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    if (mask(_mm_cmpeq_epi8(v, backslash)) != 0) {
      // Escapes: byte by byte, and the block ends after an escaped byte
      // that crosses it.
      for (const char* stop = s + 16; s < stop; ++s) {
        if (*s == '\0') return 0;  // the end of the text: not an array
        if (in_string) {
          if (*s == '\\') {
            ++s;
          } else if (*s == '"') {
            in_string = false;
          }
        } else if (*s == '"') {
          in_string = true;
        } else if (structural(*s)) {
          return commas + 1;
        }
      }
      continue;
    }
    // A bit stays set from each opening quote up to its closing one.
    unsigned inside = mask(_mm_cmpeq_epi8(v, quote));
    inside ^= inside << 1;
    inside ^= inside << 2;
    inside ^= inside << 4;
    inside ^= inside << 8;
    if (in_string) inside = ~inside;
    inside &= 0xFFFF;
    in_string = (inside >> 15) != 0;
    const __m128i folded = _mm_or_si128(v, case_bit);
    const unsigned brackets =
        (mask(_mm_cmpeq_epi8(folded, open)) | mask(_mm_cmpeq_epi8(folded, close))) & ~inside;
    const unsigned commas_here = mask(_mm_cmpeq_epi8(v, comma)) & ~inside;
    if (brackets == 0) {
      // Commas inside an element do not count.
      if (depth == 0) commas += static_cast<size_t>(std::popcount(commas_here));
    } else {
      for (unsigned bits = brackets | commas_here; bits != 0; bits &= bits - 1) {
        if (structural(s[std::countr_zero(bits)])) return commas + 1;
      }
    }
    if (mask(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0) return 0;  // the end of the text
    s += 16;
  }
#else
  for (;; ++s) {
    if (*s == '\0') return 0;  // the end of the text: not an array
    if (in_string) {
      if (*s == '\\') {
        ++s;
      } else if (*s == '"') {
        in_string = false;
      }
    } else if (*s == '"') {
      in_string = true;
    } else if (structural(*s)) {
      return commas + 1;
    }
  }
#endif
}

class OnePass {
 public:
  // `text` must be followed by kPadding zero bytes.
  OnePass(const char* text, size_t size, std::string& scratch)
      : p_(text), end_(text + size), scratch_(scratch) {}

  bool Document(const Table& table, void* record) {
    Blanks();
    if (*p_ != '{' || !Record(table, record, 1)) return false;
    Blanks();
    return p_ == end_;
  }

 private:
  // Records this codec wrote have no blanks; one comparison rules them out.
  void Blanks() {
    if (static_cast<unsigned char>(*p_) > ' ') return;
    while (IsBlank(*p_)) ++p_;
  }

  // Steps over `word` (true, false, null) when it is next.
  bool Literal(std::string_view word) {
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // Reads the string whose opening quote is next. `out` views the text when
  // the string has no escapes, else the scratch buffer, and stays valid until
  // the next string is read.
  bool String(std::string_view& out) {
    const char* const start = p_ + 1;
    const size_t run = PlainRun(start);
    if (start[run] == '"') [[likely]] {
      out = std::string_view(start, run);
      p_ = start + run + 1;
      return true;
    }
    return StringWithStops(start + run, out);
  }

  // The rest of String, from `s`, the first byte that does not stand for
  // itself.
  bool StringWithStops(const char* s, std::string_view& out) {
    const char* const start = p_ + 1;
    const char* pending = start;  // not yet copied to scratch_, once escaped
    bool escaped = false;
    for (;; s += PlainRun(s)) {
      const unsigned char c = static_cast<unsigned char>(*s);
      if (c == '"') break;
      if (c >= 0x80) {
        const size_t n = s < end_ ? Utf8SequenceLength(std::string_view(s, end_ - s)) : 0;
        if (n == 0) return false;  // invalid UTF-8: repaired by DecodeWithDom
        s += n;
        continue;
      }
      if (c != '\\') return false;  // a control character, or the end of the text
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(pending, s);
      if (!Escape(s)) return false;
      pending = s;
    }
    if (escaped) {
      scratch_.append(pending, s);
      out = scratch_;
    } else {
      out = std::string_view(start, s - start);
    }
    p_ = s + 1;
    return true;
  }

  // Appends what the escape at `s` stands for and steps over it.
  bool Escape(const char*& s) {
    const size_t n = AppendJsonEscape(std::string_view(s, end_ - s), scratch_);
    if (n == 0) return false;  // malformed or a lone surrogate: refused by DecodeWithDom
    s += n;
    return true;
  }

  // Reads a whole number of at most 18 digits, which int64 holds; longer
  // ones, fractions and exponents are left to DecodeWithDom, as are the
  // leading zeros it refuses.
  bool Integer(int64_t& out) {
    const char* s = p_;
    const bool negative = *s == '-';
    if (negative) ++s;
    const char* const digits = s;
    uint64_t v = 0;
    while (IsDigit(*s) && s - digits < 19) v = v * 10 + static_cast<uint64_t>(*s++ - '0');
    const size_t n = static_cast<size_t>(s - digits);
    if (n == 0 || n > 18 || (*digits == '0' && n > 1)) return false;
    if (*s == '.' || *s == 'e' || *s == 'E' || IsDigit(*s)) return false;
    out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    p_ = s;
    return true;
  }

  // Reads the object whose '{' is next into `record`; a null `record` only
  // checks it.
  bool Record(const Table& table, void* record, int depth) {
    if (depth > kMaxOnePassDepth) return false;
    const auto fields = table.fields;
    const size_t n = fields.size();
    ++p_;
    Blanks();
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    std::bitset<Table::kMaxFields> exact_seen;
    size_t hint = 0;
    for (;;) {
      if (*p_ != '"') return false;
      Match m;
      // The likely key compared in place, with no scan for its end. Table
      // keys need no escaping, so raw bytes equal to one followed by a quote
      // are that key.
      const std::string_view expected = hint < n ? fields[hint].key : std::string_view();
      if (hint < n && expected.size() < kPadding &&
          KeyEquals(std::string_view(p_ + 1, expected.size()), expected) &&
          p_[1 + expected.size()] == '"') {
        m = {hint, true};
        p_ += expected.size() + 2;
      } else {
        std::string_view key;
        if (!String(key)) return false;
        m = FindField(table, key, hint);
      }
      Blanks();
      if (*p_ != ':') return false;
      ++p_;
      Blanks();
      if (m.index == n) {
        if (!Skip(depth + 1)) return false;
      } else {
        hint = m.index + 1;
        const Field& f = fields[m.index];
        void* member = nullptr;
        if (record != nullptr && (m.exact || !exact_seen[m.index])) member = f.member(record);
        if (m.exact) exact_seen.set(m.index);
        if (!Value(f, member, depth + 1)) return false;
      }
      Blanks();
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      Blanks();
    }
  }

  // Reads the next value into `member`; a null `member` only checks it.
  bool Value(const Field& f, void* member, int depth) {
    if (*p_ == 'n') {
      if (!Literal("null")) return false;
      if (member != nullptr && f.kind == Kind::kList) f.list->reset(member, false, 0);
      return true;
    }
    switch (f.kind) {
      case Kind::kString: {
        std::string_view s;
        if (*p_ != '"' || !String(s)) return false;
        if (member != nullptr) {
          std::string& m = *static_cast<std::string*>(member);
          m.clear();
          m.append(s.data(), s.size());
        }
        return true;
      }
      case Kind::kBool: {
        const bool b = *p_ == 't';
        if (!Literal(b ? "true" : "false")) return false;
        if (member != nullptr) *static_cast<bool*>(member) = b;
        return true;
      }
      case Kind::kInt64: {
        int64_t v;
        if (!Integer(v)) return false;
        if (member != nullptr) *static_cast<int64_t*>(member) = v;
        return true;
      }
      case Kind::kTime: {
        std::string_view s;
        if (*p_ != '"' || !String(s)) return false;
        Result<Time> t = ParseRFC3339(s);
        if (!t.ok()) return false;
        if (member != nullptr) *static_cast<Time*>(member) = *t;
        return true;
      }
      case Kind::kList:
        return *p_ == '[' && List(f, member, depth);
    }
    return false;
  }

  // A list longer than allowed is left to DecodeWithDom, which names it in
  // its error; it is given up before any room is made for it.
  bool List(const Field& f, void* member, int depth) {
    if (member != nullptr) {
      const size_t count = CountElements(p_ + 1);
      if (count > kMaxListElements) return false;
      f.list->reset(member, true, count);
    }
    ++p_;
    Blanks();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (size_t n = 1;; ++n) {
      if (n > kMaxListElements) return false;
      void* slot = member != nullptr ? f.list->append(member) : nullptr;
      if (*p_ == '{') {
        if (!Record(*f.element, slot, depth + 1)) return false;
      } else if (!Literal("null")) {  // a null element stays a default one
        return false;
      }
      Blanks();
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      Blanks();
    }
  }

  // Reads the next value in full and stores nothing.
  bool Skip(int depth) {
    if (depth > kMaxOnePassDepth) return false;
    switch (*p_) {
      case '{': {
        ++p_;
        Blanks();
        if (*p_ == '}') {
          ++p_;
          return true;
        }
        for (;;) {
          std::string_view key;
          if (*p_ != '"' || !String(key)) return false;
          Blanks();
          if (*p_ != ':') return false;
          ++p_;
          Blanks();
          if (!Skip(depth + 1)) return false;
          Blanks();
          if (*p_ == '}') {
            ++p_;
            return true;
          }
          if (*p_ != ',') return false;
          ++p_;
          Blanks();
        }
      }
      case '[': {
        ++p_;
        Blanks();
        if (*p_ == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          if (!Skip(depth + 1)) return false;
          Blanks();
          if (*p_ == ']') {
            ++p_;
            return true;
          }
          if (*p_ != ',') return false;
          ++p_;
          Blanks();
        }
      }
      case '"': {
        std::string_view s;
        return String(s);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default: {
        int64_t v;
        return Integer(v);
      }
    }
  }

  const char* p_;
  const char* const end_;
  std::string& scratch_;
};

// Whether `text` was read in one pass; false leaves it to DecodeWithDom.
bool DecodeInOnePass(std::string_view text, const Table& table, void* record) {
  thread_local PaddedCopy copy;
  thread_local std::string scratch;
  OnePass pass(copy.Fill(text), text.size(), scratch);
  return pass.Document(table, record);
}

}  // namespace

Status DecodeObject(std::string_view text, const Table& table, void* record) {
  // Bigger texts skip the pass: its buffers, like the parser's, would stay
  // with the thread at their size.
  if (text.size() <= kReusedParserLimit && DecodeInOnePass(text, table, record)) {
    return Status::Ok();
  }
  return DecodeWithDom(text, table, record);
}

Status internal::DecodeObjectParsedFirst(std::string_view text, const Table& table, void* record) {
  return DecodeWithDom(text, table, record);
}

}  // namespace ostrel::entity::json

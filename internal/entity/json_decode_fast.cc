// The record codec's one-pass reader.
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
#include "internal/entity/json_decode_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "common/core/json_string.h"
#include "common/core/text.h"
#include "internal/entity/json_codec.h"

namespace ostrel::entity::json::internal {
namespace {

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
    const Path top{nullptr, table.type_name};
    if (*p_ != '{' || !Record(table, record, 1, top)) return false;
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
  bool Record(const Table& table, void* record, int depth, const Path& path) {
    if (depth > kMaxOnePassDepth) return false;
    ++p_;
    Blanks();
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    FieldKeys keys(table, record);
    for (;;) {
      if (*p_ != '"') return false;
      Slot slot;
      // The likely key compared in place, with no scan for its end. Table
      // keys need no escaping, so raw bytes equal to one followed by a quote
      // are that key.
      const Field* likely = keys.Likely();
      if (likely != nullptr && likely->key.size() < kPadding &&
          KeyEquals(std::string_view(p_ + 1, likely->key.size()), likely->key) &&
          p_[1 + likely->key.size()] == '"') {
        slot = keys.TakeLikely();
        p_ += likely->key.size() + 2;
      } else {
        std::string_view key;
        if (!String(key)) return false;
        slot = keys.Take(key);
      }
      Blanks();
      if (*p_ != ':') return false;
      ++p_;
      Blanks();
      if (slot.field == nullptr) {
        if (!Skip(depth + 1)) return false;
      } else {
        const Path here{&path, slot.field->key};
        Value value(*this, depth + 1);
        if (!StoreValue(*slot.field, value, slot.member, here).ok()) return false;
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

  // The value next in the text, as StoreValue reads it. Every failure, of the
  // text or of the value, gives up the pass.
  class Value {
   public:
    Value(OnePass& pass, int depth) : pass_(pass), depth_(depth) {}

    bool IsNull() { return *pass_.p_ == 'n' && pass_.Literal("null"); }
    bool GetString(std::string_view& out) { return *pass_.p_ == '"' && pass_.String(out); }
    bool GetBool(bool& out) {
      out = *pass_.p_ == 't';
      return pass_.Literal(out ? "true" : "false");
    }
    bool GetInt64(int64_t& out) { return pass_.Integer(out); }
    bool IsList() { return *pass_.p_ == '['; }
    Status ReadList(const Field& f, void* member, const Path& path) {
      return pass_.List(f, member, depth_, path) ? Status::Ok() : GiveUp();
    }
    Status Refuse(const Field&, const Path&) { return GiveUp(); }

   private:
    // DecodeWithDom rereads the text and gives the real outcome.
    static Status GiveUp() { return Status::Error(std::string()); }

    OnePass& pass_;
    const int depth_;
  };

  // A list longer than allowed is left to DecodeWithDom, which names it in
  // its error; it is given up before any room is made for it.
  bool List(const Field& f, void* member, int depth, const Path& path) {
    if (member != nullptr && !StartList(f, member, CountElements(p_ + 1), path).ok()) {
      return false;
    }
    ++p_;
    Blanks();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (size_t n = 1;; ++n) {
      if (n > kMaxListElements) return false;
      void* slot = AppendElement(f, member);
      if (*p_ == '{') {
        if (!Record(*f.element, slot, depth + 1, path)) return false;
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

}  // namespace

bool DecodeInOnePass(std::string_view text, const Table& table, void* record) {
  thread_local PaddedCopy copy;
  thread_local std::string scratch;
  OnePass pass(copy.Fill(text), text.size(), scratch);
  return pass.Document(table, record);
}

}  // namespace ostrel::entity::json::internal

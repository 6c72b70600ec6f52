// Encoding of the record codec: JSON objects and the one-line field form.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <system_error>

#include "common/core/json_string.h"
#include "internal/entity/json_codec.h"

namespace ostrel::entity::json {
namespace {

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

void PutString(std::string_view s, Sink& out) { PutJsonString(s, JsonStringStyle::kHtmlSafe, out); }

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
// Without names it is the plain value form: {10.0.0.1 SN1 ...}.
void PutFields(const Table& table, const void* record, Sink& out, bool names = true) {
  out.Put('{');
  bool first = true;
  for (const Field& f : table.fields) {
    if (!first) out.Put(' ');
    first = false;
    if (names) {
      out.Put(f.name);
      out.Put(':');
    }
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
          PutFields(*f.element, f.list->at(member, i), out, names);
        }
        out.Put(']');
        break;
      }
    }
  }
  out.Put('}');
}

// Reads a text as the encoder writes it, and nothing else: each step takes
// what PutObject would have put at that point, or fails.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : s_(text) {}

  bool AtEnd() const { return i_ == s_.size(); }

  bool Object(const Table& table, std::span<std::string_view> values) {
    if (!Take('{')) return false;
    for (size_t k = 0; k < table.fields.size(); ++k) {
      const Field& f = table.fields[k];
      if ((k > 0 && !Take(',')) || !TakeKey(f.key)) return false;
      const size_t start = i_;
      if (!Value(f)) return false;
      if (!values.empty()) values[k] = s_.substr(start, i_ - start);
    }
    return Take('}');
  }

 private:
  bool Take(char c) {
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool Take(std::string_view literal) {
    if (s_.size() - i_ < literal.size() || !Same(s_.data() + i_, literal)) return false;
    i_ += literal.size();
    return true;
  }
  // Keys and literals are short: whole words here beat a call to memcmp.
  static bool Same(const char* at, std::string_view literal) {
    const char* want = literal.data();
    const size_t n = literal.size();
    if (n >= 8) {
      for (size_t k = 0; k + 8 <= n; k += 8) {
        if (Word<uint64_t>(at + k) != Word<uint64_t>(want + k)) return false;
      }
      return Word<uint64_t>(at + n - 8) == Word<uint64_t>(want + n - 8);
    }
    if (n >= 4) {
      return Word<uint32_t>(at) == Word<uint32_t>(want) &&
             Word<uint32_t>(at + n - 4) == Word<uint32_t>(want + n - 4);
    }
    for (size_t k = 0; k < n; ++k) {
      if (at[k] != want[k]) return false;
    }
    return true;
  }
  template <typename W>
  static W Word(const char* p) {
    W w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  // "key":
  bool TakeKey(std::string_view key) { return Take('"') && Take(key) && Take('"') && Take(':'); }

  bool Value(const Field& f) {
    switch (f.kind) {
      case Kind::kString:
        return String();
      case Kind::kBool:
        return Take("true") || Take("false");
      case Kind::kInt64:
        return Int64();
      case Kind::kTime:
        return TimeString();
      case Kind::kList:
        return List(*f.element);
    }
    return false;
  }

  bool String() {
    const size_t n = WrittenJsonStringSize(s_.substr(i_), JsonStringStyle::kHtmlSafe);
    i_ += n;
    return n > 0;
  }

  bool Int64() {
    size_t end = i_;
    if (end < s_.size() && s_[end] == '-') ++end;
    while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9') ++end;
    int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s_.data() + i_, s_.data() + end, v);
    if (ec != std::errc() || ptr != s_.data() + end) return false;
    char digits[24];
    const auto [written, wec] = std::to_chars(digits, digits + sizeof digits, v);
    (void)wec;  // 24 characters hold any int64
    if (s_.substr(i_, end - i_) != std::string_view(digits, written - digits)) return false;
    i_ = end;
    return true;
  }

  bool TimeString() {
    if (!Take('"')) return false;
    const size_t close = s_.find('"', i_);
    if (close == std::string_view::npos) return false;
    const std::string_view body = s_.substr(i_, close - i_);
    if (!WrittenTime(body)) return false;
    i_ = close + 1;
    return true;
  }

  // Whether AppendRFC3339 writes `body` back for the time it reads as. A
  // time that reads has every field in range and of fixed width, so it is
  // written back with the same digits; what remains is the spelling the
  // writer chooses: "T", no trailing zero in the fraction, and "Z" for a zero
  // offset, "+hh:mm" or "-hh:mm" for any other.
  static bool WrittenTime(std::string_view body) {
    Result<Time> t = ParseRFC3339(body);
    if (!t.ok() || body[10] != 'T') return false;
    const size_t zone = body.find_first_of("Z+-", 19);
    if (zone == std::string_view::npos) return false;
    if (zone > 19 && body[zone - 1] == '0') return false;  // "…:05.10" or "…:05.0"
    return t->offset == 0 ? body.substr(zone) == "Z" : body[zone] != 'Z';
  }

  bool List(const Table& element) {
    if (Take("null") || Take("[]")) return true;
    if (!Take('[')) return false;
    for (size_t n = 1;; ++n) {
      if (n > kMaxListElements || !Object(element, {})) return false;
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsCanonical(std::string_view text, const Table& table, std::span<std::string_view> values) {
  if (!values.empty() && values.size() < table.fields.size()) values = {};
  CanonicalReader reader(text);
  return reader.Object(table, values) && reader.AtEnd();
}

void AppendObject(const Table& table, const void* record, std::string& out) {
  Sink sink(out);
  PutObject(table, record, sink);
}

void AppendFieldsOf(const Table& table, const void* record, std::string& out) {
  Sink sink(out);
  PutFields(table, record, sink);
}

void AppendValuesOf(const Table& table, const void* record, std::string& out) {
  Sink sink(out);
  PutFields(table, record, sink, /*names=*/false);
}

}  // namespace ostrel::entity::json

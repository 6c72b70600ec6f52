// Encoding of the record codec: JSON objects and the one-line field form.
#include <charconv>
#include <cstring>
#include <string>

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

}  // namespace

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

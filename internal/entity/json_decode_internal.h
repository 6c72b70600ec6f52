// What the record codec's two readers share: the rule that sends a key to a
// field, the sink that stores a value in a field with the errors it reports,
// and the readers themselves as DecodeObject chooses between them.
//
//   FieldKeys keys(table, record);                  // one per object read
//   Slot slot = keys.Take(key);                     // slot.field null: unknown key
//   Status s = StoreValue(*slot.field, value, slot.member, here);
//
// Thread safety: pure functions; a FieldKeys belongs to the one object being
// read.
#pragma once

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/core/status.h"
#include "common/core/text.h"
#include "common/core/time.h"
#include "internal/entity/json_codec.h"

namespace ostrel::entity::json::internal {

// The chain of keys from the top record to the value being read, walked only
// to name a field in an error.
struct Path {
  const Path* parent;
  std::string_view key;
};

std::string PathText(const Path& path);

// "json: cannot unmarshal <value> into field <path> of type <type>".
Status TypeError(std::string_view value, const Path& path, std::string_view type);
// The Go type name of a field's member, as TypeError names it.
std::string TypeName(const Field& f);
Status ListTooLong(const Path& path);

// Keys are short; comparing them eight bytes at a time in line beats a call
// to memcmp.
inline bool KeyEquals(std::string_view a, std::string_view b) {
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
// not stored. Of two keys stored in one field the later wins, as the readers
// store each value as they take its key.
class FieldKeys {
 public:
  // A null `record` only checks.
  FieldKeys(const Table& table, void* record) : table_(table), record_(record) {}

  // The field whose key most likely comes next: records have their keys in
  // table order. Null past the last field.
  const Field* Likely() const {
    return hint_ < table_.fields.size() ? &table_.fields[hint_] : nullptr;
  }

  // For a key known to equal Likely()'s exactly.
  Slot TakeLikely() { return Take(hint_, true); }

  Slot Take(std::string_view key) {
    // The keys of a table differ even without regard to case, so the one
    // field a key matches that way is also the only one it could match
    // exactly.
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

// A null list member becomes nullopt; other members keep what they hold.
inline void StoreNull(const Field& f, void* member) {
  if (member != nullptr && f.kind == Kind::kList) f.list->reset(member, false, 0);
}

// Makes `member`, when not null, a present list with room for `count`
// elements, or refuses a list that long.
inline Status StartList(const Field& f, void* member, size_t count, const Path& path) {
  if (count > kMaxListElements) return ListTooLong(path);
  if (member != nullptr) f.list->reset(member, true, count);
  return Status::Ok();
}

// The element a list item is read into: appended to `member`, or null when
// the list is only checked.
inline void* AppendElement(const Field& f, void* member) {
  return member != nullptr ? f.list->append(member) : nullptr;
}

// What a reader offers StoreValue for one value. Each Get* is true when the
// value is of that JSON kind and read; false makes StoreValue return
// Refuse(field, path), the reader's error for a value of the wrong kind.
template <typename V>
concept ValueSource = requires(V& v, std::string_view& s, bool& b, int64_t& n, const Field& f,
                               void* member, const Path& path) {
  { v.IsNull() } -> std::same_as<bool>;
  { v.GetString(s) } -> std::same_as<bool>;
  { v.GetBool(b) } -> std::same_as<bool>;
  { v.GetInt64(n) } -> std::same_as<bool>;
  { v.IsList() } -> std::same_as<bool>;
  { v.ReadList(f, member, path) } -> std::same_as<Status>;
  { v.Refuse(f, path) } -> std::same_as<Status>;
};

// Stores `value` in `member` as the field's kind wants it; a null `member`
// only checks the value. null leaves a scalar as it was.
template <ValueSource V>
Status StoreValue(const Field& f, V& value, void* member, const Path& path) {
  if (value.IsNull()) {
    StoreNull(f, member);
    return Status::Ok();
  }
  switch (f.kind) {
    case Kind::kString: {
      std::string_view s;
      if (!value.GetString(s)) break;
      if (member != nullptr) {
        std::string& m = *static_cast<std::string*>(member);
        m.clear();
        m.append(s.data(), s.size());
      }
      return Status::Ok();
    }
    case Kind::kBool: {
      bool b;
      if (!value.GetBool(b)) break;
      if (member != nullptr) *static_cast<bool*>(member) = b;
      return Status::Ok();
    }
    case Kind::kInt64: {
      int64_t n;
      if (!value.GetInt64(n)) break;
      if (member != nullptr) *static_cast<int64_t*>(member) = n;
      return Status::Ok();
    }
    case Kind::kTime: {
      std::string_view s;
      if (!value.GetString(s)) break;
      Result<Time> t = ParseRFC3339(s);
      if (!t.ok()) return t.status();
      if (member != nullptr) *static_cast<Time*>(member) = *t;
      return Status::Ok();
    }
    case Kind::kList:
      if (!value.IsList()) break;
      return value.ReadList(f, member, path);
  }
  return value.Refuse(f, path);
}

// Texts up to this size are read with the parser and buffers each thread
// keeps; bigger ones get their own, so that one large body does not pin its
// memory to the thread.
inline constexpr size_t kReusedParserLimit = 1 << 20;

// The reader that parses the whole text first and reads any JSON: nesting
// that is too deep, then every syntax error anywhere, and only then the first
// wrong value, decides the outcome.
Status DecodeWithDom(std::string_view text, const Table& table, void* record);

// The one-pass reader of the texts the encoder writes. True when it read the
// whole text; false leaves the text to DecodeWithDom, which decides, and
// `record` holding only values DecodeWithDom will store again.
bool DecodeInOnePass(std::string_view text, const Table& table, void* record);

}  // namespace ostrel::entity::json::internal

// A table-driven JSON codec for the agent's plain record structs.
//
// A record type describes its JSON form once, as a constant table of fields
// in key order. The same table drives encoding, decoding and the one-line
// field form that log lines show:
//
//   constexpr json::Field kPortFields[] = {
//       json::StringField<&PortInfo::switch_ip>("switch_ip", "SwitchManIp"),
//       json::StringField<&PortInfo::mac>("mac", "Mac"),
//   };
//   constexpr json::Table kPortTable = json::MakeTable<PortInfo>("PortInfo", kPortFields);
//
//   std::string out;
//   json::Append(kPortTable, port, out);            // {"switch_ip":"...","mac":"..."}
//   Result<PortInfo> back = json::Decode<PortInfo>(out, kPortTable);
//
// Encoding writes every key of the table, in table order, with no blanks.
// Strings in the HTML-safe style of common/core/json_string.h: `"` and `\`
// escaped, \n \r \t, other control characters as \u00xx, "<" ">" "&" as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, each byte that
// is not part of valid UTF-8 as \ufffd, all else as UTF-8. A list that is
// nullopt is written as null, an empty one as []. Times in RFC 3339 with
// their offset.
//
// Decoding: the text must be one JSON object. Each key goes to the field
// whose key it equals; failing that, to the field whose key it equals
// without regard to ASCII letter case. A field that some key names exactly
// takes its value from such a key only, whatever the order of the keys (keys
// in other case are still checked). Of two keys for one field the later wins.
// Unknown keys are ignored. null leaves a string, bool, integer or time field
// as it was and makes a list nullopt. A value of the wrong JSON kind, a number
// that is not a whole int64, or a time that is not an RFC 3339 string is
// refused, e.g.
// "json: cannot unmarshal number into field ServerInfo.ip of type string".
// Bytes of invalid UTF-8 inside strings are read as U+FFFD. The whole text is
// refused if it holds, anywhere, an integer beyond 64 bits or a \u escape of
// a lone surrogate, which the parser does not represent, or if it is nested
// deeper than kMaxJsonNesting (64) levels, the outermost object or array
// being level 1 ("json: nesting deeper than 64 levels"). A list longer than
// kMaxListElements is refused, e.g.
// "json: list ServerInfo.ports_info longer than 1024 elements".
//
// Thread safety: tables are constants; every function is reentrant. Decoding
// keeps a parser per thread.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/core/json_string.h"
#include "common/core/status.h"
#include "common/core/text.h"
#include "common/core/time.h"

namespace ostrel::entity::json {

enum class Kind : uint8_t { kString, kBool, kInt64, kTime, kList };

// The most elements a decoded list may have; also the most room a decoder
// makes for a list before reading it.
inline constexpr size_t kMaxListElements = 1024;

struct Table;

// The operations on one std::optional<std::vector<T>> member (an OptList),
// with T erased.
struct ListOps {
  bool (*present)(const void* list);
  size_t (*size)(const void* list);
  const void* (*at)(const void* list, size_t i);
  // Makes the list nullopt, or present and empty with room for `capacity`
  // elements (at most kMaxListElements).
  void (*reset)(void* list, bool present, size_t capacity);
  // Appends a default element and returns it.
  void* (*append)(void* list);
};

// One member of a record and its JSON key. Made by the *Field functions
// below, which check the member's type against the kind.
struct Field {
  std::string_view key;   // JSON key; written as is, so it must need no escaping
  std::string_view name;  // the member's name in the one-line field form
  Kind kind;
  void* (*member)(void* record);  // the member inside a record
  const ListOps* list;            // kList only
  const Table* element;           // kList only: the table of the elements
  const void* record_tag;         // identifies the record type the member belongs to
};

struct Table {
  // Tables have at most this many fields (the decoder keeps one bit per field).
  static constexpr size_t kMaxFields = 128;

  std::string_view type_name;  // as error texts name the record
  std::span<const Field> fields;
  const void* record_tag;
};

namespace internal {

template <typename T>
struct MemberTraits;
template <typename R, typename T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

template <typename R>
struct RecordTag {
  static constexpr char id = 0;
};
template <typename R>
constexpr const void* TagOf() {
  return &RecordTag<R>::id;
}

template <auto M>
void* MemberOf(void* record) {
  using R = typename MemberTraits<decltype(M)>::Record;
  return &(static_cast<R*>(record)->*M);
}

template <typename T>
struct OptListOps {
  using List = std::optional<std::vector<T>>;
  static constexpr ListOps kOps{
      [](const void* l) { return static_cast<const List*>(l)->has_value(); },
      [](const void* l) { return static_cast<const List*>(l)->value().size(); },
      [](const void* l, size_t i) -> const void* {
        return &static_cast<const List*>(l)->value()[i];
      },
      [](void* l, bool present, size_t capacity) {
        List& list = *static_cast<List*>(l);
        if (present) {
          list.emplace().reserve(std::min(capacity, kMaxListElements));
        } else {
          list.reset();
        }
      },
      [](void* l) -> void* { return &static_cast<List*>(l)->value().emplace_back(); },
  };
};

template <typename T>
struct ListElement;
template <typename T>
struct ListElement<std::optional<std::vector<T>>> {
  using Type = T;
};

// Not constexpr: reaching it while a table is built at compile time stops
// the build.
inline void TableError(const char*) {}

template <auto M, typename Want>
constexpr Field MakeField(std::string_view key, std::string_view name, Kind kind) {
  using Traits = MemberTraits<decltype(M)>;
  static_assert(std::is_same_v<typename Traits::Type, Want>, "member type does not match kind");
  return Field{key, name, kind, &MemberOf<M>, nullptr, nullptr, TagOf<typename Traits::Record>()};
}

}  // namespace internal

template <auto M>
constexpr Field StringField(std::string_view key, std::string_view name) {
  return internal::MakeField<M, std::string>(key, name, Kind::kString);
}
template <auto M>
constexpr Field BoolField(std::string_view key, std::string_view name) {
  return internal::MakeField<M, bool>(key, name, Kind::kBool);
}
template <auto M>
constexpr Field Int64Field(std::string_view key, std::string_view name) {
  return internal::MakeField<M, int64_t>(key, name, Kind::kInt64);
}
template <auto M>
constexpr Field TimeField(std::string_view key, std::string_view name) {
  return internal::MakeField<M, Time>(key, name, Kind::kTime);
}
// A std::optional<std::vector<T>> member; `element` is T's table.
template <auto M>
constexpr Field ListField(std::string_view key, std::string_view name, const Table& element) {
  using List = typename internal::MemberTraits<decltype(M)>::Type;
  using T = typename internal::ListElement<List>::Type;
  Field f = internal::MakeField<M, List>(key, name, Kind::kList);
  f.list = &internal::OptListOps<T>::kOps;
  f.element = &element;
  if (element.record_tag != internal::TagOf<T>()) internal::TableError("element table type");
  return f;
}

// The table of record type R; every field must be a member of R, and no two
// keys may be equal without regard to letter case (a key read in another case
// would have no one field to go to).
template <typename R>
constexpr Table MakeTable(std::string_view type_name, std::span<const Field> fields) {
  if (fields.size() > Table::kMaxFields) internal::TableError("too many fields");
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].record_tag != internal::TagOf<R>()) {
      internal::TableError("field of another record");
    }
    // Keys are written as they are, and read by comparing raw text with them.
    for (char c : fields[i].key) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
        internal::TableError("key needs escaping");
      }
    }
    for (size_t j = i + 1; j < fields.size(); ++j) {
      if (EqualFoldAscii(fields[i].key, fields[j].key)) {
        internal::TableError("keys equal without regard to case");
      }
    }
  }
  return Table{type_name, fields, internal::TagOf<R>()};
}

// The untyped core; `record` must be of the table's record type.
void AppendObject(const Table& table, const void* record, std::string& out);
Status DecodeObject(std::string_view text, const Table& table, void* record);
void AppendFieldsOf(const Table& table, const void* record, std::string& out);
void AppendValuesOf(const Table& table, const void* record, std::string& out);

// Whether decoding `text` and encoding the result gives `text` back, byte
// for byte: a reader that would only do that can use the text as it is. It is
// what Append writes for a record whose strings are well-formed UTF-8;
// anything else (a blank, another key order, an unknown key, an escape the
// encoder would not write) answers false, as does what does not decode. When
// true and `values` has a view per field, each receives the value of its
// top-level field as it stands in `text`.
bool IsCanonical(std::string_view text, const Table& table,
                 std::span<std::string_view> values = {});

// Appends the JSON object of `record`.
template <typename R>
void Append(const Table& table, const R& record, std::string& out) {
  assert(table.record_tag == internal::TagOf<R>());
  AppendObject(table, &record, out);
}

// Reads `text` into `record`, over what it holds. On error `record` may be
// partly filled.
template <typename R>
Status DecodeInto(std::string_view text, const Table& table, R& record) {
  assert(table.record_tag == internal::TagOf<R>());
  return DecodeObject(text, table, &record);
}

// The one-line form with names, {Ip:10.0.0.1 Sn:SN1 ...}, and without,
// {10.0.0.1 SN1 ...}, as log details show a record.
template <typename R>
std::string FieldsOf(const Table& table, const R& record) {
  assert(table.record_tag == internal::TagOf<R>());
  std::string out;
  AppendFieldsOf(table, &record, out);
  return out;
}
template <typename R>
std::string ValuesOf(const Table& table, const R& record) {
  assert(table.record_tag == internal::TagOf<R>());
  std::string out;
  AppendValuesOf(table, &record, out);
  return out;
}

// Reads `text` into a default R.
template <typename R>
Result<R> Decode(std::string_view text, const Table& table) {
  // Decoded in place: moving a large record costs as much as a small decode.
  Result<R> result{R{}};
  Status s = DecodeInto(text, table, result.value());
  if (!s.ok()) result = Result<R>(std::move(s));
  return result;
}

// Appends the one-line field form, {Name:value Name:value ...}: values
// unquoted and unescaped, lists as [{...} {...}] ([] when nullopt or empty),
// times in the FormatHuman form.
template <typename R>
void AppendFields(const Table& table, const R& record, std::string& out) {
  assert(table.record_tag == internal::TagOf<R>());
  AppendFieldsOf(table, &record, out);
}

// Appends `s` as a JSON string, quotes included, escaped as above.
inline void AppendString(std::string_view s, std::string& out) {
  AppendJsonString(s, out, JsonStringStyle::kHtmlSafe);
}

}  // namespace ostrel::entity::json

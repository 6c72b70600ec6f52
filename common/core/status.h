// The one error type of the agent.
//
// A Status is either OK or an error that carries the exact text the agent
// reports ("leveldb: not found", "ip or sn should not be empty", ...). Texts
// are compared byte for byte by the controller and by operators, so a Status
// never decorates its message: what goes in is what comes out.
//
//   Status s = store.Put(rec);
//   if (!s.ok()) return s;
//
// Beside its text, an error carries a kind, so that a caller deciding what to
// do next asks the kind rather than searching the words (which belong to
// operators and the controller, and may change with them):
//
//   if (s.IsNotFound()) return std::nullopt;   // "leveldb: not found", "not found, sn ..."
//
// The kind never shows: message() is the text alone, and two Statuses are
// equal when their texts are.
//
// Result<T> holds either a value or a non-OK Status:
//
//   Result<ServerInfo> r = store.Get(ip, sn);
//   if (!r.ok()) return r.status();
//   use(*r);
//
// Library exceptions are caught at module edges and turned into a Status; no
// exception crosses a module boundary.
//
// Thread safety: plain values; const methods may be called concurrently.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ostrel {

// What kind of failure an error is. Only the kinds some caller acts on are
// named; everything else is kOther.
enum class StatusCode {
  kOk,
  kNotFound,    // no such record or entry (in any of the store's forms)
  kClosed,      // the store was closed under the call
  kKilled,      // a child process ended by SIGKILL (a time-out, a stop or kill -9)
  kCorruption,  // a database whose files cannot be read as written
  kCompacted,   // a read at a revision the shared store no longer holds
  kNoSpace,     // the shared store is out of its space quota
  kConflict,    // a conditional write whose key another writer changed first
  kFenced,      // a write of the site's leader made when it no longer leads
  kTooLarge,    // an answer over the size its reader accepts
  kOther,
};

class [[nodiscard]] Status {
 public:
  // OK.
  Status() = default;

  static Status Ok() { return Status(); }
  static Status Error(std::string text) { return Status(StatusCode::kOther, std::move(text)); }
  static Status NotFound(std::string text) {
    return Status(StatusCode::kNotFound, std::move(text));
  }
  static Status Closed(std::string text) { return Status(StatusCode::kClosed, std::move(text)); }
  static Status Killed(std::string text) { return Status(StatusCode::kKilled, std::move(text)); }
  static Status Corruption(std::string text) {
    return Status(StatusCode::kCorruption, std::move(text));
  }
  static Status Compacted(std::string text) {
    return Status(StatusCode::kCompacted, std::move(text));
  }
  static Status NoSpace(std::string text) { return Status(StatusCode::kNoSpace, std::move(text)); }
  static Status TooLarge(std::string text) {
    return Status(StatusCode::kTooLarge, std::move(text));
  }
  static Status Conflict(std::string text) {
    return Status(StatusCode::kConflict, std::move(text));
  }
  static Status Fenced(std::string text) { return Status(StatusCode::kFenced, std::move(text)); }

  bool ok() const { return !text_.has_value(); }
  StatusCode code() const { return code_; }
  bool IsNotFound() const { return code_ == StatusCode::kNotFound; }
  bool IsClosed() const { return code_ == StatusCode::kClosed; }
  bool IsKilled() const { return code_ == StatusCode::kKilled; }
  bool IsCorruption() const { return code_ == StatusCode::kCorruption; }
  bool IsCompacted() const { return code_ == StatusCode::kCompacted; }
  bool IsNoSpace() const { return code_ == StatusCode::kNoSpace; }
  bool IsConflict() const { return code_ == StatusCode::kConflict; }
  bool IsFenced() const { return code_ == StatusCode::kFenced; }
  bool IsTooLarge() const { return code_ == StatusCode::kTooLarge; }

  // The same kind of error told in other words (a wrapper adding context);
  // OK stays OK.
  Status WithText(std::string text) const {
    return ok() ? Status() : Status(code_, std::move(text));
  }

  // The error text; empty for OK.
  const std::string& message() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

  // True when the error text contains `part` (for tests and logs; code
  // decides by the kind).
  bool Contains(std::string_view part) const {
    return text_ && text_->find(part) != std::string::npos;
  }

  friend bool operator==(const Status& a, const Status& b) { return a.text_ == b.text_; }

 private:
  Status(StatusCode code, std::string text) : code_(code), text_(std::move(text)) {}

  StatusCode code_ = StatusCode::kOk;
  std::optional<std::string> text_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {  // NOLINT: implicit by design
    assert(!std::get<Status>(v_).ok() && "Result needs a value or an error");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }

  // OK when a value is held.
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace ostrel

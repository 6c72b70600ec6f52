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

class [[nodiscard]] Status {
 public:
  // OK.
  Status() = default;

  static Status Ok() { return Status(); }
  static Status Error(std::string text) { return Status(std::move(text)); }

  bool ok() const { return !text_.has_value(); }

  // The error text; empty for OK.
  const std::string& message() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

  // True when the error text contains `part` (callers recognise a missing
  // record by the words "not found").
  bool Contains(std::string_view part) const {
    return text_ && text_->find(part) != std::string::npos;
  }

  friend bool operator==(const Status& a, const Status& b) { return a.text_ == b.text_; }

 private:
  explicit Status(std::string text) : text_(std::move(text)) {}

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

// std::source_location for clang before 15. Without __builtin_source_location
// libstdc++'s <source_location> declares nothing, and the logger's headers
// need the type; the fuzz build (OSTREL_FUZZ) force-includes this header into
// every translation unit. Locations come from the __builtin_FILE, LINE,
// FUNCTION and COLUMN builtins, taken at the call site as the standard's
// current() is.
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_source_location)

namespace std {

struct source_location {
  // constexpr, not consteval: clang 14 refuses a consteval call in a default
  // argument, which is where the logger takes it.
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    where.column_ = column;
    return where;
  }

  constexpr source_location() noexcept = default;

  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};

}  // namespace std

#endif

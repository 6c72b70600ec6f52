// The console log: a small rate-limited logger on standard error, used by the
// outbound HTTP client for its warning when it falls back from HTTPS to HTTP.
//
//   console::Warn("https failed, retry with http", {{"url", url}});
//   // 2024-01-05T10:20:30.123+0800\twarn\tutils/httputil.cc:88\thttps failed...\t{"url":"..."}
//
// One line per record, tab-separated: time (as in the structured log), level
// in lower case, caller as directory/file:line, message, and the extra fields
// as a JSON object when there are any. Level info and above. Of identical
// messages at one level, at most the first 100 in each second are written,
// then one in every 100.
//
// Thread safety: any thread; each line is one write(2).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string_view>
#include <utility>

#include "common/core/clock.h"
#include "pkg/logger/logger.h"

namespace ostrel::console {

using logger::Brief;
using logger::Field;

void Info(const Brief& message, std::initializer_list<Field> fields = {});
void Warn(const Brief& message, std::initializer_list<Field> fields = {});
void Error(const Brief& message, std::initializer_list<Field> fields = {});

// Tests: where lines go and which clock drives the rate limit (null: the
// system clock). Also forgets the rate-limit counts.
void SetOutputForTest(int fd, const Clock* clock);

}  // namespace ostrel::console

#include "api/v1/agent_status.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1/agent_http.h"
#include "common/core/process.h"
#include "internal/entity/json_codec.h"

namespace ostrel::api::v1 {
namespace {

using Facts = agent::StatusChecker::Facts;
using uniform::Gin;
namespace json = entity::json;

// Seconds as JSON, to the millisecond.
void AppendSeconds(double seconds, std::string& out) {
  char buf[64];
  const double ms = std::round(seconds * 1000) / 1000;
  const auto end = std::to_chars(buf, buf + sizeof buf, ms).ptr;
  out.append(buf, end);
}

void AppendInt(int64_t n, std::string& out) { out += std::to_string(n); }

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string s) {
  for (char& c : s) c = FoldAscii(c);
  return s;
}

// What a page asks for.
struct PageQuery {
  std::string status;
  std::string sub_status;
  bool filter_status = false;
  bool filter_sub_status = false;
  std::string q;  // lower case
  bool overdue_only = false;
  bool by_age = false;
  std::string cursor;
  size_t limit = StatusHttp::kDefaultPage;
};

Result<PageQuery> ReadPageQuery(const Gin& c) {
  PageQuery p;
  const httplib::Request& req = c.request();
  p.filter_status = req.has_param("status");
  p.status = c.Query("status");
  p.filter_sub_status = req.has_param("sub_status");
  p.sub_status = c.Query("sub_status");
  p.q = c.Query("q");
  if (p.q.size() > StatusHttp::kMaxQueryBytes) {
    return Status::Error("q longer than " + std::to_string(StatusHttp::kMaxQueryBytes) + " bytes");
  }
  p.q = LowerAscii(std::move(p.q));
  p.overdue_only = c.Query("overdue") == "1";
  const std::string sort = c.Query("sort");
  if (sort != "" && sort != "ip" && sort != "age") return Status::Error("sort is ip or age");
  p.by_age = sort == "age";
  p.cursor = c.Query("cursor");
  if (const std::string limit = c.Query("limit"); !limit.empty()) {
    size_t n = 0;
    const auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
    if (ec == std::errc::result_out_of_range) {
      n = StatusHttp::kMaxPage;
    } else if (ec != std::errc() || end != limit.data() + limit.size() || n == 0) {
      return Status::Error("limit is a whole number from 1");
    }
    p.limit = std::min(n, StatusHttp::kMaxPage);
  }
  return p;
}

// Where a record stands in the oldest-first order: its `update_at`, then its
// key. A cursor of that order is "<seconds>.<nanos>:<key>".
struct AgeKey {
  int64_t seconds = 0;
  int32_t nanos = 0;
  std::string key;

  friend bool operator<(const AgeKey& a, const AgeKey& b) {
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    if (a.nanos != b.nanos) return a.nanos < b.nanos;
    return a.key < b.key;
  }
  std::string Cursor() const {
    return std::to_string(seconds) + "." + std::to_string(nanos) + ":" + key;
  }
  static std::optional<AgeKey> FromCursor(std::string_view text) {
    AgeKey k;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    auto r = std::from_chars(p, end, k.seconds);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != '.') return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, k.nanos);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':' || k.nanos < 0) return std::nullopt;
    k.key.assign(r.ptr + 1, end);
    return k;
  }
};

// Whether a text found in a decoded field is bound to be found, as the same
// bytes, in the stored value: true unless it holds a character that JSON may
// write escaped (a quote, a backslash, a slash, a control character, U+2028
// or U+2029) or the replacement character that stands for bytes that were
// not UTF-8. Such a text is looked for in the value before it is decoded, so
// that a search reads only the values that hold it; a value that holds a
// \u escape anywhere is decoded whatever it holds, since the escape may
// spell any character.
bool WrittenAsItIs(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\' || c == '/') return false;
  }
  for (std::string_view special : {"\xEF\xBF\xBD", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (text.find(special) != std::string_view::npos) return false;
  }
  return true;
}

// Finds a lower-case text in bytes of any ASCII case (Horspool's search, with
// its skips in a table of the 256 byte values; the library's searcher keeps
// them in a hash map once its comparison is not plain equality).
class FoldedFinder {
 public:
  explicit FoldedFinder(std::string_view lower_needle) : needle_(lower_needle) {
    skip_.fill(needle_.size());
    for (size_t i = 0; i + 1 < needle_.size(); ++i) {
      const auto c = static_cast<unsigned char>(needle_[i]);
      skip_[c] = needle_.size() - 1 - i;
      if (c >= 'a' && c <= 'z') skip_[c - 'a' + 'A'] = skip_[c];
    }
  }

  bool In(std::string_view text) const {
    const size_t n = needle_.size();
    if (n == 0) return true;
    for (size_t at = 0; at + n <= text.size();) {
      const char last = text[at + n - 1];
      if (FoldAscii(last) == needle_[n - 1] && Same(text.substr(at, n - 1))) return true;
      at += skip_[static_cast<unsigned char>(last)];
    }
    return false;
  }

 private:
  bool Same(std::string_view head) const {
    for (size_t i = 0; i < head.size(); ++i) {
      if (FoldAscii(head[i]) != needle_[i]) return false;
    }
    return true;
  }

  std::string_view needle_;
  std::array<size_t, 256> skip_;
};

// Reads the page's records and writes them out.
class PageWriter {
 public:
  PageWriter(const PageQuery& query, const agent::StatusChecker& checker, const Time& now)
      : query_(query),
        checker_(checker),
        now_(now),
        q_finder_(query.q),
        q_in_value_(!query.q.empty() && WrittenAsItIs(query.q)),
        status_in_value_(query.filter_status && WrittenAsItIs(query.status)),
        sub_status_in_value_(query.filter_sub_status && WrittenAsItIs(query.sub_status)) {}

  // The facts of a stored value when it passes the filters.
  std::optional<Facts> Match(std::string_view value) const {
    if (!MayMatch(value)) return std::nullopt;
    Facts f;
    if (!agent::StatusChecker::ReadFacts(value, f).ok()) return std::nullopt;
    if (query_.filter_status && f.status != query_.status) return std::nullopt;
    if (query_.filter_sub_status && f.sub_status != query_.sub_status) return std::nullopt;
    if (!query_.q.empty() && !q_finder_.In(f.ip) && !q_finder_.In(f.sn) && !q_finder_.In(f.info)) {
      return std::nullopt;
    }
    if (query_.overdue_only && !Overdue(f)) return std::nullopt;
    return f;
  }

  // Whether a record in this state passes the filters other than the text
  // search.
  bool MatchState(const entity::RecordState& st) const {
    if (query_.filter_status && st.status != query_.status) return false;
    if (query_.filter_sub_status && st.sub_status != query_.sub_status) return false;
    return !query_.overdue_only || Overdue(st.status, st.sub_status, st.update_at);
  }

  // Appends the entry of one record; false when it does not decode whole.
  bool Append(std::string_view key, std::string_view value, const Facts& f, std::string& out) {
    const size_t before = out.size();
    if (!AppendListedRecord(key, value, shown_ == 0 ? "" : ",", out) || out.back() != '}') {
      out.resize(before);
      return false;
    }
    out.pop_back();
    const double elapsed_minutes = MinutesBetween(f.update_at, now_);
    out += R"(,"age_seconds":)";
    AppendInt(static_cast<int64_t>(std::floor(elapsed_minutes * 60)), out);
    out += R"(,"overdue":)";
    if (const std::optional<double> after = Overdue(f)) {
      out += R"({"after_seconds":)";
      AppendSeconds(*after * 60, out);
      out += R"(,"by_seconds":)";
      AppendInt(static_cast<int64_t>(std::floor((elapsed_minutes - *after) * 60)), out);
      out += '}';
    } else {
      out += "null";
    }
    out += '}';
    ++shown_;
    return true;
  }

  size_t shown() const { return shown_; }

 private:
  // False when the filters' texts are bound to be in the value and are not.
  bool MayMatch(std::string_view value) const {
    if (!q_in_value_ && !status_in_value_ && !sub_status_in_value_) return true;
    if (value.find("\\u") != std::string_view::npos) return true;
    if (status_in_value_ && value.find(query_.status) == std::string_view::npos) return false;
    if (sub_status_in_value_ && value.find(query_.sub_status) == std::string_view::npos) {
      return false;
    }
    return !q_in_value_ || q_finder_.In(value);
  }

  // The threshold a record is past, in minutes; none when it is not.
  std::optional<double> Overdue(const Facts& f) const {
    return Overdue(f.status, f.sub_status, f.update_at);
  }
  std::optional<double> Overdue(const std::string& status, const std::string& sub_status,
                                const Time& update_at) const {
    const std::optional<double> after = checker_.TimeoutMinutes(status, sub_status);
    if (!after) return std::nullopt;
    if (!agent::StatusChecker::PastTimeout(MinutesBetween(update_at, now_), *after)) {
      return std::nullopt;
    }
    return after;
  }

  const PageQuery& query_;
  const agent::StatusChecker& checker_;
  const Time now_;
  const FoldedFinder q_finder_;
  const bool q_in_value_;
  const bool status_in_value_;
  const bool sub_status_in_value_;
  size_t shown_ = 0;
};

// Key order from the cursor on: reads until the page is full and one more
// match says there is a next page.
Status KeyOrderPage(const entity::RecordStore& store, const PageQuery& query, PageWriter& writer,
                    std::string& out, std::string& next_cursor) {
  std::string last;
  return store.WalkAfter(query.cursor, [&](std::string_view key, std::string_view value) {
    std::optional<Facts> f = writer.Match(value);
    if (!f) return true;
    if (writer.shown() == query.limit) {
      next_cursor = last;
      return false;
    }
    if (writer.Append(key, value, *f, out)) last = key;
    return true;
  });
}

// Oldest first: one walk keeps the `limit` + 1 oldest records after the
// cursor, the one past the page only to learn that there is a next one.
Status AgeOrderPage(const entity::RecordStore& store, const PageQuery& query, PageWriter& writer,
                    std::string& out, std::string& next_cursor) {
  std::optional<AgeKey> after;
  if (!query.cursor.empty()) after = AgeKey::FromCursor(query.cursor);
  struct Kept {
    AgeKey at;
    std::string value;
    Facts facts;
    bool operator<(const Kept& o) const { return at < o.at; }
  };
  std::vector<Kept> page;  // a heap, newest on top, until the walk is done
  const size_t keep = query.limit + 1;
  const Status walked = store.Walk([&](std::string_view key, std::string_view value) {
    std::optional<Facts> f = writer.Match(value);
    if (!f) return true;
    AgeKey at{f->update_at.seconds, f->update_at.nanos, std::string(key)};
    if (after && !(*after < at)) return true;
    if (page.size() == keep && !(at < page.front().at)) return true;
    page.push_back({std::move(at), std::string(value), std::move(*f)});
    std::push_heap(page.begin(), page.end());
    if (page.size() > keep) {
      std::pop_heap(page.begin(), page.end());
      page.pop_back();
    }
    return true;
  });
  std::sort_heap(page.begin(), page.end());
  for (size_t i = 0; i < page.size(); ++i) {
    if (writer.shown() == query.limit) {
      next_cursor = page[i - 1].at.Cursor();
      break;
    }
    (void)writer.Append(page[i].at.key, page[i].value, page[i].facts, out);
  }
  return walked;
}

// Without a text search the records' states in memory choose the page, in
// either order, and only the page's records are read; each is checked again
// as read, since it may have changed since.
Status IndexedPage(const entity::RecordStore& store, const PageQuery& query, PageWriter& writer,
                   std::string& out, std::string& next_cursor) {
  std::vector<AgeKey> chosen;  // by age: a heap, newest on top, until the visit is done
  const size_t keep = query.limit + 1;
  Status visited;
  if (!query.by_age) {
    visited =
        store.VisitStates(query.cursor, [&](const std::string& key, const entity::RecordState& st) {
          if (!writer.MatchState(st)) return true;
          chosen.push_back({0, 0, key});
          return chosen.size() < keep;
        });
  } else {
    std::optional<AgeKey> after;
    if (!query.cursor.empty()) after = AgeKey::FromCursor(query.cursor);
    visited = store.VisitStates("", [&](const std::string& key, const entity::RecordState& st) {
      if (!writer.MatchState(st)) return true;
      AgeKey at{st.update_at.seconds, st.update_at.nanos, key};
      if (after && !(*after < at)) return true;
      if (chosen.size() == keep && !(at < chosen.front())) return true;
      chosen.push_back(std::move(at));
      std::push_heap(chosen.begin(), chosen.end());
      if (chosen.size() > keep) {
        std::pop_heap(chosen.begin(), chosen.end());
        chosen.pop_back();
      }
      return true;
    });
    std::sort_heap(chosen.begin(), chosen.end());
  }
  if (!visited.ok()) return visited;
  if (chosen.size() > query.limit) {
    const AgeKey& last = chosen[query.limit - 1];
    next_cursor = query.by_age ? last.Cursor() : last.key;
    chosen.resize(query.limit);
  }
  for (const AgeKey& at : chosen) {
    Result<std::string> value = store.GetValue(at.key);
    if (!value.ok()) {
      if (value.status().IsNotFound()) continue;  // deleted meanwhile
      return value.status();
    }
    if (std::optional<Facts> f = writer.Match(*value)) (void)writer.Append(at.key, *value, *f, out);
  }
  return Status::Ok();
}

// {"a": {"x": 1, "y": 2}, "b": {...}}
void AppendCounts(const std::map<std::string, std::map<std::string, int64_t>>& counts,
                  std::string& out) {
  out += '{';
  const char* outer = "";
  for (const auto& [name, inner] : counts) {
    out += outer;
    outer = ",";
    json::AppendString(name, out);
    out += ":{";
    const char* sep = "";
    for (const auto& [key, n] : inner) {
      out += sep;
      sep = ",";
      json::AppendString(key, out);
      out += ':';
      AppendInt(n, out);
    }
    out += '}';
  }
  out += '}';
}

void BadQuery(Gin& c, const Status& s) {
  uniform::ResponseWithStatus(c, 400, uniform::kError, uniform::JsonString(s.message()));
}

}  // namespace

StatusHttp::StatusHttp(StatusHttpDeps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &SystemClock();
}

void StatusHttp::Summary(Gin& c) const {
  Result<entity::StateIndex::Counts> counts = deps_.store->CountStates();
  if (!counts.ok()) {
    return uniform::Response(c, uniform::kError, uniform::JsonString(counts.status().message()));
  }
  std::string out = R"({"by_status":)";
  AppendCounts(*counts, out);
  out += R"(,"runs":)";
  std::map<std::string, std::map<std::string, int64_t>> runs;  // by kind, then phase
  for (const metrics::RunCount& r : metrics::BackgroundRuns()) runs[r.kind][r.phase] += r.count;
  AppendCounts(runs, out);

  const metrics::SpoolFigures spool = deps_.spool ? deps_.spool() : metrics::SpoolFigures{};
  out += R"(,"spool":{"messages":)";
  AppendInt(static_cast<int64_t>(spool.messages), out);
  out += R"(,"oldest_age_seconds":)";
  AppendSeconds(spool.oldest_age_seconds, out);

  const SiteRole role = deps_.role ? deps_.role() : SiteRole{};
  out += R"(},"sweep":)";
  const std::optional<agent::StatusChecker::SweepReport> sweep =
      deps_.checker != nullptr && role.leading ? deps_.checker->LastSweep() : std::nullopt;
  if (sweep) {
    out += R"({"last_start":)";
    json::AppendString(FormatRFC3339(sweep->started), out);
    out += R"(,"last_seconds":)";
    AppendSeconds(sweep->seconds, out);
    out += R"(,"last_timeouts":)";
    AppendInt(sweep->timeouts, out);
    out += '}';
  } else {
    out += R"({"last_start":null,"last_seconds":null,"last_timeouts":null})";
  }

  out += R"(,"agent":{"version":)";
  json::AppendString(process::GetBuildInfo().version, out);
  out += R"(,"started_at":)";
  json::AppendString(FormatRFC3339(deps_.started_at), out);
  out += R"(,"run_mode":)";
  json::AppendString(deps_.run_mode, out);
  out += R"(,"role":)";
  json::AppendString(role.leading ? "leader" : "follower", out);
  out += R"(,"leader":)";
  json::AppendString(role.leader, out);
  out += "}}";
  uniform::Response(c, uniform::kSuccess, out);
}

void StatusHttp::Servers(Gin& c) const {
  Result<PageQuery> query = ReadPageQuery(c);
  if (!query.ok()) return BadQuery(c, query.status());
  if (query->by_age && !query->cursor.empty() && !AgeKey::FromCursor(query->cursor)) {
    return BadQuery(c, Status::Error("cursor is not one this order gave"));
  }
  PageWriter writer(*query, *deps_.checker, deps_.clock->NowLocal());
  std::string out = R"({"servers":[)";
  std::string next_cursor;
  const Status walked =
      query->q.empty() ? IndexedPage(*deps_.store, *query, writer, out, next_cursor)
      : query->by_age  ? AgeOrderPage(*deps_.store, *query, writer, out, next_cursor)
                       : KeyOrderPage(*deps_.store, *query, writer, out, next_cursor);
  if (!walked.ok()) {
    return uniform::Response(c, uniform::kError, uniform::JsonString(walked.message()));
  }
  out += R"(],"next_cursor":)";
  json::AppendString(next_cursor, out);
  out += '}';
  uniform::Response(c, uniform::kSuccess, out);
}

}  // namespace ostrel::api::v1

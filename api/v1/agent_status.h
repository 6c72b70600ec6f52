// What the operators' status page reads: a summary of the site and pages of
// its servers, each marked when it waits longer than the sweep allows.
//
//   StatusHttp status({.store = &store, .checker = &checker, .spool = figures});
//   router.Handle("GET", "/agent/status/summary", [&](uniform::Gin& c) { status.Summary(c); });
//
// GET /agent/status/summary, `data`:
//   {"by_status": {status: {sub_status: count}}, "runs": {kind: {phase: count}},
//    "spool": {"messages": n, "oldest_age_seconds": s},
//    "sweep": {"last_start": time, "last_seconds": s, "last_timeouts": n},
//    "agent": {"version": v, "started_at": time, "run_mode": m,
//              "role": "leader" or "follower", "leader": identity}}
// The counts by status are the record store's, kept in memory as records
// change (RecordStore::CountStates), so a page refreshing reads no record.
// Before the first sweep has run to its end the sweep's three fields are
// null; on a follower too, which does not sweep (the leader's summary shows
// the site's sweep).
//
// GET /agent/status/servers?status=&sub_status=&q=&overdue=1&sort=ip|age&cursor=&limit=,
// `data`: {"servers": [...], "next_cursor": "..." or ""}. Each entry is the
// record as /agent/db writes it (password masked) with "age_seconds" (now
// minus `update_at`, whole seconds) and "overdue": null, or
// {"after_seconds": the sweep's threshold, "by_seconds": how far past it},
// both by the sweep's own thresholds (StatusChecker::TimeoutMinutes). Filters:
// exact status and sub_status; `q`, text found in ip, sn or info (ASCII
// letters in any case, at most kMaxQueryBytes); `overdue=1`, overdue only.
// `sort=ip` (the default) is the store's key order; `sort=age`, oldest
// `update_at` first. Without `q` the records' states in memory
// (RecordStore::VisitStates) choose the page and only its records are read;
// with `q` a page reads the store from its cursor on only as far as it needs
// in key order, and the whole store once (keeping only the page) in age
// order. `limit` defaults to 100; more than kMaxPage is taken as kMaxPage.
// A page goes on strictly after its cursor, so a record that stays where it
// was is shown once however the store changes between pages. A cursor or
// query that cannot be read: HTTP 400, code 500, its reason as `data`.
// Values that do not decode are left out (the sweep and the listing log them).
//
// Thread safety: handlers run on many HTTP threads; StatusHttp holds only
// read-only state and relies on the store's own safety.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/utils/metrics.h"
#include "common/core/clock.h"
#include "common/uniform/response.h"
#include "internal/entity/server_store.h"
#include "service/agent/iterate_check.h"

namespace ostrel::api::v1 {

// Which agent of the site leads its once-per-site work, as this one knows.
struct SiteRole {
  bool leading = true;
  std::string leader;  // the leader's identity; empty: none known
};

struct StatusHttpDeps {
  entity::RecordStore* store = nullptr;
  const agent::StatusChecker* checker = nullptr;  // thresholds and the last sweep
  const Clock* clock = nullptr;                   // null: the system clock
  std::function<metrics::SpoolFigures()> spool;   // null: an empty spool
  Time started_at;
  std::string run_mode;
  std::function<SiteRole()> role;  // null: this agent leads, unnamed
};

class StatusHttp {
 public:
  static constexpr size_t kDefaultPage = 100;
  static constexpr size_t kMaxPage = 1000;
  static constexpr size_t kMaxQueryBytes = 256;

  explicit StatusHttp(StatusHttpDeps deps);

  void Summary(uniform::Gin& c) const;
  void Servers(uniform::Gin& c) const;

 private:
  StatusHttpDeps deps_;
};

}  // namespace ostrel::api::v1

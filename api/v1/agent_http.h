// The HTTP handlers of the routes under /agent: the scripts' uploads, the
// relays to site-external services, the record store and health.
//
//   AgentHttp http({.store = &store, .clock = &SystemClock(), .receivers = receivers});
//   router.Handle("GET", "/agent/db", [&](uniform::Gin& c) { http.DbList(c); });
//
// Every answer is the envelope of common/uniform with HTTP status 200, except
// the few the handlers name (a body that does not decode on the record-store
// routes and the general relay: 400; the firmware and NIC-order
// placeholders: 200 with an empty body).
//
// The general relay sends where its client says, so it is held to
// `relay_targets` (by default httputil::StrictTargetPolicy: never loopback,
// link-local, unspecified or this host's own addresses, so that a client
// cannot reach the agent's own routes or the cloud metadata service through
// it), for the request and each redirect; under a policy it goes direct, not
// through the environment's proxies. Its answer is read up to 16 MiB. Bodies
// it reads (the request, the relayed answer, a configuration-centre table)
// nesting objects and arrays deeper than 64 levels are refused before they
// are parsed. A refused request body answers as an unreadable one (HTTP 400,
// code 500); a refused target, a larger or deeper answer as a failed relay
// (code 500).
//
// A stored management password never leaves the agent through these routes:
// records answered or logged show it as "******", and a PUT that sends the
// mask back keeps the stored password.
//
// Thread safety: handlers run on many HTTP threads at once; AgentHttp holds
// only read-only state and relies on the store's own safety.
#pragma once

#include <memory>

#include "api/v1/listing.h"
#include "api/v1/relay_body.h"
#include "base/utils/httputil.h"
#include "common/core/clock.h"
#include "common/uniform/response.h"
#include "internal/entity/server_store.h"
#include "service/agent/receiver.h"

namespace ostrel::api::v1 {

// Appends `separator` and the record stored under `key` as `value`, its
// password masked, as the listing writes it; false, having logged why, when
// the value no longer decodes.
bool AppendListedRecord(std::string_view key, std::string_view value, std::string_view separator,
                        std::string& out);

struct AgentHttpDeps {
  entity::RecordStore* store = nullptr;
  const Clock* clock = nullptr;  // null: the system clock
  agent::Receivers receivers;
  // Where the general relay may connect; empty: anywhere (tests whose
  // upstream is on loopback).
  httputil::TargetPolicy relay_targets = httputil::StrictTargetPolicy;
};

class AgentHttp {
 public:
  explicit AgentHttp(AgentHttpDeps deps);

  // POST /agent/upload/...
  void UploadLldp(uniform::Gin& c) const;
  void UploadDhcpIp(uniform::Gin& c) const;
  void UploadCleanResult(uniform::Gin& c) const;
  void UploadInstallInfo(uniform::Gin& c) const;
  void UploadInstall(uniform::Gin& c) const;
  void UploadReinstall(uniform::Gin& c) const;
  void UploadInit(uniform::Gin& c) const;
  void UploadDeliver(uniform::Gin& c) const;

  // /agent/proxy/...
  void ConfigCenter(uniform::Gin& c) const;  // GET kelvo/:table_name
  void General(uniform::Gin& c) const;       // POST /agent/proxy/
  void PmMgr(uniform::Gin& c) const;
  void FwUpdate(uniform::Gin& c) const;
  void NicOrder(uniform::Gin& c) const;

  // /agent/db and /agent/manage/healthz
  void DbList(uniform::Gin& c) const;
  void DbAdd(uniform::Gin& c) const;
  void DbUpdate(uniform::Gin& c) const;
  void DbDelete(uniform::Gin& c) const;
  void Healthz(uniform::Gin& c) const;

 private:
  Time Now() const { return deps_.clock->NowLocal(); }

  // The whole list, streamed from one snapshot of the store: the envelope's
  // head, each record as it is read, the tail.
  void StreamAll(uniform::Gin& c) const;

  AgentHttpDeps deps_;
  // Shared with the listings in flight, which may outlive a handler's return.
  std::shared_ptr<ListingSlots> listing_slots_;
};

}  // namespace ostrel::api::v1

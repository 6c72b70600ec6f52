#include "api/v1/agent_http.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utils/httputil.h"
#include "common/core/process.h"
#include "common/core/text.h"
#include "internal/api/apollo.h"
#include "internal/entity/json_codec.h"
#include "pkg/logger/logger.h"
#include "service/agent/command_template.h"

namespace ostrel::api::v1 {
namespace {

// Listings that may read, encode and write on three threads at once; more
// run on their own thread alone.
constexpr int kListingsOnHelpers = 4;

using uniform::Gin;
using uniform::JsonString;
using uniform::Response;

// Plain text, not JSON: the data given to Response is already encoded, so these pass through
// JsonString first.
constexpr std::string_view kUploadParameterError = "upload failed, parameter error";
constexpr std::string_view kUploadFormatError = "upload failed, invalid parameter format";

// How one upload route reports a body that does not decode.
enum class DecodeFailure {
  kFormatErrorWithFields,  // "upload data format error<text>", fields Ip and Sn empty, no data
  kParameterError,         // the text alone, data "upload failed, parameter error"
  kParseParameterError,    // the text alone, data "upload failed, invalid parameter format"
};

// Holds what differs between upload routes, so that ServeUpload needs no branch per route. T ties
// the decoder, the detail function and the receiver to one type, and a mismatched pairing does not
// compile.
template <typename T>
struct UploadRoute {
  Result<T> (*decode)(std::string_view);
  // Title of the error record written when decode fails; it is not part of the answer.
  std::string_view decode_title;
  DecodeFailure failure;
  std::string_view info_title;                // empty: the route writes no info record
  std::string (*detail)(const T&) = nullptr;  // the info record's detail
};

// Runs in a fixed order: decode, info record, receiver check, receiver call. The info record comes
// before the receiver check, so an upload that decodes is logged even when no receiver is set. A
// new DecodeFailure value needs a case that returns here, otherwise control would go on to
// dereference a failed result.
template <typename T>
void ServeUpload(Gin& c, const UploadRoute<T>& route,
                 const std::function<agent::UploadReply(const T&)>& receiver) {
  Result<T> upload = route.decode(c.Body());
  if (!upload.ok()) {
    const std::string text = upload.status().message();
    switch (route.failure) {
      case DecodeFailure::kFormatErrorWithFields:
        logger::Error(route.decode_title, "upload data format error" + text,
                      {{"Ip", ""}, {"Sn", ""}});
        return Response(c, uniform::kError);
      case DecodeFailure::kParameterError:
        logger::Error(route.decode_title, text);
        return Response(c, uniform::kError, JsonString(kUploadParameterError));
      case DecodeFailure::kParseParameterError:
        logger::Error(route.decode_title, text);
        return Response(c, uniform::kError, JsonString(kUploadFormatError));
    }
  }
  // detail is called only when there is a title, which is why a route with an empty title may
  // leave it null.
  if (!route.info_title.empty()) logger::Info(route.info_title, route.detail(*upload));
  if (!receiver) return Response(c, uniform::kError, JsonString(agent::kReceiverUnavailable));
  agent::UploadReply reply = receiver(*upload);
  // On failure the receiver picks both code and data. On success its code and data are ignored and
  // the answer is a bare kSuccess.
  if (!reply.err.ok()) return Response(c, reply.code, reply.data);
  Response(c, uniform::kSuccess);
}

// Fields and Values wrap the agent formatters in functions with exactly the signature
// UploadRoute::detail needs, so a route can store their address.
template <typename T>
std::string Fields(const T& v) {
  return agent::FormatFields(v);
}
template <typename T>
std::string Values(const T& v) {
  return agent::FormatValues(v);
}

const UploadRoute<agent::LLDPInfo> kLldpRoute{
    agent::DecodeLLDPInfo, "upload lldp error", DecodeFailure::kFormatErrorWithFields,
    "+++ [U]Record Received LLDP", Fields<agent::LLDPInfo>};
// The empty title turns the info record off, so the null detail is never called.
const UploadRoute<agent::DhcpIPInfo> kDhcpIpRoute{agent::DecodeDhcpIPInfo, "parameter error",
                                                  DecodeFailure::kParameterError, "", nullptr};
const UploadRoute<agent::CleanResult> kCleanResultRoute{
    agent::DecodeCleanResult, "parameter error", DecodeFailure::kParameterError,
    "+++ [U]Record clean result", Values<agent::CleanResult>};
const UploadRoute<agent::LLDPInfoInstall> kInstallInfoRoute{
    agent::DecodeLLDPInfoInstall, "upload lldp install error",
    DecodeFailure::kFormatErrorWithFields, "+++ [U]Record Received LLDP install",
    Fields<agent::LLDPInfoInstall>};
const UploadRoute<agent::InstallResult> kInstallRoute{
    agent::DecodeInstallResult, "parse parameter error", DecodeFailure::kParseParameterError,
    "+++ [U]Record install result", Values<agent::InstallResult>};
const UploadRoute<agent::ReinstallResult> kReinstallRoute{
    agent::DecodeReinstallResult, "parse parameter error", DecodeFailure::kParseParameterError,
    "+++ [U]Record reinstall result", Values<agent::ReinstallResult>};
const UploadRoute<agent::InitResult> kInitRoute{
    agent::DecodeInitResult, "parse parameter error", DecodeFailure::kParseParameterError,
    "+++ [U]Record init result", Values<agent::InitResult>};
const UploadRoute<agent::DeliverResult> kDeliverRoute{
    agent::DecodeDeliverResult, "parse parameter error", DecodeFailure::kParseParameterError,
    "+++ [U]Record deliver result", Values<agent::DeliverResult>};

// ---------------------------------------------------------------------------
// Record store

entity::ServerInfo Masked(entity::ServerInfo rec) {
  // An empty password stays empty, so a reader can tell "none set" from "hidden". The record is
  // taken by value, which leaves the caller's copy with its real password.
  if (!rec.ipmi_pass.empty()) rec.ipmi_pass = std::string(agent::kPasswordMask);
  return rec;
}

}  // namespace

// Most stored values are already what the encoder writes and go out as they
// are, with the password masked in place: decoding and encoding them again
// would give the same bytes at several times the cost.
bool AppendListedRecord(std::string_view key, std::string_view value, std::string_view separator,
                        std::string& out) {
  // Set by IsCanonicalJson to the password token inside value, quotes included. It must point into
  // value itself, because the offset below is a pointer difference.
  std::string_view pass;
  if (entity::IsCanonicalJson(value, pass)) {
    out += separator;
    // An empty password is shown as empty, the same result Masked gives on the slower path.
    if (pass == "\"\"") {
      out += value;
      return true;
    }
    // Replaces just the password token. With a shortened value {"p":"xy"}, the token "xy" with its
    // quotes starts at 5 and is 4 long, so bytes 0 to 4 are copied, the quoted mask is written,
    // and copying resumes at 9 with the closing brace.
    const size_t at = pass.data() - value.data();
    out.append(value.substr(0, at));
    entity::json::AppendString(agent::kPasswordMask, out);
    out.append(value.substr(at + pass.size()));
    return true;
  }
  entity::ServerInfo rec;
  // A value that does not decode is logged by key and left out, so one bad record does not end the
  // listing. The separator is added only after this check, which keeps out unchanged and avoids a
  // stray comma.
  if (Status s = entity::DecodeServerInfoInto(value, rec); !s.ok()) {
    logger::Error(entity::kGetAllError, s.message(), {{"Ip@Sn", key}});
    return false;
  }
  out += separator;
  entity::AppendJson(Masked(std::move(rec)), out);
  return true;
}

namespace {

// Masks a copy, so rec itself still holds the password afterwards.
std::string MaskedJson(const entity::ServerInfo& rec) {
  std::string out;
  entity::AppendJson(Masked(rec), out);
  return out;
}

// Sends the status text to the client as a JSON string; AnswerBadBody differs in setting HTTP 400
// as well.
void AnswerError(Gin& c, const Status& s) { Response(c, uniform::kError, JsonString(s.message())); }

// A body that does not decode on the record-store routes: HTTP 400.
void AnswerBadBody(Gin& c, const Status& s) {
  uniform::ResponseWithStatus(c, 400, uniform::kError, JsonString(s.message()));
}

// ---------------------------------------------------------------------------
// Relays

// The method the relay sends for the request's `method`, in any letter case;
// empty for one it does not send.
std::string_view RelayMethod(std::string_view method) {
  // The view returned is of the literal, not of the argument, so it stays valid whatever happens
  // to the request. For example "post" gives "POST", and "PATCH" gives an empty view.
  for (std::string_view m : {"GET", "POST", "PUT", "DELETE"}) {
    if (EqualFoldAscii(method, m)) return m;
  }
  return {};
}

}  // namespace

AgentHttp::AgentHttp(AgentHttpDeps deps)
    : deps_(std::move(deps)), listing_slots_(std::make_shared<ListingSlots>(kListingsOnHelpers)) {
  if (deps_.clock == nullptr) deps_.clock = &SystemClock();
}

// Each upload handler only pairs a route with its receiver. A receiver left unset is answered by
// ServeUpload with kReceiverUnavailable.
void AgentHttp::UploadLldp(Gin& c) const { ServeUpload(c, kLldpRoute, deps_.receivers.lldp); }
void AgentHttp::UploadDhcpIp(Gin& c) const {
  ServeUpload(c, kDhcpIpRoute, deps_.receivers.dhcp_ip);
}
void AgentHttp::UploadCleanResult(Gin& c) const {
  ServeUpload(c, kCleanResultRoute, deps_.receivers.clean_result);
}
void AgentHttp::UploadInstallInfo(Gin& c) const {
  ServeUpload(c, kInstallInfoRoute, deps_.receivers.install_info);
}
void AgentHttp::UploadInstall(Gin& c) const {
  ServeUpload(c, kInstallRoute, deps_.receivers.install_result);
}
void AgentHttp::UploadReinstall(Gin& c) const {
  ServeUpload(c, kReinstallRoute, deps_.receivers.reinstall_result);
}
void AgentHttp::UploadInit(Gin& c) const {
  ServeUpload(c, kInitRoute, deps_.receivers.init_result);
}
void AgentHttp::UploadDeliver(Gin& c) const {
  ServeUpload(c, kDeliverRoute, deps_.receivers.deliver_result);
}

void AgentHttp::ConfigCenter(Gin& c) const {
  Result<nlohmann::json> table = api::SendConfigCenterRequest(c.Param("table_name"));
  // The client sees only kError here; the reason in the status is not passed on.
  if (!table.ok()) return Response(c, uniform::kError);
  Response(c, uniform::kSuccess, RelayJson(*table));
}

// Only a request that does not parse gets HTTP 400. An unsupported method, a failed send and an
// unusable answer are all reported as a plain kError.
void AgentHttp::General(Gin& c) const {
  Result<RelayRequest> req = ParseRelayRequest(c.Body());
  if (!req.ok()) return uniform::ResponseWithStatus(c, 400, uniform::kError);

  const std::string_view method = RelayMethod(req->method);
  if (method.empty()) return Response(c, uniform::kError);
  // The headers are moved out of req, so req->header must not be read after this. Method, url and
  // body are still intact and are used below.
  httputil::SendOptions options{
      .timeout = std::chrono::seconds(60),
      .headers = std::move(req->header),
      .target_policy = deps_.relay_targets,
  };
  // A GET goes out without a body, even if the request supplied one. The exact comparison is
  // enough because RelayMethod returns upper case.
  if (method != "GET") options.body = RelayJson(req->body);
  httputil::SendResult answer = httputil::Send(method, req->url, std::move(options));
  if (!answer.ok()) return Response(c, uniform::kError);

  // Printing the answer back recurses once per level.
  if (!JsonNestingWithin(answer->body, kMaxJsonNesting)) return Response(c, uniform::kError);
  // With exceptions turned off, text that is not JSON gives a discarded value instead of throwing,
  // and the next line turns that into kError.
  const nlohmann::json value = nlohmann::json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return Response(c, uniform::kError);
  // A JSON null from the target is passed on as empty data, not as the text null.
  Response(c, uniform::kSuccess, value.is_null() ? std::string() : RelayJson(value));
}

void AgentHttp::PmMgr(Gin& c) const { Response(c, uniform::kSuccess, R"({"code":0,"data":"no"})"); }

// The two placeholders accept anything and answer nothing.
void AgentHttp::FwUpdate(Gin& c) const { c.response().status = 200; }

void AgentHttp::NicOrder(Gin& c) const { c.response().status = 200; }

// Looks up by ip and sn together, or by sn alone. Any other query, including ip alone, falls
// through to the full listing.
void AgentHttp::DbList(Gin& c) const {
  const std::string ip = c.Query("ip");
  const std::string sn = c.Query("sn");
  if (!ip.empty() && !sn.empty()) {
    Result<entity::ServerInfo> rec = deps_.store->Get(ip, sn);
    if (!rec.ok()) return AnswerError(c, rec.status());
    return Response(c, uniform::kSuccess, MaskedJson(*rec));
  }
  if (!sn.empty()) {
    Result<entity::ServerInfo> rec = deps_.store->GetBySn(sn);
    if (!rec.ok()) return AnswerError(c, rec.status());
    return Response(c, uniform::kSuccess, MaskedJson(*rec));
  }
  StreamAll(c);
}

void AgentHttp::StreamAll(Gin& c) const {
  // The envelope as Response writes it, with the list in place of "[]".
  std::string envelope = uniform::EncodeEnvelope(
      {uniform::Meta{uniform::kSuccess, std::string(uniform::GetMsg(uniform::kSuccess))}, "[]"});
  std::string tail = envelope.substr(envelope.size() - 2);  // "]}"
  envelope.resize(envelope.size() - 2);                     // ends with "["
  ListingFrame frame{.head = std::move(envelope), .tail = std::move(tail)};
  c.Data(200, uniform::kJsonContentType, "");
  c.response().set_chunked_content_provider(
      std::string(uniform::kJsonContentType),
      [store = deps_.store, slots = listing_slots_, frame = std::move(frame)](
          size_t, httplib::DataSink& sink) {
        const bool whole = StreamListing(*store, frame, *slots, [&](std::string_view piece) {
          return sink.write(piece.data(), piece.size());
        });
        if (!whole) return false;
        sink.done();
        return true;
      });
}

void AgentHttp::DbAdd(Gin& c) const {
  entity::ServerInfo rec;
  rec.create_at = Now();
  // Copied rather than read from the clock again, so both times start out equal.
  rec.update_at = rec.create_at;
  if (Status s = entity::DecodeServerInfoInto(c.Body(), rec); !s.ok()) return AnswerBadBody(c, s);
  // Logs a masked copy; rec keeps the real password for the Put below.
  logger::Info("+++ [D]Record Add DB", entity::FormatFields(Masked(rec)));

  Result<entity::ServerInfo> stored = deps_.store->Get(rec.ip, rec.sn);
  if (stored.ok()) return AnswerError(c, Status::Error("数据已存在"));
  // Only a clear "not found" allows the Put. After any other read error it is unknown whether the
  // record exists, and writing could replace it.
  if (!stored.status().IsNotFound()) return AnswerError(c, stored.status());
  if (Status s = deps_.store->Put(rec); !s.ok()) return AnswerError(c, s);
  Response(c, uniform::kSuccess);
}

// The record from the body replaces the stored one. Only create_at, and the password when the mask
// was sent, are carried over, so an empty password in the body is stored as empty.
void AgentHttp::DbUpdate(Gin& c) const {
  entity::ServerInfo rec;
  if (Status s = entity::DecodeServerInfoInto(c.Body(), rec); !s.ok()) return AnswerBadBody(c, s);
  logger::Info("+++ [D]Record update DB", entity::FormatFields(Masked(rec)));

  Result<entity::ServerInfo> stored = deps_.store->Get(rec.ip, rec.sn);
  // An update does not create: a missing record is answered with the error from Get.
  if (!stored.ok()) return AnswerError(c, stored.status());
  rec.create_at = stored->create_at;
  // The answers show the mask; sending it back means "keep the password".
  if (rec.ipmi_pass == agent::kPasswordMask) rec.ipmi_pass = stored->ipmi_pass;
  // Set after decoding, so a time sent in the body does not survive.
  rec.update_at = Now();
  if (Status s = deps_.store->Put(rec); !s.ok()) return AnswerError(c, s);
  Response(c, uniform::kSuccess);
}

void AgentHttp::DbDelete(Gin& c) const {
  entity::ServerInfo rec;
  if (Status s = entity::DecodeServerInfoInto(c.Body(), rec); !s.ok()) return AnswerBadBody(c, s);
  // Written before the delete, so the attempt is on record even if Del fails. Of the decoded body
  // only ip and sn are used.
  logger::Info("删除Agent缓存", "", {{"Ip", rec.ip}, {"Sn", rec.sn}});
  if (Status s = deps_.store->Del(rec.ip, rec.sn); !s.ok()) return AnswerError(c, s);
  Response(c, uniform::kSuccess);
}

// Builds the JSON by hand. AppendString adds the quotes, so the literals carry none around values,
// while the record count is appended bare as a number: 3 records give "under_processing":3.
void AgentHttp::Healthz(Gin& c) const {
  const process::BuildInfo& build = process::GetBuildInfo();
  const size_t count = deps_.store->Count();
  std::string out = R"({"build_date":)";
  entity::json::AppendString(build.date, out);
  out += R"(,"commit":)";
  entity::json::AppendString(build.commit, out);
  out += R"(,"compiler":)";
  entity::json::AppendString(build.compiler, out);
  out += R"(,"time":)";
  entity::json::AppendString(FormatDateTimeMicros(Now()), out);
  out += R"(,"under_processing":)";
  out += std::to_string(count);
  out += R"(,"version":)";
  entity::json::AppendString(build.version, out);
  out += '}';
  Response(c, uniform::kSuccess, out);
}

}  // namespace ostrel::api::v1

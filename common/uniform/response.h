// The reply envelope of every HTTP answer and the request object handlers
// answer through.
//
//   void handler(uniform::Gin& c) {
//     if (c.Query("ip").empty()) return uniform::Response(c, uniform::kIpOrSnEmpty);
//     uniform::Response(c, uniform::kSuccess, uniform::JsonString("done"));
//   }
//   // HTTP 200: {"meta":{"code":6000,"message":"IP或SN为空"},"data":[]}
//
// `data` is handed over as JSON text, so records keep the key order of their
// own encoder; an empty text (no data) is written as []. The envelope is sent
// with HTTP status 200 whatever the code: handlers report failures by the
// code, not by the status.
//
// Thread safety: a Gin belongs to the thread that serves its request.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/uniform/clean_retcode.h"

namespace ostrel::uniform {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// `meta` of the envelope.
struct Meta {
  RetCode code = kSuccess;
  std::string message;
};

// The envelope: `meta`, then `data` (JSON text; empty means none).
struct ResponseFormatter {
  Meta meta;
  std::string data;
};

// {"meta":{"code":..,"message":".."},"data":..}
std::string EncodeEnvelope(const ResponseFormatter& envelope);

// `text` as a JSON string, escaped as the records are.
std::string JsonString(std::string_view text);

// One request and its answer, with the path parameters of the route it
// matched.
class Gin {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;

  Gin(const httplib::Request& req, httplib::Response& res) : req_(req), res_(res) {}

  const httplib::Request& request() const { return req_; }
  httplib::Response& response() { return res_; }

  // A path parameter (":table_name", "*any") of the matched route; empty when absent.
  std::string_view Param(std::string_view name) const;
  // The first value of a query parameter; empty when absent.
  std::string Query(const std::string& name) const;
  const std::string& Body() const { return req_.body; }

  // Whether an answer was set (a status given).
  bool Written() const { return res_.status != -1; }

  void Data(int status, std::string_view content_type, std::string body);
  void String(int status, std::string_view text);  // text/plain; charset=utf-8

  void set_params(Params params) { params_ = std::move(params); }
  void set_route(std::string_view route) { route_ = route; }
  // The pattern of the matched route, "" when none matched.
  std::string_view route() const { return route_; }

 private:
  const httplib::Request& req_;
  httplib::Response& res_;
  Params params_;
  std::string_view route_;
};

// Answers the envelope with HTTP status 200.
void Response(Gin& c, RetCode code, std::string_view data = {});
// The same with another HTTP status (the few answers that need one).
void ResponseWithStatus(Gin& c, int http_status, RetCode code, std::string_view data = {});

}  // namespace ostrel::uniform

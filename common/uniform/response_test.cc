/*
 * Tests the code table, the encoded envelope and the request object on plain httplib requests and
 * responses, with no server running. Expected bodies are compared byte for byte, so key order,
 * spacing and escapes are pinned too.
 */
#include "common/uniform/response.h"

#include <gtest/gtest.h>

namespace ostrel::uniform {
namespace {

// The last three rows have no table entry; 201 sits right beside a known code, so only an exact
// match may give a text.
TEST(RetCodeTest, EveryCodeHasItsTextAndOthersAreUnknown) {
  const struct {
    RetCode code;
    std::string_view text;
  } cases[] = {
      {200, "成功"},
      {500, "错误"},
      {1000, "请求数据格式错误"},
      {2000, "读取数据库错误"},
      {2001, "写数据库错误"},
      {2002, "获取字段名错误"},
      {3000, "IP列表中包含有正在执行清洗的服务器"},
      {3001, "ping检查失败"},
      {3002, "服务器状态检查错误"},
      {3003, "拉取服务器信息失败"},
      {4001, "非法的操作类型"},
      {4002, "IP列表为空"},
      {4003, "SN列表为空"},
      {6000, "IP或SN为空"},
      {0, "Unknown"},
      {-1, "Unknown"},
      {201, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetMsg(c.code), c.text) << c.code;
}

// The rows cover empty data written as [], a code without a text, a string whose angle brackets
// and ampersand are escaped, and an object passed through unchanged.
TEST(ResponseTest, WritesTheEnvelopeWithStatus200WhateverTheCode) {
  const struct {
    RetCode code;
    std::string data;
    std::string body;
  } cases[] = {
      {6000, "", R"({"meta":{"code":6000,"message":"IP或SN为空"},"data":[]})"},
      {0, "", R"({"meta":{"code":0,"message":"Unknown"},"data":[]})"},
      {500, JsonString("a<b>&\"c\""),
       R"({"meta":{"code":500,"message":"错误"},"data":"a\u003cb\u003e\u0026\"c\""})"},
      {200, R"({"k":1})", R"({"meta":{"code":200,"message":"成功"},"data":{"k":1}})"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so a status or body left by the previous one cannot satisfy the
    // checks.
    httplib::Request req;
    httplib::Response res;
    Gin gin(req, res);
    Response(gin, c.code, c.data);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.headers.count("Content-Type"), 1u);
  }
}

TEST(ResponseTest, AnotherStatusKeepsTheEnvelope) {
  httplib::Request req;
  httplib::Response res;
  Gin gin(req, res);
  // An earlier answer, whose status, body and content type the next call must replace.
  gin.String(404, "first");
  ResponseWithStatus(gin, 400, kError, JsonString("unexpected end of JSON input"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            R"({"meta":{"code":500,"message":"错误"},"data":"unexpected end of JSON input"})");
  EXPECT_EQ(res.headers.count("Content-Type"), 1u);
}

TEST(GinTest, ParamsAndQuery) {
  httplib::Request req;
  req.params.emplace("ip", "10.0.0.1");
  req.params.emplace("ip", "10.0.0.2");
  httplib::Response res;
  Gin gin(req, res);
  gin.set_params({{"table_name", "hosts"}});
  EXPECT_EQ(gin.Param("table_name"), "hosts");
  EXPECT_EQ(gin.Param("any"), "");
  EXPECT_EQ(gin.Query("ip"), "10.0.0.1");
  EXPECT_EQ(gin.Query("sn"), "");
  // A new httplib response has status -1, and reading parameters must leave it so.
  EXPECT_FALSE(gin.Written());
}

}  // namespace
}  // namespace ostrel::uniform

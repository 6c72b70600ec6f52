/*
 * Pins the exact text of the JSON and log forms of a message. The table cases compare whole
 * strings, so a change in key order, blanks or escapes fails them even when the JSON still means
 * the same. A separate test parses the output again, and the last one covers the log form with and
 * without names.
 */
#include "internal/queue/message.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::queue {
namespace {

using json = nlohmann::ordered_json;

struct Case {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  ResponseMessage message;
  std::string want;
};

class EncodeJsonTest : public testing::TestWithParam<Case> {};

TEST_P(EncodeJsonTest, WritesTheExactBytes) {
  EXPECT_EQ(EncodeJson(GetParam().message), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EncodeJsonTest,
    testing::Values(
        Case{"EmptyMessageKeepsEveryKey",
             {},
             R"({"ip":"","sn":"","status":"","sub_status":"","task_type":"","data":null,)"
             R"("code":0,"info":""})"},
        Case{"FailureWithHtmlCharacters",
             {.ip = "10.0.0.1",
              .sn = "SN1",
              .status = "osCleaning",
              .sub_status = "osclean_failed",
              .code = 1,
              .info = "exit <1> & \"oops\"\n"},
             R"({"ip":"10.0.0.1","sn":"SN1","status":"osCleaning","sub_status":"osclean_failed",)"
             R"("task_type":"","data":null,"code":1,)"
             R"("info":"exit \u003c1\u003e \u0026 \"oops\"\n"})"},
        Case{"NestedObjectsKeepTheirOrder",
             {.task_type = "reinstall",
              .data = json{{"zeta", json{{"b", 2}, {"a", "<x>"}}},
                           {"Alpha", json::array({1, "two", nullptr, true})},
                           {"mid", json::object()}}},
             R"({"ip":"","sn":"","status":"","sub_status":"","task_type":"reinstall",)"
             R"("data":{"zeta":{"b":2,"a":"\u003cx\u003e"},"Alpha":[1,"two",null,true],"mid":{}},)"
             R"("code":0,"info":""})"},
        Case{"NumbersAsNlohmannPrintsThem",
             {.data = json::array({-7, 18446744073709551615ULL, 1.5, 0.1, 1e100, 2.0}), .code = -3},
             R"({"ip":"","sn":"","status":"","sub_status":"","task_type":"",)"
             R"("data":[-7,18446744073709551615,1.5,0.1,1e+100,2.0],"code":-3,"info":""})"},
        Case{"PortListPayload",
             {.ip = "10.0.0.2",
              .data = json::array({json{{"switch_ip", "10.1.1.1"}, {"port", "Eth1/1"}}}),
              .info = ""},
             R"({"ip":"10.0.0.2","sn":"","status":"","sub_status":"","task_type":"",)"
             R"("data":[{"switch_ip":"10.1.1.1","port":"Eth1/1"}],"code":0,"info":""})"},
        Case{"Utf8PassesAndBrokenBytesBecomeReplacement",
             {.info = "清洗失败 \xff"},
             R"({"ip":"","sn":"","status":"","sub_status":"","task_type":"","data":null,)"
             "\"code\":0,\"info\":\"清洗失败 \\ufffd\"}"},
        Case{"EmptyArrayIsNotNull",
             {.data = json::array()},
             R"({"ip":"","sn":"","status":"","sub_status":"","task_type":"","data":[],)"
             R"("code":0,"info":""})"},
        Case{"StringDataEscapedLikeFields",
             {.data = "a&b\u2028"},
             R"({"ip":"","sn":"","status":"","sub_status":"","task_type":"",)"
             R"("data":"a\u0026b\u2028","code":0,"info":""})"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The controller parses what we write; whatever the payload, the result must
// read back as the same document.
TEST(EncodeJsonTest, ReadsBackAsTheSameDocument) {
  // The payload mixes a tab, a quote and a backslash, which JSON must escape, with a float and a
  // boolean nested in an array.
  ResponseMessage m{.ip = "1.2.3.4",
                    .data = json{{"k", json::array({json{{"x", "\t\"\\"}}, 3.25, false})}},
                    .code = 1,
                    .info = "<&>"};
  // parse throws on malformed JSON, so broken output fails the test here, before the comparisons.
  json back = json::parse(EncodeJson(m));
  EXPECT_EQ(back["data"], m.data);
  EXPECT_EQ(back["info"], "<&>");
  EXPECT_EQ(back["code"], 1);
}

// Log details show a message with its field names or with values only; both
// in field order, the payload in its JSON form.
TEST(FormatTest, WithNamesAndValuesOnly) {
  // The info text is not ASCII and must appear unchanged in both forms.
  const ResponseMessage m{.ip = "1.2.3.4",
                          .sn = "SN1",
                          .status = "preConfiging",
                          .sub_status = "get_ipmi_fail",
                          .task_type = "install",
                          .data = json{{"dhcp_ipmi", ""}},
                          .code = 1,
                          .info = "没有"};
  EXPECT_EQ(FormatFields(m),
            R"({Ip:1.2.3.4 Sn:SN1 Status:preConfiging SubStatus:get_ipmi_fail TaskType:install )"
            R"(Data:{"dhcp_ipmi":""} Code:1 Info:没有})");
  EXPECT_EQ(FormatValues(m),
            R"({1.2.3.4 SN1 preConfiging get_ipmi_fail install {"dhcp_ipmi":""} 1 没有})");
  // The five empty strings leave only their separators, hence five blanks before <nil>; the blank
  // after 0 stands before the empty info.
  EXPECT_EQ(FormatValues(ResponseMessage{}), "{     <nil> 0 }");
}

}  // namespace
}  // namespace ostrel::queue

#include "internal/entity/server_agent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/entity/json_codec.h"

namespace ostrel::entity {
namespace {

Time At(std::string_view rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << t.status().message();
  return t.ok() ? *t : Time();
}

// Every member set to a value other than its default, so a member that the
// table left out, or read into the wrong place, shows up as a difference.
ServerInfo FullRecord() {
  ServerInfo r;
  r.ip = "10.0.0.1";
  r.sn = "SN1";
  r.status = status::kIsolating;
  r.sub_status = "check_before_isolate";
  r.ipmi = "10.1.0.1";
  r.ipmi_pass = "p@ss";
  r.dhcp_ip = "10.2.0.1";
  r.dhcp_ip_segment = "10.2.0.0/24";
  r.dhcp_ipmi = "10.3.0.1";
  r.dhcp_ipmi_segment = "10.3.0.0/24";
  r.ks_ip = "10.4.0.1";
  r.is_emergency = true;
  r.is_fault = true;
  r.reinstalled = true;
  r.task_type = task_type::kReinstall;
  r.exec_type = "auto";
  r.start_time = At("2024-01-05T10:20:30.5+08:00");
  r.create_at = At("2024-01-05T10:20:30.123456789-05:30");
  r.update_at = At("2024-01-06T00:00:00Z");
  r.ports_info = {
      {PortInfo{"1.1.1.1", "sw1", "ce", "Eth1/1", "up", "aa:bb", "eth0", "10", "20"},
       PortInfo{"1.1.1.2", "sw2", "ce", "Eth1/2", "down", "aa:cc", "eth1", "11", "21"}}};
  r.info = "第一次失败 <stderr> & more";
  r.usage = "compute";
  r.sec_usage = "batch";
  r.ipmi_segment = "10.3.0.0/24";
  r.ip_segment = "10.0.0.0/24";
  r.asset_no = "A-1";
  r.bond_ip = "10.5.0.1";
  r.bond_ip_segment = "10.5.0.0/24";
  r.host_name = "host-1";
  r.host_nic = "bond0";
  r.rack = "R1";
  r.rack_type = "42U";
  r.placement = -7;
  r.os_version = "8.6";
  r.manufacture = "acme";
  r.manufacture_type = "X1";
  r.machine_type = "2U";
  r.idc = "IDC1";
  r.location = "hall 2";
  r.stage = "s";
  r.workflow_type = "new";
  r.bond = "mode4";
  r.auto_delivery = true;
  r.disk_sum = "12";
  r.mem = "512G";
  r.eth_info = std::vector<EthInfo>{};
  r.nic_order = {{NicOrder{"1", "eth0", "aa:bb", "25G"}}};
  r.install_type = "nimbra";
  r.install_params = "{\"raid\":1}";
  return r;
}

TEST(ServerInfoJsonTest, NewRecordShowsEveryKeyInOrder) {
  ServerInfo rec;
  rec.ip = "10.0.0.1";
  rec.sn = "SN1";
  EXPECT_EQ(EncodeJson(rec),
            R"({"ip":"10.0.0.1","sn":"SN1","status":"","sub_status":"","ipmi":"","ipmi_pass":"",)"
            R"("dhcp_ip":"","dhcp_ip_segment":"","dhcp_ipmi":"","dhcp_ipmi_segment":"","ks_ip":"",)"
            R"("is_emergency":false,"is_fault":false,"reinstalled":false,"task_type":"",)"
            R"("exec_type":"","start_time":"0001-01-01T00:00:00Z",)"
            R"("create_at":"0001-01-01T00:00:00Z","update_at":"0001-01-01T00:00:00Z",)"
            R"("ports_info":null,"info":"","usage":"","sec_usage":"","ipmi_segment":"",)"
            R"("ip_segment":"","asset_no":"","bond_ip":"","bond_ip_segment":"","host_name":"",)"
            R"("host_nic":"","rack":"","rack_type":"","placement":0,"os_version":"",)"
            R"("manufacture":"","manufacture_type":"","machine_type":"","idc":"","location":"",)"
            R"("stage":"","workflow_type":"","bond":"","auto_delivery":false,"disk_sum":"",)"
            R"("mem":"","eth_info":null,"nic_order":null,"install_type":"","install_params":""})");
}

TEST(ServerInfoJsonTest, FullRecordRoundTrips) {
  const ServerInfo rec = FullRecord();
  const std::string json = EncodeJson(rec);
  Result<ServerInfo> back = DecodeServerInfo(json);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, rec);
  EXPECT_EQ(EncodeJson(*back), json);

  std::string appended = "prefix";
  AppendJson(rec, appended);
  EXPECT_EQ(appended, "prefix" + json);
}

TEST(ServerInfoJsonTest, NestedRecordsUseTheirOwnKeys) {
  const ServerInfo rec = FullRecord();
  const std::string json = EncodeJson(rec);
  EXPECT_NE(json.find(R"("ports_info":[{"switch_ip":"1.1.1.1","switch_name":"sw1",)"
                      R"("switch_type":"ce","port_name":"Eth1/1","port_state":"up",)"
                      R"("mac":"aa:bb","nic":"eth0","deploy_vlan":"10","service_vlan":"20"},)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("eth_info":[],"nic_order":[{"NicSlot":"1","HostNic":"eth0",)"
                      R"("NicMac":"aa:bb","NicInfo":"25G"}])"),
            std::string::npos)
      << json;
  EXPECT_EQ(EncodeJson(EthInfo{"1.1.1.1", "Eth1/1", "eth0", "aa:bb", "sw1"}),
            R"({"SwitchManIP":"1.1.1.1","SwitchPortName":"Eth1/1","HostNic":"eth0",)"
            R"("NicMac":"aa:bb","SwitchName":"sw1"})");
  EXPECT_EQ(EncodeJson(NicOrder{}), R"({"NicSlot":"","HostNic":"","NicMac":"","NicInfo":""})");
}

// A list that was never filled stays null; one that came in empty stays [].
TEST(ServerInfoJsonTest, NullAndEmptyListsSurvive) {
  struct {
    std::string_view in;
    std::optional<size_t> size;  // nullopt: the list is nullopt
    std::string_view written;
  } cases[] = {
      {R"({})", std::nullopt, R"("ports_info":null)"},
      {R"({"ports_info":null})", std::nullopt, R"("ports_info":null)"},
      {R"({"ports_info":[]})", 0, R"("ports_info":[])"},
      {R"({"ports_info":[{}]})", 1, R"("ports_info":[{"switch_ip":"",)"},
      // A null element is a default port.
      {R"({"ports_info":[null,{"mac":"m"}]})", 2, R"("ports_info":[{"switch_ip":"",)"},
      // A later key replaces the list, null included.
      {R"({"ports_info":[{},{}],"ports_info":[{}]})", 1, R"("ports_info":[{"switch_ip":"",)"},
      {R"({"ports_info":[{}],"ports_info":null})", std::nullopt, R"("ports_info":null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<ServerInfo> rec = DecodeServerInfo(c.in);
    ASSERT_TRUE(rec.ok()) << rec.status().message();
    ASSERT_EQ(rec->ports_info.has_value(), c.size.has_value());
    if (c.size) {
      EXPECT_EQ(rec->ports_info->size(), *c.size);
    }
    EXPECT_NE(EncodeJson(*rec).find(c.written), std::string::npos) << EncodeJson(*rec);
  }
}

TEST(JsonStringTest, Escaping) {
  struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
      {"l1\nl2\r\tend", R"("l1\nl2\r\tend")"},
      {std::string_view("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"中文 é 😀", "\"中文 é 😀\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      // U+2027 and U+202A are ordinary.
      {"\u2027\u202a", "\"\u2027\u202a\""},
      // Each byte that is not part of valid UTF-8 becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},  // cut-off sequence
      {"\xe4\xb8"
       "a",
       R"("\ufffd\ufffda")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},           // U+10FFFF itself
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendString(c.in, out);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

// Every byte value at every place of a string long enough for the encoder's
// word-at-a-time scan, against the rules applied one byte at a time.
TEST(JsonStringTest, EveryByteAtEveryPlace) {
  const auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      return buf;
    }
    if (c >= 0x80) return "\\ufffd";  // alone, no byte of UTF-8 above 0x7f is valid
    return std::string(1, static_cast<char>(c));
  };
  for (size_t pos = 0; pos < 17; ++pos) {
    for (int c = 0; c < 256; ++c) {
      std::string in(17, 'a');
      in[pos] = static_cast<char>(c);
      const std::string want = "\"" + in.substr(0, pos) + escaped(static_cast<unsigned char>(c)) +
                               in.substr(pos + 1) + "\"";
      std::string out;
      json::AppendString(in, out);
      ASSERT_EQ(out, want) << "byte " << c << " at " << pos;
    }
  }
}

TEST(JsonStringTest, LongMixedText) {
  std::string out;
  json::AppendString("0123456789 中文文本 <tag attr=\"v\">a&b</tag>\u2028end of a longer line\xff!",
                     out);
  EXPECT_EQ(out,
            "\"0123456789 中文文本 \\u003ctag attr=\\\"v\\\"\\u003ea\\u0026b\\u003c/tag\\u003e"
            "\\u2028end of a longer line\\ufffd!\"");
}

TEST(ServerInfoJsonTest, EscapedTextReadsBack) {
  ServerInfo rec;
  rec.info = "<b>\"x\" & y</b>\n\x01\u2028 中文\x7f";
  Result<ServerInfo> back = DecodeServerInfo(EncodeJson(rec));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->info, rec.info);
}

TEST(ServerInfoJsonTest, InvalidUtf8InStringsReadsAsReplacement) {
  Result<ServerInfo> rec = DecodeServerInfo(
      "{\"ip\":\"a\xff"
      "b\",\"sn\":\"\xe4\xb8\"}");
  ASSERT_TRUE(rec.ok()) << rec.status().message();
  EXPECT_EQ(rec->ip, "a\uFFFDb");
  EXPECT_EQ(rec->sn, "\uFFFD\uFFFD");
}

TEST(ServerInfoJsonTest, TimesKeepOffsetAndTrimmedFraction) {
  struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"2024-01-05T10:20:30.120000+08:00", "2024-01-05T10:20:30.12+08:00"},
      {"2024-01-05T10:20:30.000Z", "2024-01-05T10:20:30Z"},
      {"2024-01-05t10:20:30.000000001-09:30", "2024-01-05T10:20:30.000000001-09:30"},
      {"2024-01-05T10:20:30+00:00", "2024-01-05T10:20:30Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const std::string in = R"({"update_at":")" + std::string(c.in) + R"("})";
    Result<ServerInfo> rec = DecodeServerInfo(in);
    ASSERT_TRUE(rec.ok()) << rec.status().message();
    const std::string want = R"("update_at":")" + std::string(c.out) + R"(")";
    EXPECT_NE(EncodeJson(*rec).find(want), std::string::npos) << in;
  }
}

TEST(ServerInfoJsonTest, KeyMatching) {
  struct {
    std::string_view in;
    std::string_view ip;
    std::string_view sub_status;
  } cases[] = {
      // An exact key wins over one that differs in case, whichever comes first.
      {R"({"IP":"a","ip":"b"})", "b", ""},
      {R"({"ip":"b","IP":"a"})", "b", ""},
      {R"({"Ip":"a","ip":"b","iP":"c"})", "b", ""},
      // Without an exact key, any letter case matches and the later wins.
      {R"({"IP":"a"})", "a", ""},
      {R"({"Ip":"a","IP":"c"})", "c", ""},
      {R"({"SUB_STATUS":"x","Sub_Status":"y"})", "", "y"},
      // The later of two exact keys wins.
      {R"({"ip":"a","ip":"b"})", "b", ""},
      // null leaves the field as it was.
      {R"({"ip":"a","ip":null})", "a", ""},
      // Unknown keys, whatever their values, are ignored; so are near misses.
      {R"({"x":1,"y":{"ip":"no"},"z":[1,{"a":null}],"ip":"a","sub-status":"n","ip ":"n"})", "a",
       ""},
      // Keys out of table order.
      {R"({"sub_status":"s","sn":"x","ip":"a"})", "a", "s"},
      // Escaped keys are matched after unescaping.
      {R"({"\u0069p":"a"})", "a", ""},
  };
  for (const auto& c : cases) {
    Result<ServerInfo> rec = DecodeServerInfo(c.in);
    ASSERT_TRUE(rec.ok()) << c.in << ": " << rec.status().message();
    EXPECT_EQ(rec->ip, c.ip) << c.in;
    EXPECT_EQ(rec->sub_status, c.sub_status) << c.in;
  }
}

TEST(ServerInfoJsonTest, NestedKeysMatchWithoutCase) {
  Result<ServerInfo> rec = DecodeServerInfo(
      R"({"PORTS_INFO":[{"Switch_IP":"1.1.1.1","mac":"m"}],)"
      R"("eth_info":[{"switchmanip":"2.2.2.2","SwitchManIp":"3.3.3.3","NICMAC":"n"}],)"
      R"("Nic_Order":[{"nicslot":"4","HostNic":"eth0"}]})");
  ASSERT_TRUE(rec.ok()) << rec.status().message();
  ASSERT_TRUE(rec->ports_info && rec->eth_info && rec->nic_order);
  ASSERT_EQ(rec->ports_info->size(), 1u);
  EXPECT_EQ(EncodeJson(rec->ports_info->at(0)),
            R"({"switch_ip":"1.1.1.1","switch_name":"","switch_type":"","port_name":"",)"
            R"("port_state":"","mac":"m","nic":"","deploy_vlan":"","service_vlan":""})");
  ASSERT_EQ(rec->eth_info->size(), 1u);
  EXPECT_EQ(EncodeJson(rec->eth_info->at(0)),
            R"({"SwitchManIP":"3.3.3.3","SwitchPortName":"","HostNic":"","NicMac":"n",)"
            R"("SwitchName":""})");
  ASSERT_EQ(rec->nic_order->size(), 1u);
  EXPECT_EQ(EncodeJson(rec->nic_order->at(0)),
            R"({"NicSlot":"4","HostNic":"eth0","NicMac":"","NicInfo":""})");
}

TEST(ServerInfoJsonTest, NullLeavesScalarsAlone) {
  Result<ServerInfo> rec = DecodeServerInfo(
      R"({"is_emergency":true,"placement":3,"create_at":"2024-01-05T00:00:00Z","info":"x",)"
      R"("is_emergency":null,"placement":null,"create_at":null,"info":null,"sn":null})");
  ASSERT_TRUE(rec.ok()) << rec.status().message();
  EXPECT_TRUE(rec->is_emergency);
  EXPECT_EQ(rec->placement, 3);
  EXPECT_EQ(FormatRFC3339(rec->create_at), "2024-01-05T00:00:00Z");
  EXPECT_EQ(rec->info, "x");
  EXPECT_EQ(rec->sn, "");
}

TEST(ServerInfoJsonTest, NumbersIntoPlacement) {
  struct {
    std::string_view in;
    int64_t placement;
  } cases[] = {
      {R"({"placement":0})", 0},
      {R"({"placement":-0})", 0},
      {R"({"placement":42})", 42},
      {R"({"placement":9223372036854775807})", INT64_MAX},
      {R"({"placement":-9223372036854775808})", INT64_MIN},
  };
  for (const auto& c : cases) {
    Result<ServerInfo> rec = DecodeServerInfo(c.in);
    ASSERT_TRUE(rec.ok()) << c.in << ": " << rec.status().message();
    EXPECT_EQ(rec->placement, c.placement) << c.in;
  }
}

constexpr std::string_view kPrefix = "json: cannot unmarshal ";

TEST(ServerInfoJsonTest, WrongTypesAreRefused) {
  struct {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {R"({"ip":1})", "number into field ServerInfo.ip of type string"},
      {R"({"ip":-1.5e3})", "number into field ServerInfo.ip of type string"},
      {R"({"ip":true})", "bool into field ServerInfo.ip of type string"},
      {R"({"ip":{}})", "object into field ServerInfo.ip of type string"},
      {R"({"ip":["a"]})", "array into field ServerInfo.ip of type string"},
      {R"({"is_emergency":"true"})", "string into field ServerInfo.is_emergency of type bool"},
      {R"({"is_emergency":1})", "number into field ServerInfo.is_emergency of type bool"},
      {R"({"placement":"1"})", "string into field ServerInfo.placement of type int64"},
      {R"({"placement":false})", "bool into field ServerInfo.placement of type int64"},
      {R"({"placement":1.5})", "number 1.5 into field ServerInfo.placement of type int64"},
      {R"({"placement":2.0})", "number 2 into field ServerInfo.placement of type int64"},
      {R"({"placement":9223372036854775808})",
       "number 9223372036854775808 into field ServerInfo.placement of type int64"},
      {R"({"create_at":1704412800})", "number into field ServerInfo.create_at of type Time"},
      {R"({"create_at":{}})", "object into field ServerInfo.create_at of type Time"},
      {R"({"ports_info":"1.1.1.1"})", "string into field ServerInfo.ports_info of type []PortInfo"},
      {R"({"ports_info":{}})", "object into field ServerInfo.ports_info of type []PortInfo"},
      {R"({"ports_info":[{},"x"]})", "string into field ServerInfo.ports_info of type PortInfo"},
      {R"({"ports_info":[{"mac":1}]})",
       "number into field ServerInfo.ports_info.mac of type string"},
      {R"({"eth_info":[{"hostnic":[]}]})",
       "array into field ServerInfo.eth_info.HostNic of type string"},
      {R"({"nic_order":[{"NicSlot":false}]})",
       "bool into field ServerInfo.nic_order.NicSlot of type string"},
      // A key that differs only in case is checked even when an exact key wins.
      {R"({"ip":"a","IP":1})", "number into field ServerInfo.ip of type string"},
      {R"({"IP":1,"ip":"a"})", "number into field ServerInfo.ip of type string"},
  };
  for (const auto& c : cases) {
    Result<ServerInfo> rec = DecodeServerInfo(c.in);
    ASSERT_FALSE(rec.ok()) << c.in;
    EXPECT_EQ(rec.status().message(), std::string(kPrefix) + std::string(c.error)) << c.in;
  }
}

TEST(ServerInfoJsonTest, TimesMustBeRfc3339) {
  for (std::string_view bad : {"2024-01-05", "2024-01-05 10:20:30Z", "", "2024-01-05T10:20:30"}) {
    const std::string in = R"({"update_at":")" + std::string(bad) + R"("})";
    Result<ServerInfo> rec = DecodeServerInfo(in);
    ASSERT_FALSE(rec.ok()) << in;
    EXPECT_TRUE(rec.status().Contains("parsing time \"" + std::string(bad) + "\""))
        << rec.status().message();
  }
}

TEST(ServerInfoJsonTest, TopLevelMustBeOneObject) {
  struct {
    std::string_view in;
    std::string_view error;  // empty: any error
  } cases[] = {
      {"[]", "json: cannot unmarshal array into value of type ServerInfo"},
      {"null", "json: cannot unmarshal null into value of type ServerInfo"},
      {R"("ip")", "json: cannot unmarshal string into value of type ServerInfo"},
      {"12", "json: cannot unmarshal number into value of type ServerInfo"},
      {"true", "json: cannot unmarshal bool into value of type ServerInfo"},
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {R"({"ip":"a")", ""},
      {R"({"ip":"a",)", ""},
      {R"({"ip":"a)", ""},
      {R"({"ip":)", ""},
      {R"({"ip":"a"}})", ""},
      {R"({"ip":"a"} {})", ""},
      {R"({"ip":"a",})", ""},
      {R"({ip:"a"})", ""},
      {"{\"ip\":\"a\nb\"}", ""},   // raw control character in a string
      {"{\"ip\":\"a\"}\xff", ""},  // invalid UTF-8 outside strings stays an error
  };
  for (const auto& c : cases) {
    Result<ServerInfo> rec = DecodeServerInfo(c.in);
    ASSERT_FALSE(rec.ok()) << c.in;
    EXPECT_FALSE(rec.status().message().empty());
    if (!c.error.empty()) {
      EXPECT_EQ(rec.status().message(), c.error) << c.in;
    }
  }
}

TEST(ServerInfoJsonTest, LargeDocument) {
  // Bigger than what the per-thread parser keeps between calls.
  ServerInfo rec = FullRecord();
  rec.info.assign(3 << 20, 'x');
  Result<ServerInfo> back = DecodeServerInfo(EncodeJson(rec));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, rec);
  // The thread's parser still works for small records afterwards.
  EXPECT_TRUE(DecodeServerInfo(R"({"ip":"a"})").ok());
}

TEST(PortInfoJsonTest, RoundTripAndErrors) {
  const PortInfo port{"1.1.1.1", "sw1", "ce", "Eth1/1", "up", "aa:bb", "eth0", "10", "20"};
  Result<PortInfo> back = DecodePortInfo(EncodeJson(port));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, port);

  Result<PortInfo> bad = DecodePortInfo(R"({"Port_Name":7})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "json: cannot unmarshal number into field PortInfo.port_name of type string");
  bad = DecodePortInfo("[]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "json: cannot unmarshal array into value of type PortInfo");
}

TEST(FormatFieldsTest, WritesEveryFieldByName) {
  ServerInfo rec;
  rec.ip = "10.0.0.1";
  rec.sn = "SN1";
  rec.status = status::kIsolating;
  rec.ipmi_pass = "secret";  // not masked here; callers mask what they log
  rec.is_emergency = true;
  rec.create_at = At("2024-01-05T10:20:30.5Z");
  rec.ports_info.emplace(2);
  (*rec.ports_info)[0].switch_ip = "1.1.1.1";
  (*rec.ports_info)[0].switch_name = "sw1";
  (*rec.ports_info)[1].switch_ip = "1.1.1.2";
  (*rec.ports_info)[1].port_state = "up";
  rec.eth_info = std::vector<EthInfo>{};
  rec.placement = 4;
  rec.info = "a \"quoted\" <b>";
  EXPECT_EQ(
      FormatFields(rec),
      "{Ip:10.0.0.1 Sn:SN1 Status:isolating SubStatus: Ipmi: IpmiPass:secret DhcpIp: "
      "DhcpIpSegment: DhcpIpmi: DhcpIpmiSegment: KsIP: IsEmergency:true IsFault:false "
      "Reinstalled:false TaskType: ExecType: StartTime:0001-01-01 00:00:00 +0000 UTC "
      "CreateAt:2024-01-05 10:20:30.5 +0000 UTC UpdateAt:0001-01-01 00:00:00 +0000 UTC "
      "PortsInfo:[{SwitchManIp:1.1.1.1 SwitchName:sw1 SwitchType: PortName: PortState: Mac: "
      "Nic: DeployVlan: ServiceVlan:} {SwitchManIp:1.1.1.2 SwitchName: SwitchType: PortName: "
      "PortState:up Mac: Nic: DeployVlan: ServiceVlan:}] Info:a \"quoted\" <b> Usage: "
      "SecUsage: IpmiSegment: IpSegment: AssetNo: BondIp: BondIpSegment: HostName: HostNic: "
      "Rack: RackType: Placement:4 OSVersion: Manufacture: ManufactureType: MachineType: IDC: "
      "Location: Stage: WorkflowType: Bond: AutoDelivery:false DiskSum: Mem: EthInfo:[] "
      "NicOrder:[] InstallType: InstallParams:}");
}

TEST(FormatFieldsTest, NestedRecords) {
  EXPECT_EQ(
      FormatFields(PortInfo{"1.1.1.1", "sw1", "ce", "Eth1/1", "up", "aa:bb", "eth0", "10", "20"}),
      "{SwitchManIp:1.1.1.1 SwitchName:sw1 SwitchType:ce PortName:Eth1/1 PortState:up "
      "Mac:aa:bb Nic:eth0 DeployVlan:10 ServiceVlan:20}");
  ServerInfo rec = FullRecord();
  const std::string line = FormatFields(rec);
  EXPECT_NE(line.find(" EthInfo:[] NicOrder:[{NicSlot:1 HostNic:eth0 NicMac:aa:bb NicInfo:25G}] "),
            std::string::npos)
      << line;
}

// A record with a field of every kind, for decoding texts of every shape.
struct ProbeItem {
  std::string name;
  int64_t n = 0;
  friend bool operator==(const ProbeItem&, const ProbeItem&) = default;
};

struct Probe {
  std::string s;
  bool b = false;
  int64_t i = 0;
  Time t;
  OptList<ProbeItem> items;
  std::string long_key;
  friend bool operator==(const Probe&, const Probe&) = default;
};

constexpr json::Field kProbeItemFields[] = {
    json::StringField<&ProbeItem::name>("name", "Name"),
    json::Int64Field<&ProbeItem::n>("n", "N"),
};
constexpr json::Table kProbeItemTable = json::MakeTable<ProbeItem>("ProbeItem", kProbeItemFields);

constexpr json::Field kProbeFields[] = {
    json::StringField<&Probe::s>("s", "S"),
    json::BoolField<&Probe::b>("b", "B"),
    json::Int64Field<&Probe::i>("i", "I"),
    json::TimeField<&Probe::t>("t", "T"),
    json::ListField<&Probe::items>("items", "Items", kProbeItemTable),
    // Longer than a word, so that comparing it in place spans several.
    json::StringField<&Probe::long_key>("a_key_longer_than_sixteen_bytes", "LongKey"),
};
constexpr json::Table kProbeTable = json::MakeTable<Probe>("Probe", kProbeFields);

// A record with every field set, to decode over: what a text leaves alone
// must stay.
Probe FilledProbe() {
  Probe p;
  p.s = "before";
  p.b = true;
  p.i = 77;
  p.t = At("2020-02-02T02:02:02Z");
  p.items = {{ProbeItem{"old", 1}}};
  p.long_key = "old key";
  return p;
}

// Expects a field of a record decoded over an empty record and of one decoded
// over a filled record to hold one value from the text, or what each held.
template <typename T>
void ExpectSetOrKept(const T& from_empty, const T& from_filled, const T& empty, const T& filled,
                     std::string_view name) {
  EXPECT_TRUE(from_empty == from_filled || (from_empty == empty && from_filled == filled)) << name;
}

// Decodes `text` over an empty and over a filled record, and expects one
// outcome whatever the record held: the same error text, or every field
// either set from the text or left as it was, and nothing changed by reading
// the text a second time. Returns the status, and in `out` the record decoded
// over the empty one.
Status DecodeOverAnyRecord(std::string_view text, Probe* out = nullptr) {
  SCOPED_TRACE(::testing::PrintToString(std::string(text)));
  const Probe empty;
  const Probe filled = FilledProbe();
  Probe from_empty = empty;
  Probe from_filled = filled;
  const Status status = json::DecodeInto(text, kProbeTable, from_empty);
  const Status over_filled = json::DecodeInto(text, kProbeTable, from_filled);
  EXPECT_EQ(status.message(), over_filled.message());
  EXPECT_EQ(status.ok(), over_filled.ok());
  if (status.ok() && over_filled.ok()) {
    ExpectSetOrKept(from_empty.s, from_filled.s, empty.s, filled.s, "s");
    ExpectSetOrKept(from_empty.b, from_filled.b, empty.b, filled.b, "b");
    ExpectSetOrKept(from_empty.i, from_filled.i, empty.i, filled.i, "i");
    ExpectSetOrKept(from_empty.t, from_filled.t, empty.t, filled.t, "t");
    ExpectSetOrKept(from_empty.items, from_filled.items, empty.items, filled.items, "items");
    ExpectSetOrKept(from_empty.long_key, from_filled.long_key, empty.long_key, filled.long_key,
                    "long_key");
    Probe twice = from_filled;
    EXPECT_TRUE(json::DecodeInto(text, kProbeTable, twice).ok());
    EXPECT_EQ(twice, from_filled);
  }
  if (out != nullptr) *out = from_empty;
  return status;
}

TEST(JsonDecodeTest, TextsOfEveryShapeHaveOneOutcome) {
  using namespace std::string_view_literals;
  const std::string_view cases[] = {
      // As the encoder writes, and with blanks everywhere.
      R"({"s":"x","b":true,"i":-12,"t":"2024-01-05T10:20:30.5+08:00",)"
      R"("items":[{"name":"a","n":1},null,{}],"a_key_longer_than_sixteen_bytes":"k"})",
      " \t\n\r{ \"s\" : \"x\" ,\n\"items\" : [ { \"name\" : \"a\" } , null ] , \"b\" : false } \n",
      // A key seen twice: the later wins, an exact one over one in other case.
      R"({"s":"a","s":"b"})",
      R"({"S":"a","s":"b","S":"c"})",
      R"({"S":"a","S":"b"})",
      R"({"s":"a","S":1})",
      R"({"S":1,"s":"a"})",
      R"({"items":[{"name":"a"}],"ITEMS":[{},{}]})",
      R"({"ITEMS":[{"name":1}],"items":[]})",
      R"({"items":[{"name":"a","NAME":"b","name":"c"}]})",
      // Keys out of table order, with unknown keys between.
      R"({"t":"2024-01-05T10:20:30Z","x":1,"i":3,"a_key_longer_than_sixteen_bytes":"k","s":"z"})",
      // Escaped keys are matched after unescaping.
      R"({"\u0073":"a"})",
      R"({"\u0053":"a","s":"b"})",
      R"({"s\u0000":"a"})",
      R"({"\"s":"a"})",
      R"({"a_key_longer_than_sixteen_byte\u0073":"k"})",
      R"({"a_key_longer_than_sixteen_byte":"no","A_KEY_LONGER_THAN_SIXTEEN_BYTES":"up"})",
      R"({"a_key_longer_than_sixteen_bytesx":"no","a_key_longer_than_sixteen_bytes":"k"})",
      R"({"":"empty key","s":"a"})",
      // Unknown values of every kind, nested, are read whole and ignored.
      R"({"u":{"a":[1,-2,{"b":[[],{}]},"s\n",true,false,null]},"s":"after"})",
      R"({"u":[[[[[[[[[[{"k":"v"}]]]]]]]]]],"s":"after"})",
      R"({"u":{"\ud800":1}})",
      R"({"u":{"k" "v"}})",
      R"({"u":[1 2]})",
      R"({"u":[1,]})",
      R"({"u":{"k":1,}})",
      R"({"u":]})",
      // Numbers.
      R"({"i":0})",
      R"({"i":-0})",
      R"({"i":123456789012345678})",
      R"({"i":-123456789012345678})",
      R"({"i":1234567890123456789})",
      R"({"i":9223372036854775807})",
      R"({"i":-9223372036854775808})",
      R"({"i":9223372036854775808})",
      R"({"i":-9223372036854775809})",
      R"({"i":99999999999999999999999})",
      R"({"i":01})",
      R"({"i":-})",
      R"({"i":1.0})",
      R"({"i":1e2})",
      R"({"i":1E2})",
      R"({"i":-1.5e-3})",
      R"({"i":.5})",
      R"({"i":+1})",
      R"({"i":1x})",
      R"({"u":1.5,"i":1})",
      R"({"u":1e400})",
      R"({"u":-1e-400})",
      R"({"u":123456789012345678901234567890})",
      R"({"u":01})",
      R"({"u":1.})",
      R"({"u":1e})",
      R"({"u":-})",
      // Literals.
      R"({"b":true})",
      R"({"b":false})",
      R"({"b":null})",
      R"({"b":tru})",
      R"({"b":truex})",
      R"({"b":True})",
      R"({"b":nul})",
      R"({"b":nulll})",
      R"({"u":fals})",
      // null leaves scalars as they were and makes a list nullopt.
      R"({"s":"a","s":null,"i":null,"t":null,"items":[{}],"items":null})",
      // Escapes.
      R"({"s":"\"\\\/\b\f\n\r\t"})",
      R"({"s":"\u0000\u001f\u00e9\u20ac\uFFFF\u2028"})",
      R"({"s":"\ud83d\ude00"})",
      R"({"s":"\ud800"})",
      R"({"s":"\udc00"})",
      R"({"s":"\ud800\u0041"})",
      R"({"s":"\x"})",
      R"({"s":"\u12"})",
      R"({"s":"\u00G0"})",
      R"({"s":"\'"})",
      R"({"s":"ends in a backslash\)",
      // Raw bytes in strings.
      "{\"s\":\"a\x01b\"}",
      "{\"s\":\"tab\there\"}",
      "{\"s\":\"del\x7f\"}",
      "{\"s\":\"a\"\x01}",
      // UTF-8, and bytes that are not, which read as U+FFFD.
      "{\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}",
      "{\"s\":\"a\xff"
      "b\"}",
      "{\"s\":\"\xc0\xaf\"}",
      "{\"s\":\"\xed\xa0\x80\"}",
      "{\"s\":\"\xf4\x90\x80\x80\"}",
      "{\"s\":\"\xe4\xb8\"}",
      "{\"s\":\"x\"}\xe4",
      "{\"s\xff\":\"x\"}",
      "{\"s\":\"x\xe4",
      // Times.
      R"({"t":"2024-01-05T10:20:30Z"})",
      R"({"t":"2024-01-05"})",
      R"({"t":"2024\u002d01-05T10:20:30Z"})",
      R"({"t":5})",
      // Lists, whose elements are counted ahead: brackets and commas inside
      // strings and inside elements do not count, escaped quotes do not end
      // strings, within a block of sixteen bytes or across two.
      R"({"items":[]})",
      R"({"items":[ ]})",
      R"({"items":[null]})",
      R"({"items":[null,null,{}]})",
      R"({"items":[{"name":"],[{,}\"","n":2},{"name":"\\"},{}]})",
      R"({"items":[{"x":[1,2,{"y":[3]}],"name":"a"},{"x":"]"}]})",
      R"({"items":[{"name":"0123456789abcd\"],0123456789abcdef"},{"name":"x"}]})",
      R"({"items":[{"name":"0123456789abcde\\"},{"name":"\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"}]})",
      R"({"items":[{"name":"0123456789a\""},{"name":"0123456789abcdef0123456789abcdef"},{}]})",
      R"({"items":[ {} , {} , {} , {} , {} , {} , {} , {} , {} , {} , {} , {} ]})",
      R"({"items":[1]})",
      R"({"items":[{},]})",
      R"({"items":[,{}]})",
      R"({"items":[{}{}]})",
      R"({"items":[{}],})",
      R"({"items":[{})",
      R"({"items":[{"name":"a)",
      R"({"items":{}})",
      R"({"items":[{"n":1.5}]})",
      R"({"items":[{"name":1}]})",
      // Wrong kinds.
      R"({"s":1})",
      R"({"s":[]})",
      R"({"b":"true"})",
      R"({"items":"x"})",
      R"({"items":[{},"x"]})",
      // The text as a whole.
      "",
      " ",
      "{",
      "}",
      "[]",
      "null",
      R"("s")",
      "{}",
      "{} ",
      "{}{}",
      "{} x",
      "{}\0"sv,
      "{\"s\":\"a\0\"}"sv,
      R"({"s":"a",})",
      R"({,"s":"a"})",
      R"({"s" "a"})",
      R"({"s":"a" "b":1})",
      R"({s:"a"})",
      R"({"s":})",
      R"({"s")",
      R"({"s":"a")",
      "\xef\xbb\xbf{}",
  };
  for (std::string_view text : cases) (void)DecodeOverAnyRecord(text);
}

// Unknown values are read whole up to the nesting limit and refused beyond
// it; the parser has a limit of its own.
TEST(JsonDecodeTest, DeepUnknownValues) {
  for (size_t depth : {1, 10, 62, 63, 64, 65, 66, 500, 1023, 1024, 1025, 5000}) {
    SCOPED_TRACE(depth);
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += R"({"k":)";
    objects += "1" + std::string(depth, '}');
    const struct {
      std::string text;
      std::string_view s;
    } cases[] = {
        {R"({"u":)" + arrays + R"(,"s":"after"})", "after"},
        {R"({"s":"before","u":)" + objects + "}", "before"},
    };
    for (const auto& c : cases) {
      Probe p;
      const Status s = DecodeOverAnyRecord(c.text, &p);
      // The record is the first level.
      if (depth + 1 <= 64) {
        EXPECT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(p.s, c.s);
      } else {
        EXPECT_EQ(s.message(), "json: nesting deeper than 64 levels");
      }
    }
  }
}

// A text that looks like what the encoder writes, cut short at every byte and
// with every byte deleted, replaced or preceded by one that matters to JSON.
TEST(JsonDecodeTest, DamagedTextsHaveOneOutcome) {
  Probe p;
  p.s = "a \"quoted\" <b>\n\xc3\xa9";
  p.b = true;
  p.i = -4200;
  p.t = At("2024-01-05T10:20:30.5+08:00");
  p.items = {{ProbeItem{"first,[x]", 1}, ProbeItem{"0123456789abcdef\\", 2}}};
  p.long_key = "k";
  std::string text;
  json::Append(kProbeTable, p, text);
  text.insert(text.size() - 1, R"(,"u":{"v":[1,null,"w"]})");

  for (size_t n = 0; n <= text.size(); ++n) (void)DecodeOverAnyRecord(text.substr(0, n));
  const std::string bytes = "{}[],:\"\\ 0-1e.tn\xff\xc3" + std::string(1, '\0');
  for (size_t at = 0; at < text.size(); ++at) {
    std::string damaged = text;
    damaged.erase(at, 1);
    (void)DecodeOverAnyRecord(damaged);
    for (char c : bytes) {
      damaged = text;
      damaged[at] = c;
      (void)DecodeOverAnyRecord(damaged);
      damaged = text;
      damaged.insert(at, 1, c);
      (void)DecodeOverAnyRecord(damaged);
    }
  }
}

// A value `levels` deep (the value itself is level 1) in the shapes the
// parser counts differently: it does not count an empty innermost container
// as a level of its own.
std::string Nested(size_t levels, std::string_view shape) {
  if (shape == "objects") {
    std::string out;
    for (size_t i = 0; i < levels; ++i) out += R"({"k":)";
    return out + "1" + std::string(levels, '}');
  }
  const std::string inner = shape == "empty arrays" ? "" : "1";
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Documents deeper than 64 levels (the record is level 1) are refused with
// one text; the parser's own limit must not let one through or refuse a level
// that is allowed, whatever the shape, and a very deep text must not reach
// any recursion.
TEST(JsonDecodeTest, NestingDeeperThan64LevelsIsRefused) {
  // Bigger than the per-thread parser takes, so the parser of its own is used.
  const std::string pad =
      R"("a_key_longer_than_sixteen_bytes":")" + std::string(1100000, 'x') + "\",";
  for (std::string_view shape : {"objects", "arrays", "empty arrays"}) {
    for (size_t levels : {63, 64, 65, 66, 100000}) {
      for (bool padded : {false, true}) {
        SCOPED_TRACE(std::string(shape) + " " + std::to_string(levels) + (padded ? " padded" : ""));
        const std::string text =
            "{" + (padded ? pad : "") + R"("u":)" + Nested(levels - 1, shape) + R"(,"s":"after"})";
        Probe p;
        const Status s = json::DecodeInto(text, kProbeTable, p);
        if (levels <= 64) {
          EXPECT_TRUE(s.ok()) << s.message();
          EXPECT_EQ(p.s, "after");
        } else {
          EXPECT_EQ(s.message(), "json: nesting deeper than 64 levels");
        }
        if (levels <= 66) (void)DecodeOverAnyRecord(text);
      }
    }
  }
  // A document that is not an object, and a deep value inside a list element.
  EXPECT_EQ(DecodeServerInfo(Nested(65, "arrays")).status().message(),
            "json: nesting deeper than 64 levels");
  EXPECT_TRUE(DecodeServerInfo(R"({"ports_info":[{"u":)" + Nested(61, "objects") + "}]}").ok());
  EXPECT_EQ(DecodeServerInfo(R"({"ports_info":[{"u":)" + Nested(62, "objects") + "}]}")
                .status()
                .message(),
            "json: nesting deeper than 64 levels");
}

// Nesting is judged before syntax, so a text cut off inside its 65th level
// is refused for its depth; wherever the last opening bracket falls, at the
// end of a block of bytes or in the bytes after the last whole block.
TEST(JsonDecodeTest, NestingIsJudgedUpToTheLastByte) {
  for (size_t blanks = 0; blanks <= 16; ++blanks) {
    for (size_t levels : {64, 65}) {
      SCOPED_TRACE(std::to_string(blanks) + " blanks, " + std::to_string(levels) + " levels");
      const std::string text =
          "{" + std::string(blanks, ' ') + R"("u":)" + std::string(levels - 1, '[');
      Probe p;
      const Status s = json::DecodeInto(text, kProbeTable, p);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message() == "json: nesting deeper than 64 levels", levels == 65) << s.message();
    }
  }
}

// `n` elements, as a JSON array.
std::string ListOf(size_t n, std::string_view element) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out + "]";
}

// Replaces the first `from` in `text` with `to`; the test fails if there is none.
std::string Edited(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(CanonicalJsonTest, ATextIsTakenAsItIsOnlyWhenItReadsBackToItself) {
  ServerInfo odd = FullRecord();
  odd.info = "ctl \x01\x1f del \x7f sep \xE2\x80\xA8 ok \xEF\xBF\xBD é \"q\" \\ /";
  odd.ipmi_pass = "";
  odd.placement = INT64_MIN;
  odd.start_time = Time();
  odd.ports_info = std::nullopt;
  ServerInfo times = FullRecord();
  times.start_time = At("0000-01-01T00:00:00Z");
  times.create_at = At("9999-12-31T23:59:59.999999999-23:59");
  times.update_at = At("2024-02-29T00:00:00.000000001-00:30");
  ServerInfo many = FullRecord();
  many.ports_info = std::vector<PortInfo>(1024);
  ServerInfo too_many = FullRecord();
  too_many.ports_info = std::vector<PortInfo>(1025);
  // A byte that is not UTF-8 is written as \ufffd, which reads back as the
  // character U+FFFD, which the encoder writes as it is.
  ServerInfo not_utf8 = FullRecord();
  not_utf8.info = "bad \xFF\xC3 byte";

  // What the encoder writes for a record that holds well-formed text, the
  // password's value found in place.
  for (const ServerInfo& rec : {ServerInfo{}, FullRecord(), odd, times, many}) {
    const std::string text = EncodeJson(rec);
    SCOPED_TRACE(text.substr(0, 300));
    std::string_view pass;
    ASSERT_TRUE(IsCanonicalJson(text, pass));
    std::string quoted;
    json::AppendString(rec.ipmi_pass, quoted);
    EXPECT_EQ(pass, quoted);
    EXPECT_EQ(text.compare(pass.data() - text.data() - 12, 12, "\"ipmi_pass\":"), 0);
  }

  // Texts that read as the same record, or do not read at all, but that the
  // encoder would not have written: each must go the long way.
  const std::string full = EncodeJson(FullRecord());
  const std::string odd_text = EncodeJson(odd);
  const std::string not_canonical[] = {
      " " + full,
      full + "\n",
      full + "{}",
      full.substr(0, full.size() - 1),
      Edited(full, R"("ip":)", R"("ip" :)"),
      Edited(full, R"("ip":"10.0.0.1","sn":"SN1")", R"("sn":"SN1","ip":"10.0.0.1")"),
      Edited(full, R"("ip":)", R"("IP":)"),
      Edited(full, R"("sn":"SN1",)", ""),
      Edited(full, R"("sn":"SN1",)", R"("sn":"SN1","extra":1,)"),
      Edited(full, R"("sn":"SN1")", R"("sn":"S\u004e1")"),
      Edited(full, R"(\u003c)", R"(\u003C)"),
      Edited(full, R"(\u003c)", "<"),
      Edited(full, R"(\u0026)", "&"),
      Edited(full, R"("sn":"SN1")", R"("sn":"SN\/1")"),
      Edited(odd_text, "é", R"(\u00e9)"),
      Edited(odd_text, "\xEF\xBF\xBD", R"(\ufffd)"),
      Edited(odd_text, R"(\u2028)", "\xE2\x80\xA8"),
      Edited(odd_text, R"(\u0001)", "\x01"),
      Edited(odd_text, R"(\u001f)", R"(\u001F)"),
      Edited(odd_text, "\\\"q\\\"", R"(\u0022q\u0022)"),
      Edited(full, R"("placement":-7)", R"("placement":-07)"),
      Edited(full, R"("placement":-7)", R"("placement":-7.0)"),
      Edited(full, R"("placement":-7)", R"("placement":-7e0)"),
      Edited(full, R"("placement":-7)", R"("placement":-0)"),
      Edited(full, R"("placement":-7)", R"("placement":9223372036854775808)"),
      Edited(full, R"("placement":-7)", R"("placement":null)"),
      Edited(full, R"("is_fault":true)", R"("is_fault":True)"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")",
             R"("update_at":"2024-01-06T00:00:00+00:00")"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")",
             R"("update_at":"2024-01-06t00:00:00Z")"),
      Edited(full, R"("start_time":"2024-01-05T10:20:30.5+08:00")",
             R"("start_time":"2024-01-05T10:20:30.50+08:00")"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")", R"("update_at":"yesterday")"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")",
             R"("update_at":"2024-01-06T00:00:00z")"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")",
             R"("update_at":"2024-01-06T00:00:00-00:00")"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")",
             R"("update_at":"2024-01-06T00:00:00.0Z")"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")", R"("update_at":"2024-01-06T00:00:00")"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")",
             R"("update_at":"2024-02-30T00:00:00Z")"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")",
             R"("update_at":"2024-01-06T00:00:60Z")"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")",
             R"("update_at":"2024-01-06T00:00:00+24:00")"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")",
             R"("update_at":"2024-01-06T00:00:00Z"")"),
      Edited(full, R"("update_at":"2024-01-06T00:00:00Z")",
             R"("update_at":"2024-01-06 00:00:00Z")"),
      Edited(full, R"("eth_info":[])", R"("eth_info":[ ])"),
      Edited(full, R"("eth_info":[])", R"("eth_info":null)") + "x",
      Edited(odd_text, R"("ports_info":null)", R"("ports_info":[{}])"),
      Edited(full, R"("mem":"512G")", R"("mem":512)"),
      EncodeJson(too_many),
      EncodeJson(not_utf8),
  };
  for (const std::string& text : not_canonical) {
    SCOPED_TRACE(text.substr(0, 300));
    std::string_view pass;
    EXPECT_FALSE(IsCanonicalJson(text, pass));
  }
}

TEST(JsonDecodeTest, ListsLongerThan1024ElementsAreRefused) {
  const struct {
    std::string text;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"({"ports_info":)" + ListOf(1024, "{}") + "}", ""},
      {R"({"ports_info":)" + ListOf(1025, "{}") + "}",
       "json: list ServerInfo.ports_info longer than 1024 elements"},
      // Named by the table's key, whatever case the text used.
      {R"({"ETH_INFO":)" + ListOf(1025, "null") + "}",
       "json: list ServerInfo.eth_info longer than 1024 elements"},
      // A list that only gets checked (an exact key for it came first).
      {R"({"nic_order":[],"NIC_ORDER":)" + ListOf(1025, "{}") + "}",
       "json: list ServerInfo.nic_order longer than 1024 elements"},
      // 2.9 MiB of empty elements: the parser of its own reads it.
      {R"({"ports_info":)" + ListOf(990000, "{}") + "}",
       "json: list ServerInfo.ports_info longer than 1024 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " " + std::to_string(c.text.size()));
    ServerInfo rec;
    const Status s = DecodeServerInfoInto(c.text, rec);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.message();
      ASSERT_TRUE(rec.ports_info.has_value());
      EXPECT_EQ(rec.ports_info->size(), 1024u);
    } else {
      EXPECT_EQ(s.message(), c.error);
      // Refused before room was made for the list.
      EXPECT_FALSE(rec.ports_info && rec.ports_info->capacity() > 1024);
    }
  }
  for (size_t n : {1023, 1024, 1025, 4000}) {
    SCOPED_TRACE(n);
    // The second list only gets checked: an exact key for it came first.
    for (const std::string& text : {R"({"items":)" + ListOf(n, R"({"name":"a,]"})") + "}",
                                    R"({"items":[],"ITEMS":)" + ListOf(n, "null") + "}"}) {
      Probe p;
      const Status s = DecodeOverAnyRecord(text, &p);
      if (n <= 1024) {
        ASSERT_TRUE(s.ok()) << s.message();
        ASSERT_TRUE(p.items.has_value());
        EXPECT_EQ(p.items->size(), text.starts_with(R"({"items":[],)") ? 0 : n);
      } else {
        EXPECT_EQ(s.message(), "json: list Probe.items longer than 1024 elements");
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::entity

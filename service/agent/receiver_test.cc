/*
 * Feeds literal and generated JSON bodies to the upload decoders and checks the record or the
 * error text that comes back. Successful decodes are read field by field or through the one-line
 * formatters, so a changed label, field order or spacing fails here as well. Each test builds its
 * own input and shares no state with the others. The limit tests compare whole messages, which
 * makes the wording of those errors part of what is pinned.
 */
#include "service/agent/receiver.h"

#include <gtest/gtest.h>

namespace ostrel::agent {
namespace {

TEST(UploadDecodeTest, PortListAbsentNullAndEmptyStayDistinct) {
  const struct {
    std::string body;
    bool present;
    size_t size;
  } cases[] = {
      {R"({"ip":"10.0.0.1","sn":"SN1"})", false, 0},
      {R"({"ip":"10.0.0.1","sn":"SN1","port_info":null})", false, 0},
      {R"({"ip":"10.0.0.1","sn":"SN1","port_info":[]})", true, 0},
      {R"({"IP":"10.0.0.1","SN":"SN1","Port_Info":[{"switch_ip":"1.1.1.1","PORT_NAME":"Eth1"}]})",
       true, 1},
  };
  // The ASSERT ends the test before a failed result is dereferenced. The size is compared only
  // when the list is present, because a nullopt has no vector to ask; the 0 in the first two rows
  // is therefore never read.
  for (const auto& c : cases) {
    Result<LLDPInfo> r = DecodeLLDPInfo(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.status().message();
    EXPECT_EQ(r->ip, "10.0.0.1");
    EXPECT_EQ(r->ports_info.has_value(), c.present) << c.body;
    if (c.present) {
      EXPECT_EQ(r->ports_info->size(), c.size) << c.body;
    }
  }
  // Index 3 is the mixed-case row, the one with a port in it, so new rows belong after it. Fields
  // that were not sent still print their label with nothing behind the colon.
  Result<LLDPInfo> r = DecodeLLDPInfo(cases[3].body);
  EXPECT_EQ(FormatFields(*r),
            "{Ip:10.0.0.1 Sn:SN1 Ipmi: PortsInfo:[{SwitchManIp:1.1.1.1 SwitchName: SwitchType: "
            "PortName:Eth1 PortState: Mac: Nic: DeployVlan: ServiceVlan:}]}");
}

TEST(UploadDecodeTest, CapitalisedInstallKeysAndTheirCaseFreeMatch) {
  // "nicorder" differs from the declared key only in case and must still fill nic_order, while the
  // unknown "Other" must not fail the decode.
  Result<LLDPInfoInstall> r = DecodeLLDPInfoInstall(
      R"({"SN":"SN9","IP":"10.9.9.9","MEM":"256G","DISKNUM":"4","EthInfo":[{"HostNic":"eth0"}],)"
      R"("nicorder":[{"NicSlot":"1"}],"Other":1})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->sn, "SN9");
  EXPECT_EQ(r->dhcp_ip, "10.9.9.9");
  EXPECT_EQ(r->mem, "256G");
  EXPECT_EQ(r->disk_num, "4");
  ASSERT_TRUE(r->eth_info && r->nic_order);
  EXPECT_EQ((*r->eth_info)[0].host_nic, "eth0");
  EXPECT_EQ((*r->nic_order)[0].nic_slot, "1");
}

TEST(UploadDecodeTest, WrongTypesAndNonObjectsAreRefused) {
  // A quoted number is refused for an integer field, and so is a fraction.
  EXPECT_FALSE(DecodeInitResult(R"({"ip":"a","task_id":"7"})").ok());
  EXPECT_FALSE(DecodeDeliverResult(R"({"code":1.5})").ok());
  EXPECT_FALSE(DecodeCleanResult("").ok());
  EXPECT_FALSE(DecodeCleanResult("[]").ok());
  EXPECT_FALSE(DecodeDhcpIPInfo(R"({"dhcp_ip":5})").ok());
  Result<InstallResult> install =
      DecodeInstallResult(R"({"ip":"a","sn":"b","task_id":7,"Result":"log"})");
  ASSERT_TRUE(install.ok());
  EXPECT_EQ(install->result, "log");
  // Status and info were not sent but keep their separators, hence three spaces between 7 and log;
  // the unsent code prints as 0.
  EXPECT_EQ(FormatValues(*install), "{a b 7   log 0}");
}

// Every upload decoder refuses a body nested deeper than 64 levels and a
// list longer than 1024 elements, naming the list.
TEST(UploadDecodeTest, DeepBodiesAndLongListsAreRefused) {
  using Decoder = Status (*)(std::string_view);
  // The decoders return different Result types, so each lambda reduces its own to a Status and
  // fits one function pointer type.
  const Decoder decoders[] = {
      [](std::string_view t) { return DecodeLLDPInfo(t).status(); },
      [](std::string_view t) { return DecodeDhcpIPInfo(t).status(); },
      [](std::string_view t) { return DecodeCleanResult(t).status(); },
      [](std::string_view t) { return DecodeLLDPInfoInstall(t).status(); },
      [](std::string_view t) { return DecodeInstallResult(t).status(); },
      [](std::string_view t) { return DecodeReinstallResult(t).status(); },
      [](std::string_view t) { return DecodeInitResult(t).status(); },
      [](std::string_view t) { return DecodeDeliverResult(t).status(); },
  };
  // The outer object counts as the first level: nested(64) is that object plus 63 arrays. They sit
  // under the unknown key "u", so ignored values count towards the depth too.
  const auto nested = [](size_t levels) {
    return R"({"ip":"a","u":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  for (Decoder decode : decoders) {
    EXPECT_TRUE(decode(nested(64)).ok());
    EXPECT_EQ(decode(nested(65)).message(), "json: nesting deeper than 64 levels");
    EXPECT_EQ(decode(nested(100000)).message(), "json: nesting deeper than 64 levels");
  }

  // The first element is part of the opening text and the loop adds n - 1 more, so n must be at
  // least 1.
  const auto list = [](std::string_view key, size_t n) {
    std::string out = "{\"" + std::string(key) + "\":[{}";
    for (size_t i = 1; i < n; ++i) out += ",{}";
    return out + "]}";
  };
  Result<LLDPInfo> ports = DecodeLLDPInfo(list("port_info", 1024));
  ASSERT_TRUE(ports.ok()) << ports.status().message();
  EXPECT_EQ(ports->ports_info->size(), 1024u);
  EXPECT_EQ(DecodeLLDPInfo(list("port_info", 1025)).status().message(),
            "json: list LLDPInfo.port_info longer than 1024 elements");
  // The 2.9 MiB report that once took the agent to 628 MB.
  EXPECT_EQ(DecodeLLDPInfo(list("port_info", 990000)).status().message(),
            "json: list LLDPInfo.port_info longer than 1024 elements");
  // The key is sent in lower case, yet the message names the list by its declared spelling,
  // EthInfo.
  EXPECT_EQ(DecodeLLDPInfoInstall(list("ethinfo", 1025)).status().message(),
            "json: list LLDPInfoInstall.EthInfo longer than 1024 elements");
  EXPECT_EQ(DecodeLLDPInfoInstall(list("NicOrder", 5000)).status().message(),
            "json: list LLDPInfoInstall.NicOrder longer than 1024 elements");
}

}  // namespace
}  // namespace ostrel::agent

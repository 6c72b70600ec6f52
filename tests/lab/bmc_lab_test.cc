// Management-address discovery and PXE reboot end to end: the real agent,
// ipmitool against simulated management controllers in the servers'
// namespaces, a lease file of the site's DHCP server and the messages on the
// broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/lab/agent_lab.h"

namespace ostrel::lab {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Distinct enough that finding it anywhere means it leaked.
constexpr const char* kFactoryPassword = "Lab-Factory-Pw-7381";

class BmcLabTest : public AgentLabTest {
 protected:
  void SetUp() override {
    AgentLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (Server** s : {&first_, &second_}) {
      *s = AddServer();
      ASSERT_NE(*s, nullptr);
    }
    ASSERT_TRUE(lab_.StartBmc(*first_, "SN-LAB-1", kFactoryPassword).ok());
    ASSERT_TRUE(lab_.StartBmc(*second_, "SN-LAB-2", kFactoryPassword).ok());
  }

  // The lab subnet's address ending in `last`.
  std::string LabAddress(int last) const {
    const std::string& host = lab_.HostIp();
    return host.substr(0, host.rfind('.') + 1) + std::to_string(last);
  }
  std::string Segment() const { return LabAddress(0) + "/24"; }

  // Writes the site's lease file, `blocks` given as address and "ends" value.
  void WriteLeases(const std::vector<std::pair<std::string, std::string>>& blocks) {
    std::ofstream out(lab_.AgentDir() / "dhcpd.leases");
    out << "# The format of this file is documented in the dhcpd.leases(5) manual page.\n";
    for (const auto& [address, ends] : blocks) {
      out << "lease " << address << " {\n  starts 2 2026/12/15 17:36:40;\n  ends " << ends
          << ";\n  binding state active;\n  hardware ethernet 52:54:00:12:34:56;\n}\n";
    }
  }

  void StartAgent() {
    AgentLabTest::StartAgent(std::string("  default_ipmi_pass: ") + kFactoryPassword +
                             "\n  dhcp_lease_file: " + (lab_.AgentDir() / "dhcpd.leases").string() +
                             "\n");
  }

  protos::AgentResponse GetIpmi(const std::string& sn) {
    protos::GetIpmiRequest req;
    req.set_ip(first_->ip);
    req.set_sn(sn);
    req.set_task_type("install");
    req.set_ipmi_segment(Segment());
    protos::AgentResponse reply;
    grpc::Status s = Call([&](auto* ctx) { return stub_->GetIpmi(ctx, req, &reply); });
    EXPECT_TRUE(s.ok()) << s.error_message();
    return reply;
  }

  // Reboot, type "pxe", for the first server's record, whose controller
  // and password are given.
  grpc::Status PxeReboot(const std::string& ipmi_pass) {
    json rec = {{"ip", first_->ip},
                {"sn", "SN-LAB-1"},
                {"status", "preConfiging"},
                {"sub_status", "get_ipmi_success"},
                {"dhcp_ipmi", first_->bmc_ip}};
    if (!ipmi_pass.empty()) rec["ipmi_pass"] = ipmi_pass;
    PutRecord(rec);
    protos::RebootRequest req;
    req.set_ip(first_->ip);
    req.set_sn("SN-LAB-1");
    req.set_type("pxe");
    protos::AgentResponse reply;
    return Call([&](auto* ctx) { return stub_->Reboot(ctx, req, &reply); });
  }

  // No child's command line, log line or output shows the password.
  void ExpectPasswordNowhere() {
    EXPECT_THAT(AgentLog(), Not(HasSubstr(kFactoryPassword)));
    EXPECT_THAT(agent_->out(), Not(HasSubstr(kFactoryPassword)));
    EXPECT_THAT(agent_->err(), Not(HasSubstr(kFactoryPassword)));
  }

  Server* first_ = nullptr;
  Server* second_ = nullptr;
};

TEST_F(BmcLabTest, DiscoveryFindsTheControllerHoldingTheSerial) {
  WriteLeases({{first_->bmc_ip, "3 2099/01/07 10:00:00"},
               {LabAddress(200), "1 2020/01/06 10:00:00"},  // expired
               {LabAddress(201), "never"},
               {"10.214.0.9", "3 2099/01/07 10:00:00"},  // outside the segment
               {second_->bmc_ip, "3 2099/01/07 10:00:00"}});
  StartAgent();
  protos::AgentResponse reply = GetIpmi("SN-LAB-2");
  EXPECT_EQ(reply.meta().code(), 200u) << reply.meta().error();

  json found = NextMessage("ostrel_install", "get_ipmi_success", seconds(60));
  ASSERT_TRUE(found.is_object()) << AgentLog();
  EXPECT_EQ(found["data"]["dhcp_ipmi"], second_->bmc_ip);
  EXPECT_EQ(found["status"], "preConfiging");
  EXPECT_EQ(found["code"], 0);
  json rec = Record(first_->ip, "SN-LAB-2");
  EXPECT_EQ(rec["sub_status"], "get_ipmi_success");
  EXPECT_EQ(rec["dhcp_ipmi"], second_->bmc_ip);
  // Only the live leases of the segment were asked.
  EXPECT_THAT(AgentLog(), HasSubstr("[" + first_->bmc_ip + " " + second_->bmc_ip + "]"));
  ExpectPasswordNowhere();
}

TEST_F(BmcLabTest, FailedAttemptAnnouncesTheRetryAndTheStopEndsTheWait) {
  WriteLeases({{first_->bmc_ip, "3 2099/01/07 10:00:00"}});
  StartAgent();
  GetIpmi("SN-NOBODY");
  json failed = NextMessage("ostrel_install", "get_ipmi_fail", seconds(60));
  ASSERT_TRUE(failed.is_object()) << AgentLog();
  EXPECT_EQ(failed["info"],
            "获取动态IPMI失败，请确保DHCP开启并且IPMI为初始状态，稍后将进行第[1]次重试");
  EXPECT_EQ(failed["code"], 0);
  EXPECT_EQ(Record(first_->ip, "SN-NOBODY")["sub_status"], "get_ipmi_fail");

  // The discovery now waits 120 s for its next attempt.
  const Exit exit = StopAgent();
  EXPECT_EQ(exit.code, 0) << agent_->err();
  EXPECT_LT(exit.took, seconds(5)) << agent_->err();
  ExpectPasswordNowhere();
}

TEST_F(BmcLabTest, StopDuringProbesKillsThemAndPublishesNothing) {
  // Nothing answers there: the probe would run its whole time-out.
  WriteLeases({{LabAddress(240), "3 2099/01/07 10:00:00"}});
  StartAgent();
  GetIpmi("SN-LAB-1");
  ASSERT_TRUE(agent_->WaitUntil([&] {
    return AgentLog().find("fru print 0") != std::string::npos;
  })) << AgentLog();

  const Exit exit = StopAgent();
  EXPECT_EQ(exit.code, 0) << agent_->err();
  EXPECT_LT(exit.took, seconds(5)) << agent_->err();
  EXPECT_TRUE(broker().ReadMessages("ostrel_install", 1, std::chrono::milliseconds(1500)).empty());
}

TEST_F(BmcLabTest, PxeRebootDrivesTheController) {
  StartAgent();
  grpc::Status s = PxeReboot("");  // the factory password
  ASSERT_TRUE(s.ok()) << s.error_message() << AgentLog();
  EXPECT_THAT(lab_.ChassisLog(*first_), ElementsAre("set boot pxe", "set reset 1", "set power 1"));
  json rec = Record(first_->ip, "SN-LAB-1");
  EXPECT_EQ(rec["status"], "preConfiging");
  EXPECT_EQ(rec["sub_status"], "waiting_upload");
  EXPECT_TRUE(lab_.ChassisLog(*second_).empty());
  ExpectPasswordNowhere();
}

// Many controllers refuse a reset while the chassis is off; the reboot's
// outcome is the power-on's, so it still succeeds and the server starts.
// (ipmi_sim answers the boot-device request whatever its chassis script
// says, so a refused boot device is shown through a stand-in controller in
// the operation's own tests.)
TEST_F(BmcLabTest, PxeRebootOfAChassisThatIsOffSucceeds) {
  StartAgent();
  lab_.SetChassis(*first_, /*power_on=*/false);
  grpc::Status s = PxeReboot("");
  ASSERT_TRUE(s.ok()) << s.error_message() << AgentLog();
  EXPECT_THAT(lab_.ChassisLog(*first_),
              ElementsAre("set boot pxe", "set reset 1 refused", "set power 1"));
  EXPECT_EQ(Record(first_->ip, "SN-LAB-1")["sub_status"], "waiting_upload");
}

TEST_F(BmcLabTest, PxeRebootWithAWrongPasswordFails) {
  StartAgent();
  grpc::Status s = PxeReboot("not-the-password");
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.error_message(), StartsWith("execute reboot error, "));
  EXPECT_TRUE(lab_.ChassisLog(*first_).empty());
  EXPECT_EQ(Record(first_->ip, "SN-LAB-1")["sub_status"], "pxe_reboot_fail");
  EXPECT_THAT(AgentLog(), Not(HasSubstr("not-the-password")));
}

}  // namespace
}  // namespace ostrel::lab

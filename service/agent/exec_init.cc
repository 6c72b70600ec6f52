#include "service/agent/exec_init.h"

namespace ostrel::agent {

UploadReply ResultOfInit(const InitResult& result, const Env& env) {
  static constexpr StageReport kInit{.status = entity::status::kIniting,
                                     .send_success = init::kSendSuccess,
                                     .progress = init::kIniting,
                                     .success = init::kSuccess,
                                     .fail = init::kFail,
                                     .topic = queue::kTopicInit};
  return ReceiveStageReport(kInit, result.ip, result.sn, result.status, result.info, result.result,
                            env);
}

}  // namespace ostrel::agent

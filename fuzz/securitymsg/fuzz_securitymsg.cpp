// Applies arbitrary security messages to a fresh intake: the input is split at NUL bytes into at
// most 32 messages, each one byte of message type followed by its payload, then "END" closes
// whatever transaction they opened. Policy texts that reach the live table are decoded as policy
// objects too.
#include <cstdint>
#include <string_view>

#include "common/jsonform.h"
#include "common/policy/policy.h"
#include "nodekeep/security/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nk;
  auto status = util::MakeChan<std::string>(64);
  nodekeep::security::SecurityIntake intake({});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 32 && !in.empty(); n++) {
    size_t end = in.find('\0');
    std::string_view one = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    if (one.empty()) continue;
    common::SecurityMessageInfo m;
    m.MsgType = common::SecurityMessageType(uint8_t(one[0]) % 16);
    m.Message.data = std::string(one.substr(1));
    intake.handleSecurityMessageInfo(&m, status);
    status->try_recv();
  }
  common::SecurityMessageInfo end;
  end.MsgType = common::TRANSACTION_TYPE;
  end.Message.data = R"({"TransactionType":"END"})";
  intake.handleSecurityMessageInfo(&end, status);
  for (const auto& p : intake.Policies().GetAll()) (void)common::policy::Decode(p->PolicySpec);
  return 0;
}

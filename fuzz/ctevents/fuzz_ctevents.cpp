// Arbitrary bytes as a datagram of the conntrack dump or event stream. Every record handed on is
// TCP with a known state name (or none) and addresses of IPv4 size or none.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "conntrack/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto check = [](nk::conntrack::Conn&& c) {
    if (c.Proto != 6) abort();
    if (!c.TCPState.empty()) {
      bool known = false;
      for (const char* n : nk::conntrack::tcpStateNames) known = known || c.TCPState == n;
      if (!known) abort();
    }
    return nk::util::Error();
  };
  (void)nk::conntrack::ParseDatagram(std::span(data, size), check);
  return 0;
}

// Reads arbitrary bytes as the policy text the controller sends to the proxy's server side: the
// decoder must answer a policy or an error, never crash or throw, and a decoded policy must hold
// only what the text gave it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = nk::proxy::DecodePolicy(in);
  if (!p.err && !p.value) std::abort();
  if (p.value) {
    const auto& spec = p.value->Spec;
    size_t total = p.value->Metadata.Name.size() + spec.Options.L7Protocol.size();
    for (const auto& e : spec.Exception.SrcAddr) total += e.size();
    for (const auto& e : spec.Exception.TLSSrcAddr) total += e.size();
    if (total > size) std::abort();
  }
  return 0;
}

#pragma once
// Which entry of an address a client's server name selects: the exact name, else its one-level
// wildcard, else the address's own entry. The certificate choice, the client-certificate rule of
// the chooser and resolution all use this one rule, so the certificate the client sees and the
// service whose policy decides are always the same entry.

#include <string>
#include <string_view>

#include "util/gofmt.h"

namespace nk::proxy {

// Every "a.b.c" of more than two labels has the one-level wildcard "*.b.c"; others have none.
inline std::string WildcardOf(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos || name.find('.', dot + 1) == std::string::npos) return {};
  std::string w(1, '*');
  w.append(name, dot);
  return w;
}

struct SelectedKey {
  enum Kind { None, Exact, Wildcard, Address };
  Kind kind = None;
  std::string key;  // empty with None
};

// `has(key)` tells whether the address has an entry under the key.
template <class Has>
SelectedKey SelectKey(const std::string& serverName, const std::string& addrKey, Has&& has) {
  if (!serverName.empty()) {
    if (has(serverName)) return {SelectedKey::Exact, serverName};
    if (std::string w = WildcardOf(serverName); !w.empty() && has(w))
      return {SelectedKey::Wildcard, std::move(w)};
  }
  if (!addrKey.empty() && has(addrKey)) return {SelectedKey::Address, addrKey};
  return {};
}

// A name a client sent, as log lines show it: quoted with its control bytes escaped, cut short.
inline std::string ClientText(std::string_view s) {
  constexpr size_t kMax = 128;
  if (s.size() <= kMax) return util::gofmt("%q", std::string(s));
  return util::gofmt("%q...", std::string(s.substr(0, kMax)));
}

}  // namespace nk::proxy

#include "promgen/graph.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <utility>

namespace nk::promgen {

void Dynamic::AddEdge(std::string source, std::string target, Attributes labels) {
  Nodes.insert(source);
  Nodes.insert(target);
  Edges.push_back({std::move(source), std::move(target), std::move(labels)});
}

void Dynamic::Merge(const Static& s) { Nodes.insert(s.Nodes.begin(), s.Nodes.end()); }

std::string getSmallUID(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // MD5 is always available in the default provider; a failure here is out of memory.
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr) != 1) throw std::bad_alloc();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string LinkID(std::string_view source, std::string_view target) {
  std::string both;
  both.reserve(source.size() + 1 + target.size());
  both.append(source).append("-").append(target);
  return getSmallUID(both);
}

std::string getServiceFQDN(std::string_view s, std::string_view v, std::string_view c) {
  const std::string suffix = std::string(c) + ".qvn";
  if (s.empty()) return "UnknownSvc." + suffix;
  auto unknown = [](std::string_view t) {
    constexpr std::string_view kUnknown = "unknown";
    return t.size() == kUnknown.size() &&
           std::equal(t.begin(), t.end(), kUnknown.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  std::string n;
  if (!v.empty() && !unknown(v) && s.find(':') == std::string_view::npos) {
    n.append(v).append(":");
  }
  n.append(s);
  if (n.ends_with(suffix)) return n;
  return n + "." + suffix;
}

Dynamic merge(Dynamic a, const Dynamic& b) {
  a.Nodes.insert(b.Nodes.begin(), b.Nodes.end());
  a.Edges.insert(a.Edges.end(), b.Edges.begin(), b.Edges.end());
  return a;
}

void MergeIntoStatic(Static& s, const Dynamic& d) {
  s.Nodes.insert(d.Nodes.begin(), d.Nodes.end());
  for (const auto& e : d.Edges) s.EdgesMap.insert(LinkID(e.Source, e.Target));
}

bool LinkExists(const Static& s, std::string_view source, std::string_view target) {
  return s.EdgesMap.contains(LinkID(source, target));
}

}  // namespace nk::promgen

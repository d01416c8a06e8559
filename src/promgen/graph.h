#pragma once
// The service graph that the generator builds from the mesh's metrics: the graph of one period
// (Dynamic) and what was already reported (Static), with the names and IDs of its nodes and links.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nk::promgen {

using Attributes = std::map<std::string, std::string>;

// The label of an edge carrying the request rate, and the one carrying the TCP byte rate.
inline constexpr std::string_view kReqsPerSec = "reqs/sec";
inline constexpr std::string_view kBytesPerSec = "bytes/sec";

struct Edge {
  std::string Source;
  std::string Target;
  Attributes Labels;
};

// What was already reported: node names and link IDs. Only grows.
struct Static {
  std::set<std::string> Nodes;
  std::set<std::string> EdgesMap;
};

// The graph found in one period. Edges keep the order they were found in.
struct Dynamic {
  std::set<std::string> Nodes;
  std::vector<Edge> Edges;

  // Appends an edge and adds both of its names to Nodes.
  void AddEdge(std::string source, std::string target, Attributes labels);
  // Adds the static graph's node names to Nodes.
  void Merge(const Static& s);
};

// The MD5 digest of text as 32 lower-case hexadecimal digits. A node's ID is the ID of its name,
// a link's the ID of source name + "-" + target name.
std::string getSmallUID(std::string_view text);
std::string LinkID(std::string_view source, std::string_view target);

// The node name of service s in version v of cluster c: "v:s.c.qvn", or "s.c.qvn" when the
// version is empty or "unknown" (any case) or the service already holds a ":";
// "UnknownSvc.c.qvn" for an empty service. A name already ending in "c.qvn" gets no second suffix.
std::string getServiceFQDN(std::string_view s, std::string_view v, std::string_view c);

// Query a's edges followed by query b's; nodes the union of both.
Dynamic merge(Dynamic a, const Dynamic& b);

// Adds every node name and every edge's link ID of d to s.
void MergeIntoStatic(Static& s, const Dynamic& d);
// Whether the link from source to target was already reported.
bool LinkExists(const Static& s, std::string_view source, std::string_view target);

}  // namespace nk::promgen

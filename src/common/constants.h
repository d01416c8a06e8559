#pragma once
// Values this agent's implementers chose where the system leaves the choice open. One line each.

namespace nk::common {

// Name of the agent's own group in the cgroup v1 "cpu" hierarchy.
inline constexpr const char* kQvnCgroupName = "/qvn";

// Root of the process filesystem.
inline constexpr const char* kProcRoot = "/proc";

// Time inserted before the extension of a rotated log file, in UTC (strftime layout, then "." and
// three digits of milliseconds): nodekeep.log becomes nodekeep-2024-05-01T12-30-45.123.log.
inline constexpr const char* kRotatedLogTimeLayout = "%Y-%m-%dT%H-%M-%S";

// Address (host[:port]) of the AWS instance-metadata endpoint asked for the public address.
inline constexpr const char* kAWSMetadataAddress = "169.254.169.254";

// Address of the GCE metadata server (its link-local address, so no name lookup is needed).
inline constexpr const char* kGCEMetadataAddress = "169.254.169.254";

// Address of the public-address echo service, which answers "GET /" with the caller's address.
inline constexpr const char* kPublicIPEchoAddress = "api.ipify.org";

// Host name in the request lines sent to the Docker daemon over its Unix socket (the socket picks
// the peer; the name only fills the URL and the Host header).
inline constexpr const char* kDockerPlaceholderHost = "docker";

// Docker Engine API version put before every request path, the event stream's too ("/v1.40/...").
inline constexpr const char* kDockerAPIVersion = "v1.40";

// Time-out of every Docker Engine API request except the event stream's body.
inline constexpr long kDockerRequestTimeoutMs = 10000;

// Largest Docker Engine API answer read, and largest single object of the event stream.
inline constexpr unsigned long kDockerMaxBodyBytes = 16ul << 20;
inline constexpr unsigned long kDockerMaxEventBytes = 1ul << 20;

// Heap-sampling period (bytes allocated per sample, on average) tcmalloc is started with when
// mem_profile is set, for the profiling server's heap page.
inline constexpr const char* kHeapSamplePeriod = "524288";

// Time-out and largest answer of the kubelet's pod-list request.
inline constexpr long kKubeletRequestTimeoutMs = 5000;
inline constexpr unsigned long kKubeletMaxBodyBytes = 64ul << 20;

// Seconds after which sniffed-certificate bytes gathered for a socket whose certificate never
// completed are dropped, and after which TLS details stored for a link the registry does not hold
// are dropped (a link's details otherwise live until its link is collected).
inline constexpr long kCertGatherAgeSec = 60;
inline constexpr long kOrphanTLSInfoAgeSec = 60;

// The controller's name: the common name its certificate must carry, and the TLS server name the
// agent gives in the mutually authenticated mode. Nine characters.
inline constexpr const char* kParapetName = "sorvelctl";

// Locality and Province of every certificate request the agent makes.
inline constexpr const char* kCSRLocality = "Sunnyvale";
inline constexpr const char* kCSRProvince = "California";

// The workload server name: the TLS server name between agents' proxies and the first DNS name of
// every workload server certificate. The same on every agent.
inline constexpr const char* kWorkloadServerName = "workload.sorvel.local";

// Largest custom certificate or key file named by the controller that is read.
inline constexpr unsigned long kCustomCertMaxBytes = 1ul << 20;

}  // namespace nk::common

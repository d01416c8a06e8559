#pragma once

// Request paths as a backend will act on them. Rules are judged on the normalised path and the
// normalised path is what the backend gets, so that no spelling of a path (escapes of plain
// characters, dot segments, repeated slashes) reads one way to the rules and another way to the
// backend:
//   - escapes of unreserved characters (letters, digits, "-", ".", "_", "~") are decoded, the
//     other escapes written with upper-case hex digits;
//   - then "." and ".." segments are removed (".." at the root stays at the root);
//   - repeated slashes are merged.
// The query is left as it is.

#include <string>
#include <string_view>

namespace nk::l7http {

enum class PathVerdict {
  Plain,      // normalised; nothing left that a backend could read as other segments
  Ambiguous,  // normalised, but an escaped "/" or "\", a "\", an escaped NUL or a dot segment
              // with parameters ("..;x") may be read as other segments by some backends
  Malformed,  // a "%" not followed by two hex digits
};

struct NormalTarget {
  PathVerdict verdict = PathVerdict::Malformed;
  std::string path;    // the normalised path, without the query; empty when the target has none
  std::string target;  // the request target with the normalised path and the query as received
};

// The normalised form of a path (no query).
PathVerdict NormalisePath(std::string_view path, std::string& out);

// The normalised form of a request target in origin form ("/p?q") or absolute form
// ("http://h/p?q"); "*" and the authority form have no path and are kept as they are.
NormalTarget NormaliseTarget(std::string_view target);

// A rule's resource pattern in the form of the paths it is compared with: "!" (deny) and the
// leading and trailing "*" are kept, the literal between them normalised as a path when it starts
// with "/" (a last segment cut by a trailing "*" is not a dot segment), else only its escapes.
std::string NormalisePattern(std::string_view pattern);

}  // namespace nk::l7http

#pragma once

// Request paths as a backend will act on them. Rules are judged on the normalised path and the
// normalised path is what the backend gets, so that no spelling of a path (escapes of plain
// characters, dot segments, repeated slashes) reads one way to the rules and another way to the
// backend:
//   - each byte has one spelling: escapes are decoded, except those of "/", "\", "%", "?", "#",
//     ";" and control characters; then every byte other than the unreserved characters (letters,
//     digits, "-", ".", "_", "~"), the sub-delimiters ("!$&'()*+,;=") and ":", "@", "/" is
//     written as an escape with upper-case hex digits;
//   - then "." and ".." segments are removed (".." at the root stays at the root);
//   - repeated slashes are merged.
// The query is left as it is.

#include <string>
#include <string_view>

namespace nk::l7http {

enum class PathVerdict {
  Plain,      // normalised; nothing left that a backend could read as other segments
  Ambiguous,  // normalised, but some backends may read it as another path: an escaped "/" or
              // "\", an escaped NUL, a ";" (parameters, which some backends drop from each
              // segment), a raw byte outside the characters of a path ("\", "#", bytes above
              // ASCII), or a target with no path other than "*"
  Malformed,  // a "%" not followed by two hex digits
};

struct NormalTarget {
  PathVerdict verdict = PathVerdict::Malformed;
  std::string path;    // the normalised path, without the query; empty when the target has none
  std::string target;  // the request target with the normalised path and the query as received
  // An absolute form whose scheme or authority no URL of a host has (the verdict is then
  // Ambiguous): a backend may read part of it as the path.
  bool odd_authority = false;
};

// The normalised form of a path (no query).
PathVerdict NormalisePath(std::string_view path, std::string& out);

// The normalised form of a request target in origin form ("/p?q") or absolute form
// ("http://h/p?q"; "http://h?q" is the root "/"). "*" is Plain with an empty path; any other form
// (the authority form) is Ambiguous with an empty path; both are kept as they are. An absolute
// form is Ambiguous unless its scheme is one (a letter, then letters, digits, "+", "-", ".") and
// its authority names a host (see HostAuthority).
NormalTarget NormaliseTarget(std::string_view target);

// Whether an authority is what a host can be, with an optional port: a name of letters, digits,
// "-", ".", "_" and "~", or an IP literal in brackets (hex digits, ":" and "."), then ":" and
// digits. No user information, no escapes, no other byte (a "\" some backends read as a "/"),
// and not empty.
bool HostAuthority(std::string_view authority);

// A rule's resource pattern in the form of the paths it is compared with: "!" (deny) and the
// leading and trailing "*" are kept, the literal between them normalised as a path when it starts
// with "/" (a last segment cut by a trailing "*" is not a dot segment), else only its escapes.
std::string NormalisePattern(std::string_view pattern);

}  // namespace nk::l7http

#pragma once
// Interception and exception files, and the normalised form of lines that the zombie breaker
// compares flows against.
//
// A file is text in lines separated by "\n"; the text of a line before its first "#" is its
// content, trimmed of white space at both ends; empty contents are skipped; every other content is
// one interception line (or one exception specification). No continuation, no quoting.

#include <string>
#include <vector>

#include "util/error.h"

namespace nk::nodekeep::intercept {

// The contents of a file's text, in order.
std::vector<std::string> FileContents(const std::string& text);

// The whole file: its bytes, or the reader's error (`missing` set when the file is not there).
struct FileText {
  std::string bytes;
  util::Error err;
  bool missing = false;
};
FileText ReadFile(const std::string& path);

// One interception line in the normalised form: "X" for every port, or one "X:P" per port.
util::Result<std::vector<std::string>> ParseCIDRPorts(const std::string& line);
// Every line normalised; a line that fails is logged and skipped.
std::vector<std::string> NormalizeCIDRs(const std::vector<std::string>& lines);

}  // namespace nk::nodekeep::intercept

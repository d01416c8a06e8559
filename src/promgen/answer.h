#pragma once
// The answer of the Prometheus HTTP API to an instant query, read without building a document:
// only the status, the error, the result type and, for each sample of an instant vector, the four
// service labels and the value are kept, so what the decoder holds stays within the answer's size.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nk::promgen {

// One sample of an instant vector. A missing label reads as empty.
struct Sample {
  std::string source_service;
  std::string destination_service;
  std::string source_version;
  std::string destination_version;
  double value = 0;  // a missing or non-numeric value reads as 0
};

// The samples of an answer with HTTP status `status` and body `body`. Errors: a body that is not
// JSON or not the API's envelope, an API error (status "error", whatever the HTTP status), another
// HTTP status than 200, and a result that is not an instant vector ("unknown value type returned
// from query: ...").
util::Result<std::vector<Sample>> DecodeQueryAnswer(int status, std::string_view body);

// A sample value as the API writes it ("0.5", "NaN", "+Inf"); 0 when it is not a number.
double ParseSampleValue(std::string_view text);

}  // namespace nk::promgen

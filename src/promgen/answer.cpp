#include "promgen/answer.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "util/gofmt.h"

namespace nk::promgen {
namespace {

using Json = nlohmann::json;

// Outside texts that reach an error are cut to this many bytes before they are quoted.
constexpr size_t kErrorTextCap = 512;
// The elements of a result that is not an instant vector that its error text shows.
constexpr size_t kShownElements = 4;

std::string Cut(std::string_view s, size_t cap) {
  return std::string(s.substr(0, cap)) + (s.size() > cap ? "..." : "");
}

// Where a value sits in the answer. Only these places are read; everything else is skipped.
enum class Place { kRoot, kData, kResult, kSample, kMetric, kValue };

// Reads the answer's envelope and samples as the parser goes. Objects and arrays in places of no
// interest are counted by depth, not stacked.
class AnswerReader final : public nlohmann::json_sax<Json> {
 public:
  std::string status, error_type, error, result_type;
  bool result_seen = false;
  size_t result_elements = 0;
  std::vector<std::string> shown;  // the first elements of a result, as text
  std::vector<Sample> samples;
  size_t error_at = 0;
  bool malformed = false;
  bool incomplete_sample = false;  // a sample without its metric object or its [time, value] pair
  size_t sample_index = 0;         // of the last sample begun

  bool null() override { return Scalar("null"); }
  bool boolean(bool v) override { return Scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) override { return Scalar(text); }
  bool binary(binary_t&) override { return Scalar("binary"); }

  bool string(string_t& v) override {
    if (skipped_ > 0 || stack_.empty()) return true;
    Frame& f = stack_.back();
    Replace(f);
    switch (f.place) {
      case Place::kRoot:
        if (f.key == "status") status = std::move(v);
        if (f.key == "errorType") error_type = Cut(v, kErrorTextCap);
        if (f.key == "error") error = Cut(v, kErrorTextCap);
        break;
      case Place::kData:
        if (f.key == "resultType") result_type = Cut(v, kErrorTextCap);
        break;
      case Place::kMetric:
        if (std::string* label = Label(f.key)) *label = std::move(v);
        break;
      case Place::kValue:
        if (f.index == 1) cur_.value = ParseSampleValue(v);
        break;
      case Place::kResult:
        Element(util::gofmt("%q", Cut(v, 64)));
        break;
      case Place::kSample:
        break;
    }
    Next();
    return true;
  }

  bool start_object(std::size_t) override {
    Place p;
    if (!Enter(false, p)) return true;
    if (p == Place::kSample) {
      cur_ = Sample();
      sample_index = sample_count_++;
    }
    if (p == Place::kMetric) has_metric_ = true;
    stack_.push_back({p, {}, 0});
    return true;
  }
  bool key(string_t& k) override {
    if (skipped_ == 0) stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Leave(); }

  bool start_array(std::size_t) override {
    Place p;
    if (!Enter(true, p)) return true;
    if (p == Place::kResult) result_seen = true;
    stack_.push_back({p, {}, 0});
    return true;
  }
  bool end_array() override { return Leave(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    malformed = true;
    error_at = position;
    return false;
  }

 private:
  struct Frame {
    Place place;
    std::string key;  // objects: the key of the value being read
    size_t index;     // arrays: the position of the value being read
  };

  // A container opens: its place when it is one of interest (pushed by the caller), else skipped.
  bool Enter(bool array, Place& p) {
    if (skipped_ > 0) {
      skipped_++;
      return false;
    }
    if (stack_.empty()) {
      if (array) return Skip();
      p = Place::kRoot;
      return true;
    }
    const Frame& f = stack_.back();
    Replace(f);
    if (f.place == Place::kResult) Element(array ? "[...]" : "{...}", !array);
    if (!array && f.place == Place::kRoot && f.key == "data") {
      p = Place::kData;
    } else if (array && f.place == Place::kData && f.key == "result") {
      p = Place::kResult;
    } else if (!array && f.place == Place::kResult) {
      p = Place::kSample;
    } else if (!array && f.place == Place::kSample && f.key == "metric") {
      p = Place::kMetric;
    } else if (array && f.place == Place::kSample && f.key == "value") {
      p = Place::kValue;
    } else {
      return Skip();
    }
    return true;
  }
  bool Skip() {
    skipped_ = 1;
    return false;
  }
  bool Leave() {
    if (skipped_ > 0) {
      if (--skipped_ == 0) Next();
      return true;
    }
    const Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.place == Place::kValue) has_value_ = f.index == 2;
    if (f.place == Place::kSample) {
      // A kept sample stands for 28 bytes of the answer at least, so the samples stay within a
      // few times its size. Samples of other results (a range vector's have "values") are not
      // kept.
      if (!has_metric_ || !has_value_) {
        incomplete_sample = true;
        samples.clear();
        if (result_type == "vector") return false;
      } else if (!incomplete_sample) {
        samples.push_back(std::move(cur_));
      }
      has_metric_ = false;
      has_value_ = false;
    }
    Next();
    return true;
  }
  // A value other than a string, object or array.
  bool Scalar(std::string_view text) {
    if (skipped_ > 0 || stack_.empty()) return true;
    Replace(stack_.back());
    if (stack_.back().place == Place::kResult) Element(std::string(text.substr(0, 64)));
    Next();
    return true;
  }
  // A value begins at f's key: a key that comes again replaces what its first value said, as it
  // does in a JSON document.
  void Replace(const Frame& f) {
    if (f.place == Place::kRoot && f.key == "status") status.clear();
    if (f.place == Place::kRoot && f.key == "data") {
      result_type.clear();
      ClearResult();
    }
    if (f.place == Place::kData && f.key == "resultType") result_type.clear();
    if (f.place == Place::kData && f.key == "result") ClearResult();
    if (f.place == Place::kSample && f.key == "metric") {
      has_metric_ = false;
      cur_ = Sample{.value = cur_.value};
    }
    if (f.place == Place::kSample && f.key == "value") {
      has_value_ = false;
      cur_.value = 0;
    }
  }
  void ClearResult() {
    samples.clear();
    shown.clear();
    result_seen = false;
    result_elements = 0;
    incomplete_sample = false;
    sample_count_ = 0;
  }
  // One element of the result array, for the error text of a result that is not a vector.
  void Element(std::string text, bool object = false) {
    result_elements++;
    if (!object) {
      // Not a sample; an instant vector holding it is malformed.
      sample_index = sample_count_++;
      incomplete_sample = true;
      samples.clear();
    }
    if (shown.size() < kShownElements) shown.push_back(std::move(text));
  }
  // A value of the innermost container was read.
  void Next() {
    if (!stack_.empty()) stack_.back().index++;
  }
  std::string* Label(const std::string& name) {
    Sample& s = cur_;
    if (name == "source_service") return &s.source_service;
    if (name == "destination_service") return &s.destination_service;
    if (name == "source_version") return &s.source_version;
    if (name == "destination_version") return &s.destination_version;
    return nullptr;
  }

  std::vector<Frame> stack_;
  size_t skipped_ = 0;  // depth inside a container of no interest
  // Of the sample being read.
  Sample cur_;
  size_t sample_count_ = 0;
  bool has_metric_ = false;
  bool has_value_ = false;  // a [time, value] pair
};

std::string ResultText(const AnswerReader& r) {
  std::string out = util::gofmt("%q", r.result_type);
  if (!r.result_seen) return out;
  out += " [";
  for (size_t i = 0; i < r.shown.size(); i++) out += (i ? " " : "") + r.shown[i];
  if (r.result_elements > r.shown.size()) {
    out += util::gofmt(" ... (%d elements)", r.result_elements);
  }
  return out + "]";
}

}  // namespace

double ParseSampleValue(std::string_view text) {
  // The API writes Go's float texts; from_chars reads all but a leading "+".
  std::string_view t = text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.starts_with('-') != text.starts_with('-')) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

util::Result<std::vector<Sample>> DecodeQueryAnswer(int status, std::string_view body) {
  AnswerReader r;
  Json::sax_parse(body.begin(), body.end(), &r, nlohmann::detail::input_format_t::json, true);
  if (r.malformed) {
    return {{},
            util::Error(util::gofmt("malformed answer (HTTP status %d): not JSON at byte %d",
                                    status, r.error_at))};
  }
  if (r.incomplete_sample && r.result_type == "vector") {
    return {{},
            util::Error(util::gofmt("malformed answer: sample %d without a metric or a value",
                                    r.sample_index))};
  }
  if (r.status == "error") {
    return {{},
            util::Error(util::gofmt("query failed (HTTP status %d): %s: %q", status,
                                    util::gofmt("%q", r.error_type), r.error))};
  }
  if (status != 200) {
    return {{}, util::Error(util::gofmt("server returned HTTP status %d", status))};
  }
  if (r.status != "success") {
    return {{}, util::Error(util::gofmt("malformed answer: status %q", Cut(r.status, 64)))};
  }
  if (r.result_type != "vector") {
    return {{}, util::Error("unknown value type returned from query: " + ResultText(r))};
  }
  return {std::move(r.samples), {}};
}

}  // namespace nk::promgen

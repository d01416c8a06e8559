#pragma once
// The host's local time of an instant. Every conversion in the process goes through here: the C
// library fills in its zone data on first use under a lock of its own that the thread checker
// cannot see, so one lock of ours around each conversion keeps them all ordered.

#include <ctime>
#include <string>

namespace nk::util {

// localtime_r of t; with zone set, the zone's abbreviation ("UTC", "CET") is copied there.
std::tm LocalTime(std::time_t t, std::string* zone = nullptr);

}  // namespace nk::util

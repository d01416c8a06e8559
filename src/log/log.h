#pragma once
// STAND-IN until the logging package lands: same call signatures, prints to standard output.

#include <cstdio>
#include <source_location>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/gofmt.h"

namespace nk::log {

enum class Level { Finest, Fine, Debug, Trace, Info, Warning, Error, Critical };

// A format text that remembers where it was written; log calls take it as their first argument.
struct Fmt {
  template <class S>
  Fmt(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

void Write(Level level, const std::source_location& loc, std::string msg);

template <class... A>
void Log(Level level, Fmt f, const A&... a) {
  Write(level, f.loc, util::gofmt(f.text, a...));
}

template <class... A> void Finest(Fmt f, const A&... a) { Log(Level::Finest, f, a...); }
template <class... A> void Fine(Fmt f, const A&... a) { Log(Level::Fine, f, a...); }
template <class... A> void Debug(Fmt f, const A&... a) { Log(Level::Debug, f, a...); }
template <class... A> void Trace(Fmt f, const A&... a) { Log(Level::Trace, f, a...); }
template <class... A> void Info(Fmt f, const A&... a) { Log(Level::Info, f, a...); }
template <class... A> void Critical(Fmt f, const A&... a) { Log(Level::Critical, f, a...); }
// Warn and Error also return the message as an error value.
template <class... A>
util::Error Warn(Fmt f, const A&... a) {
  std::string m = util::gofmt(f.text, a...);
  Write(Level::Warning, f.loc, m);
  return util::Error(m);
}
template <class... A>
util::Error Error(Fmt f, const A&... a) {
  std::string m = util::gofmt(f.text, a...);
  Write(Level::Error, f.loc, m);
  return util::Error(m);
}

}  // namespace nk::log

#include <gtest/gtest.h>

#include "l7parsers/l7.h"

namespace nk::l7parsers {
namespace {

TEST(CRUD, MethodsInAnyCase) {
  struct Case {
    const char* method;
    const char* crud;
  };
  const Case cases[] = {
      {"GET", "READ"},       {"get", "READ"},   {"Get", "READ"},      {"HEAD", "READ"},
      {"options", "READ"},   {"TRACE", "READ"}, {"post", "UPDATE"},   {"PATCH", "UPDATE"},
      {"CONNECT", "UPDATE"}, {"put", "CREATE"}, {"DELETE", "DELETE"},
  };
  for (const auto& c : cases) {
    auto [crud, err] = CRUD(c.method);
    EXPECT_EQ(crud, c.crud) << c.method;
    EXPECT_FALSE(err) << c.method;
  }
}

TEST(CRUD, UnknownMethods) {
  for (const char* m : {"PROPFIND", "GETT", "", "GET ", "MKCOL"}) {
    auto [crud, err] = CRUD(m);
    EXPECT_EQ(crud, "INVALID") << m;
    EXPECT_EQ(err.What(), "unknown method") << m;
  }
}

}  // namespace
}  // namespace nk::l7parsers

#pragma once

// The two pages the HTTP layer answers browsers with. Self-contained: styles and the logo are
// inline, nothing is fetched from elsewhere.

#include <string_view>

namespace nk::l7http {

// "Sorvel - Service Unavailable", sent with 503.
std::string_view ServiceUnavailablePage();
// "Sorvel - Unauthorized Request", sent with 401.
std::string_view UnauthorizedPage();

}  // namespace nk::l7http

#include "l7http/pages.h"

#include <string>

namespace nk::l7http {

namespace {

std::string makePage(std::string_view title, std::string_view heading, std::string_view sentence) {
  std::string p;
  p += R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";
  p += title;
  p += R"(</title>
<style>
html, body { margin: 0; padding: 0; height: 100%; }
body { background: #f4f5f7; color: #2d3138;
  font-family: -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
.qvn-bar { background: #1f2430; height: 56px; display: flex; align-items: center; padding: 0 24px; }
.qvn-bar svg { height: 30px; width: auto; }
.qvn-container { display: flex; justify-content: center; padding: 64px 16px; }
.qvn-panel { background: #ffffff; max-width: 560px; width: 100%; border-radius: 6px;
  box-shadow: 0 2px 12px rgba(0, 0, 0, 0.15); padding: 32px 40px; }
.qvn-panel h1 { font-size: 24px; font-weight: 600; margin: 0 0 16px 0; }
.qvn-panel p { font-size: 16px; line-height: 1.5; margin: 0; }
@media (max-width: 480px) { .qvn-panel { padding: 24px 20px; } .qvn-container { padding: 32px 8px; } }
</style>
</head>
<body>
<div class="qvn-bar"><svg viewBox="0 0 120 30" role="img" aria-label="Sorvel">
<circle cx="15" cy="15" r="12" fill="none" stroke="#5ab0f0" stroke-width="4"/>
<path d="M9 15 L14 20 L22 10" fill="none" stroke="#ffffff" stroke-width="3"/>
<text x="34" y="21" fill="#ffffff" font-size="17" font-family="Arial, sans-serif">Sorvel</text>
</svg></div>
<div class="qvn-container">
<div class="qvn-panel">
<h1>)";
  p += heading;
  p += "</h1>\n<p>";
  p += sentence;
  p += "</p>\n</div>\n</div>\n</body>\n</html>\n";
  return p;
}

}  // namespace

std::string_view ServiceUnavailablePage() {
  static const std::string page =
      makePage("Sorvel - Service Unavailable", "Service Unavailable",
               "We're sorry, but service is currently unavailable.");
  return page;
}

std::string_view UnauthorizedPage() {
  static const std::string page = makePage(
      "Sorvel - Unauthorized Request", "Unauthorized Request",
      "We're sorry, but you don't have permissions to access this resource. Please "
      "contact your Administrator.");
  return page;
}

}  // namespace nk::l7http

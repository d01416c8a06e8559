#include "clustermgr/clustermgr.h"

#include "common/base64.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace nk::clustermgr {

void setAuthHeader(const CMConfigInfo& auth, httpclient::Headers& headers) {
  if (!auth.BearerToken.empty()) {
    headers.emplace_back("Authorization", "Bearer " + auth.BearerToken);
  } else if (!auth.Username.empty() && !auth.Password.empty()) {
    headers.emplace_back("Authorization",
                         "Basic " + common::Base64Encode(auth.Username + ":" + auth.Password));
  }
}

util::Result<std::unique_ptr<httpclient::Stream>> getHTTPResponse(const CMConfigInfo& auth,
                                                                  const httpclient::Client& client,
                                                                  const std::string& url) {
  auto u = httpclient::ParseURL(url);
  if (u.err) return {nullptr, log::Error(u.err, ":failed to create http request")};
  httpclient::Headers headers;
  setAuthHeader(auth, headers);
  // The request as sent, without the header values (they may hold credentials).
  log::Info("Client req: %+v", "{Method:GET URL:" + url + "}");
  auto r = client.GetStream(url, headers);
  if (r.err) return r;
  int status = r.value->StatusCode();
  if (status < 200 || status > 299) {
    return {nullptr, util::Error(util::gofmt("unexpected status %d from %s", status, url))};
  }
  return r;
}

util::Result<std::unique_ptr<httpclient::Stream>> DoGetStreamCMAPI(const ClusterMgrInterface& cm,
                                                                   const std::string& url) {
  log::Info("DoGetStreamCMAPI %s for cm: %s", url, cm.GetCMType());
  auto client = cm.GetHTTPClient();
  if (!client) return {nullptr, log::Error(":URL %s client request failed", url)};
  auto r = getHTTPResponse(cm.GetAuthConfig(), *client, url);
  if (r.err) log::Error(r.err, ":URL ", url, " client request failed");
  return r;
}

}  // namespace nk::clustermgr

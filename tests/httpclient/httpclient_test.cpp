// The client's URL handling, and where its requests go, against the scriptable test server.
#include "httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "testing/docker/fakehttp.h"

namespace nk::httpclient {
namespace {

using namespace std::chrono_literals;
using testdocker::FakeConn;
using testdocker::FakeHTTPServer;

TEST(ParseURL, HostPortAndTarget) {
  struct Case {
    const char* url;
    const char* host_port;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"http://docker/v1.41/events", "docker", "docker", "80", "/v1.41/events"},
      {"http://10.0.0.1:10255", "10.0.0.1:10255", "10.0.0.1", "10255", "/"},
      {"http://h:8080/a/b?x=1&y", "h:8080", "h", "8080", "/a/b?x=1&y"},
      {"http://h?x=1", "h", "h", "80", "/?x=1"},
      {"http://h:/", "h:", "h", "80", "/"},
      {"http://[::1]:81/p", "[::1]:81", "::1", "81", "/p"},
  };
  for (const auto& c : cases) {
    auto [u, err] = ParseURL(c.url);
    ASSERT_FALSE(err) << c.url << ": " << err.What();
    EXPECT_EQ(u.HostPort, c.host_port) << c.url;
    EXPECT_EQ(u.Host, c.host) << c.url;
    EXPECT_EQ(u.Port, c.port) << c.url;
    EXPECT_EQ(u.Target, c.target) << c.url;
  }
  for (const char* bad : {"https://h/", "h/path", "", "http://", "http:///x", "http://:80/",
                          "http://[::1/", "http://[::1]x/", "http://h/a b", "http://h/\r\nX: 1"}) {
    EXPECT_TRUE(ParseURL(bad).err) << bad;
  }
}

TEST(EscapeURLComponent, OnlyUnreservedStay) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"../json?all=1", "..%2Fjson%3Fall%3D1"},
      {"a b&c#d%", "a%20b%26c%23d%25"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeURLComponent(c.in), c.out) << c.in;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("httpclient-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    tcp_ = FakeHTTPServer::ListenLoopback();
    unix_ = FakeHTTPServer::ListenUnix((dir_ / "s.sock").string());
    for (auto* s : {tcp_.get(), unix_.get()}) {
      s->Handle("/echo", [](FakeConn& c) { c.Respond(200, c.Target()); });
    }
  }
  void TearDown() override {
    tcp_.reset();
    unix_.reset();
    std::filesystem::remove_all(dir_);
  }
  // "127.0.0.1:<port>" of the loopback server.
  std::string TCPHostPort() const { return tcp_->Address().substr(7); }

  std::filesystem::path dir_;
  std::unique_ptr<FakeHTTPServer> tcp_, unix_;
};

TEST_F(ClientTest, EndpointChoosesTheServer) {
  const std::string hp = TCPHostPort();
  const std::string port = hp.substr(hp.rfind(':') + 1);
  struct Case {
    const char* name;
    Endpoint ep;
    std::string url;
    FakeHTTPServer* want;
  } cases[] = {
      {"from the URL", {}, "http://" + hp + "/echo?a=1", tcp_.get()},
      {"from the URL, looked up", {}, "http://localhost:" + port + "/echo?a=1", tcp_.get()},
      {"Unix socket", {(dir_ / "s.sock").string()}, "http://docker/echo?a=1", unix_.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = c.want->Hits("/echo");
    Client client(c.ep, 2s, kDefaultMaxBody);
    auto [resp, err] = client.Get(c.url);
    ASSERT_FALSE(err) << err.What();
    EXPECT_EQ(resp.StatusCode, 200);
    EXPECT_EQ(resp.Body, "/echo?a=1");
    EXPECT_EQ(c.want->Hits("/echo"), before + 1);

    auto [stream, serr] = client.GetStream(c.url);
    ASSERT_FALSE(serr) << serr.What();
    EXPECT_EQ(stream->StatusCode(), 200);
    std::string body;
    for (bool end = false; !end;) ASSERT_FALSE(stream->ReadSome(body, end));
    EXPECT_EQ(body, "/echo?a=1");
  }
}

TEST_F(ClientTest, ErrorsNameTheRequest) {
  // A port of the loopback server that nothing listens on once the server is gone.
  const std::string url = "http://" + TCPHostPort() + "/echo";
  tcp_.reset();
  const Client client(2s);
  struct Case {
    std::string url, want;
  } cases[] = {
      {url, "Get \"" + url + "\": connect: "},
      {"https://h/", "Get \"https://h/\": unsupported URL"},
  };
  for (const auto& c : cases) {
    auto r = client.Get(c.url);
    EXPECT_TRUE(r.err.What().starts_with(c.want)) << r.err.What();
    auto s = client.GetStream(c.url);
    EXPECT_FALSE(s.value);
    EXPECT_TRUE(s.err.What().starts_with(c.want)) << s.err.What();
  }
}

}  // namespace
}  // namespace nk::httpclient

// What the browser tests of the login share: the query of a redirect, where Chromium is, and a
// headless Chromium driven until its page shows what a test waits for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"

namespace nk::l7http::testing {

// The decoded parameters of a URL's query ("+" a space, "%XX" a byte).
inline std::map<std::string, std::string> QueryParams(const std::string& target) {
  auto unescape = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> q;
  const size_t qm = target.find('?');
  if (qm == std::string::npos) return q;
  std::string rest = target.substr(qm + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    q[unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : unescape(pair.substr(eq + 1));
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
  }
  return q;
}

// Debian's Chromium, or "" when it is not installed.
inline std::string ChromiumPath() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (std::filesystem::exists(p)) return p;
  return "";
}

// What Browse saw: the page's document when it last looked (or when it held the text waited for),
// whether it did hold that text, and what Chromium wrote to its output.
struct BrowseResult {
  bool found = false;
  std::string dom;
  std::string log;
  std::string error;  // why the browser could not be driven; empty when it could
};

// Runs `argv` (a headless Chromium, or a command that runs one, such as "ip netns exec"), adding
// the DevTools pipe and `url`, and reads the page's document every tenth of a second until it holds
// `want` or `limit` passes; then closes the browser. With `screenshot`, a page that holds `want` is
// also saved there as a PNG picture. A login ends only after the callback page's script has sent
// the token and followed the answer's location: the document is read when it is there, however
// long a loaded machine takes, not at a fixed time, real or virtual.
inline BrowseResult Browse(std::vector<std::string> argv, const std::string& url,
                           const std::string& want, const std::string& logFile,
                           const std::string& screenshot = "",
                           std::chrono::seconds limit = std::chrono::seconds(90)) {
  using nlohmann::json;
  using Clock = std::chrono::steady_clock;
  BrowseResult out;
  const auto deadline = Clock::now() + limit;
  // Chromium reads commands from its descriptor 3 and writes answers to 4, each ended by a NUL: one
  // socket holds both (a socket, so that writing to a browser that has gone fails instead of
  // raising SIGPIPE).
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {false, "", "", "socket"};
  // Ends kept above 4, so that placing the browser's on 3 and 4 never meets one already there.
  for (int& fd : sv) {
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    fd = high;
  }
  argv.push_back("--remote-debugging-pipe");
  argv.push_back(url);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 4);
  // A process group of its own: the browser's helpers are ended with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(sv[1]);
  auto readLog = [&] {
    std::ifstream in(logFile);
    out.log.assign(std::istreambuf_iterator<char>(in), {});
  };
  if (rc != 0) {
    close(sv[0]);
    out.error = "cannot start " + argv.front();
    return out;
  }

  std::string pending;  // answer bytes not yet ended by a NUL
  int next = 0;
  // Sends one command and waits for its answer (events between are skipped); none when the browser
  // went away or the deadline passed.
  auto call = [&](const std::string& method, json params,
                  const std::string& session = "") -> std::optional<json> {
    json msg = {{"id", ++next}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    const std::string text = msg.dump() + std::string(1, '\0');
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = send(sv[0], text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      done += size_t(n);
    }
    for (;;) {
      for (size_t end; (end = pending.find('\0')) != std::string::npos;) {
        json a = json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        if (a.is_object() && a.value("id", -1) == next) return a;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{sv[0], POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = read(sv[0], buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, size_t(n));
    }
  };
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };

  // An answer not shaped as expected (an error object where a result was asked for) ends the
  // watch, never the clean-up below.
  try {
    // The page the browser opened, and a session on it that lasts across its navigations.
    std::string session;
    while (session.empty() && Clock::now() < deadline) {
      auto targets = call("Target.getTargets", json::object());
      if (!targets) {
        if (Clock::now() < deadline) out.error = "the browser stopped answering";
        break;
      }
      for (const auto& t : (*targets)["result"].value("targetInfos", json::array())) {
        if (t.value("type", "") != "page") continue;
        auto s = call("Target.attachToTarget",
                      {{"targetId", t.value("targetId", "")}, {"flatten", true}});
        if (s) session = (*s)["result"].value("sessionId", "");
        break;
      }
      if (session.empty()) pause();
    }
    if (session.empty() && out.error.empty()) out.error = "no page to watch";
    while (!session.empty() && Clock::now() < deadline) {
      auto r = call(
          "Runtime.evaluate",
          {{"expression", "document.documentElement ? document.documentElement.outerHTML : ''"},
           {"returnByValue", true}},
          session);
      if (!r) {
        if (Clock::now() < deadline) out.error = "the browser stopped answering";
        break;
      }
      // Between two documents the evaluation fails: the next look finds the new one.
      const json& v = (*r)["result"]["result"];
      if (v.is_object() && v.value("type", "") == "string") out.dom = v.value("value", "");
      if (out.dom.find(want) != std::string::npos) {
        out.found = true;
        break;
      }
      pause();
    }

    if (out.found && !screenshot.empty()) {
      auto shot = call("Page.captureScreenshot", {{"format", "png"}}, session);
      std::optional<std::string> png;
      if (shot) png = common::Base64Decode((*shot)["result"].value("data", ""), false);
      if (png) {
        std::ofstream(screenshot, std::ios::binary) << *png;
      } else {
        out.error = "no screenshot";
      }
    }
  } catch (const std::exception& e) {
    out.error = std::string("an answer of the browser's not understood: ") + e.what();
  }
  call("Browser.close", json::object());
  shutdown(sv[0], SHUT_WR);
  // The browser ends on its own after the close; a browser that does not is ended.
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++) pause();
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  close(sv[0]);
  readLog();
  return out;
}

}  // namespace nk::l7http::testing

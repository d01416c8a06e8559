#pragma once
// The mesh adapter's authorization listener: TCP on istio_auth_listen, a stream of Query records
// on each connection, one Response per Query in the same order. Each connection decodes, decides
// and encodes strictly in turn; the connections are served by a few threads waiting on epoll (as
// a runtime that multiplexes its tasks on threads does), each query answered as soon as its
// bytes are in, and the answers to the queries that came in one read go out in one write.
//
// The listener has no authentication, so it is bounded as every listener of the agent is: at most
// `maxConns` connections, a record message of at most `maxMessage` bytes, type definitions within
// `definitions` (the adapter defines only Query and its lists), a first query within `idle` of the
// accept and a query begun finished within `idle`, and an answer written within `write` (10 s) or
// the connection is closed. A connection that has been answered and sends nothing is not timed
// out: an adapter between queries is idle for as long as its workloads are. At the cap the one
// that has waited longest of the connections that have asked nothing yet makes room for the new
// one; when every open connection has asked, the new one is closed at once. So a connection that
// has asked is never closed for a newcomer, and connections that never ask cannot keep a new
// adapter out: they only ever close each other. A thread serves each of its connections in turns of
// at most `kTurnQueries` queries or `kTurnBytes` bytes read, so a connection that keeps sending
// cannot keep the thread from the others. A query whose client is named by a host name that is not
// known yet waits for the look-up without holding the thread: that connection's turn is suspended
// (its later queries wait with it) while the thread serves the others, and is taken up again when
// the look-up ends, or after `lookupWait` with the decision's error; a connection starts at most
// `lookupsPerSecond` look-ups a second, a query past them is answered with the decision's error
// at once. The per-query log lines (the server's, the decision's, and those of the proxy's checks
// and access events the decision runs) are written for at most `queryLinesPerSecond` queries a
// second, the others counted in one line; the lines of each accepted connection and of the cap
// likewise. Error lines, of the connections and of the decisions, have a budget of their own,
// `errorLinesPerSecond`, taken whatever the level of the other lines.

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "istio/server/query.h"
#include "parapet/conn.h"
#include "parapet/recordstream.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::istio::server {

struct Limits {
  size_t maxConns = 256;
  uint64_t maxMessage = 64 * 1024;
  // Query with ten fields and a list of texts is what an adapter defines: room for a few more
  // types and fields of a newer adapter, nothing like what the controller's stream may define.
  parapet::RecordDecoder::DefinitionLimits definitions{16, 256, 8 * 1024};
  size_t queryLinesPerSecond = 20;
  // The "handling client connection" lines and the cap's lines written a second, the others
  // counted.
  size_t connLinesPerSecond = 20;
  // The error lines written a second (of connections and decisions), the others counted.
  size_t errorLinesPerSecond = 20;
  util::Duration idle = std::chrono::minutes(5);
  util::Duration write = std::chrono::seconds(10);
  // How long a query waits for the look-up of its client's host name, its connection's turn
  // suspended, before it is answered with the decision's error; and the look-ups a connection
  // may start in a second.
  util::Duration lookupWait = std::chrono::seconds(1);
  size_t lookupsPerSecond = 8;
  // Threads serving the connections (a decision takes a few microseconds); two, so that one thread
  // descheduled on a busy host does not stall every connection.
  size_t threads = 2;
};

// The queries, and the bytes read, that a connection is served in one turn of its thread before
// the thread turns to the others (whichever limit comes first).
inline constexpr size_t kTurnQueries = 64;
inline constexpr size_t kTurnBytes = 64 * 1024;

// How long the accept loop waits after a failed accept: temporary errors from 5 ms doubling up
// to 1 s, anything else 60 s.
util::Duration NextAcceptDelay(util::Duration previous);
inline constexpr util::Duration kAcceptOtherErrorDelay = std::chrono::seconds(60);

// Whether every address the listen address names is a loopback address ("localhost:9990",
// "127.0.0.1:9990"); an empty host (all interfaces) or a name that does not resolve is not.
bool IsLoopbackListenAddress(const std::string& address);

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::string network, std::string address, std::shared_ptr<Authorizeder> authorizeder,
         Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until Quit; returns the listen error at once when the socket cannot be
  // opened. On the way out the listener and every connection are closed.
  util::Error ListenAndServe();
  // Makes ListenAndServe return; waits while an earlier quit has not been seen.
  void Quit();
  // The address the listener is bound to ("127.0.0.1:port"), once it listens; "" when listening
  // failed.
  std::shared_future<std::string> Bound() const { return bound_; }
  size_t Connections() const;

 private:
  class Peer;   // one client connection
  class Loop;   // a thread serving its share of the connections
  class Waker;  // how a loop is woken: for new connections and for look-ups that ended
  struct Open {
    std::shared_ptr<Peer> conn;
    uint64_t seq;  // in order of accept: the oldest has the lowest
  };
  // At most `perSecond` lines a second of one kind; the others are counted and their count is
  // handed out once the second is over.
  class LineBudget {
   public:
    // Whether one more line may be written now (with `take`); `leftOut` gets the count of the
    // second that ended, if one did.
    bool Take(size_t perSecond, bool take, size_t& leftOut);

   private:
    std::mutex mu_;
    std::chrono::steady_clock::time_point since_{};  // guarded by mu_
    size_t taken_ = 0, leftOut_ = 0;                 // guarded by mu_
  };
  // Takes the connection into the set, closing another at the cap (see above); false when it is
  // not taken (it is then closed as it goes).
  bool addConn(const std::shared_ptr<Peer>& c);
  void delConn(const Peer* c);
  void closeConns();
  // The connection's query loop, from where it stopped to where it would wait for its socket:
  // answers every query whose bytes are in, writes the answers. False when the connection ends.
  bool handleConn(Peer& c, std::chrono::steady_clock::time_point now);
  // Decides q and encodes its answer. kParked: the decision waits for a look-up, q is kept.
  enum class Decided { kAnswered, kParked, kFailed };
  Decided decide(Peer& c, Query&& q, std::chrono::steady_clock::time_point now);
  // Writes the answers not yet written, as far as the socket takes them. False on an error.
  bool flush(Peer& c, std::chrono::steady_clock::time_point now);
  // Ends the connection if a deadline of its passed: true when it did.
  bool expired(Peer& c, std::chrono::steady_clock::time_point now);
  util::Error Listen();
  // Waits d or until a quit; true on a quit.
  bool SleepOrQuit(util::Duration d);
  bool QuitWaiting();
  // With forQuery, whether the lines of one more query may be written now. Either way, once a
  // second, the count of queries whose lines were left out is written.
  bool QueryLines(bool forQuery);
  // The same for the line of each accepted connection and for the line of the cap.
  bool ConnLines(bool forConn);
  bool CapLines(bool forCap);
  // The same for error lines, one at a time.
  bool ErrorLines(bool forError);

  const std::string network_, address_;
  const std::shared_ptr<Authorizeder> authorizeder_;
  const Limits limits_;
  std::promise<std::string> boundPromise_;
  std::shared_future<std::string> bound_;
  int listener_ = -1;

  std::vector<std::unique_ptr<Loop>> loops_;  // while ListenAndServe runs
  size_t nextLoop_ = 0;

  mutable std::mutex mu_;
  std::map<const Peer*, Open> conns_;  // guarded by mu_
  uint64_t nextSeq_ = 0;               // guarded by mu_

  LineBudget queryLines_, connLines_, capLines_, errorLines_;
  // What each decision is handed: its error lines take the server's budget.
  const std::function<bool()> decisionError_;

  std::mutex quitMu_;
  std::condition_variable quitCv_;
  bool quit_ = false;       // guarded by quitMu_: one quit waiting to be seen
  bool listening_ = false;  // guarded by quitMu_
};

// Task of the Istio mode: runs the server on `listen` with the decisions of `authorizeder` until
// it ends; an empty address gives no server. `started`, when given, sees the server first.
void istioAuth(const std::string& listen, std::shared_ptr<Authorizeder> authorizeder,
               Limits limits = {},
               const std::function<void(const std::shared_ptr<Server>&)>& started = {});

}  // namespace nk::istio::server

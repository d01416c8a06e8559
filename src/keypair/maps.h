#pragma once
// The state of the workload certificates: CSRMap, the requests filed with the controller and not
// yet answered (and whether the controller's CA is known), and CertMap, the certificates that
// came back, per container, with their keys and what is needed to renew them. One instance of
// each per process. Every operation takes the map's own lock for its duration only and calls out
// to nothing while holding it; results are copies.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "parapet/client.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::keypair {

class CertMap {
 public:
  explicit CertMap(util::Clock& clock) : clock_(clock) {}

  // Stores a certificate and its key. The insert time is the certificate's NotBefore when the
  // text holds a certificate, else now.
  void AddClientContainer(const std::string& id, const std::string& cert, const std::string& key);
  void AddServerContainer(const std::string& id, const std::string& cert, const std::string& key,
                          const std::string& serviceID, const std::string& serviceName);

  struct Client {
    std::string cert, key;
    util::Error err;
  };
  struct Server {
    std::string cert, key, serviceID, serviceName;
    util::Error err;
  };
  Client ClientInfo(const std::string& id) const;
  Server ServerInfo(const std::string& id) const;

  // Containers whose client (server) certificate was inserted at least `age` ago.
  std::vector<std::string> AllClients(util::Duration age) const;
  std::vector<std::string> AllServers(util::Duration age) const;

  void AddIP(const std::string& id, const std::string& ip);
  // Client certificate, key, insert time and the address list.
  void DelClientContainer(const std::string& id);
  // Server certificate, key, insert time, service ID and name; the address list stays.
  void DelServerContainer(const std::string& id);
  void DelContainer(const std::string& id);
  // Every certificate, key and insert time; addresses, service IDs and names stay.
  void DelAllCerts();

  struct Dump {
    std::vector<std::string> clients, servers;
    std::map<std::string, std::vector<std::string>> ips;
  };
  Dump DumpInfo() const;

 private:
  using Time = util::Clock::Time;
  struct Entry {
    std::optional<Time> clientInsertTime, serverInsertTime;
    std::optional<std::string> clientCert, serverCert, clientKey, serverKey;
    std::optional<std::vector<std::string>> IP;
    std::optional<std::string> serviceID, serviceName;
    bool Empty() const;
  };
  Time InsertTime(const std::string& cert);
  std::vector<std::string> Aged(util::Duration age, std::optional<Time> Entry::*when) const;
  // Drops the entry of `it` when nothing is left in it. Called with mu_ held for writing.
  void Prune(std::unordered_map<std::string, Entry>::iterator it);

  util::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

class CSRMap : public parapet::CSRManager {
 public:
  CSRMap() { Initialize(); }

  // Empties both tables, restarts the request IDs at "0" and clears the ready flag.
  CSRMap& Initialize();
  bool Ready() override;
  void SetReady(bool ready) override;

  // Files a request; the ID is the decimal text of the counter shared by both tables. Every
  // argument must be non-empty, else "Invalid arg" and nothing is filed.
  util::Result<std::string> AddClientCSR(const std::string& containerID, const std::string& csr,
                                         const std::string& key);
  util::Result<std::string> AddServerCSR(const std::string& containerID,
                                         const std::string& serviceID,
                                         const std::string& serviceName, const std::string& csr,
                                         const std::string& key);

  struct Pending {
    std::string containerID, csr, priv, serviceID, serviceName;
    util::Error err;
  };
  Pending ClientInfo(const std::string& rid) const;
  Pending ServerInfo(const std::string& rid) const;

  // Remove one entry; given a request text, only when the entry still holds that request (an ID
  // may have been filed again after a re-initialisation).
  void ClientDel(const std::string& rid, const std::string& csr = {});
  void ServerDel(const std::string& rid, const std::string& csr = {});
  void ClientDelByContainerID(const std::string& containerID);

  // Index by index: request IDs, container IDs, request texts.
  struct Listing {
    std::vector<std::string> rids, containerIDs, csrs;
  };
  Listing AllClientInfo() const;
  Listing AllServerInfo() const;

 private:
  struct entry {
    std::string containerID, csr, priv, serviceID, serviceName;
  };
  using Table = std::unordered_map<std::string, entry>;
  std::string NextID();  // with mu_ held for writing
  Pending Lookup(const Table& t, const std::string& rid, const char* missing) const;
  void Del(Table& t, const std::string& rid, const std::string& csr);
  Listing List(const Table& t) const;

  mutable std::shared_mutex mu_;
  Table serverData_;        // guarded by mu_
  Table clientData_;        // guarded by mu_
  int64_t ridCounter_ = 0;  // guarded by mu_
  bool ready_ = false;      // guarded by mu_
};

}  // namespace nk::keypair

// Pieces for driving a real node from outside, as the neighbouring nodes and
// an operator would: loading documents into the store, writing a node's
// configuration, starting and stopping the node binary, and playing the
// upstream and next node over UDP. Used by the sample run and the batch
// benchmark; single-threaded callers.
#ifndef PREFER_TOOLS_DRIVER_H_
#define PREFER_TOOLS_DRIVER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace prefer::driver {

// A connection to the store; every call is one command. Failures throw
// std::runtime_error: these tools stop at the first one.
class Store {
 public:
  explicit Store(const std::string& uri);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void DropDatabase(const std::string& db);
  // Inserts every line of a JSON Lines file (MongoDB extended JSON); returns
  // the number of documents.
  std::size_t LoadJsonLines(const std::string& db, const std::string& coll,
                            const std::filesystem::path& file);
  // Inserts documents given as extended JSON texts, in batches.
  void InsertJson(const std::string& db, const std::string& coll,
                  const std::vector<std::string>& docs);
  std::int64_t Count(const std::string& db, const std::string& coll,
                     const std::string& filter_json);
  // Every document of db.coll in `_id` order, as canonical extended JSON
  // (every BSON type shows), without the fields named in `without`; the
  // elements of the arrays named in `unordered` are sorted, so that two
  // stores can be compared field for field.
  std::vector<std::string> Documents(
      const std::string& db, const std::string& coll,
      const std::set<std::string>& without,
      const std::set<std::string>& unordered = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Commands the store has answered so far, by command name, read from the
// test store's metrics endpoint (http://127.0.0.1:PORT/debug/metrics).
std::map<std::string, double> StoreCommandCounts(int debug_port);

// CPU seconds (user + system) a process has used, and its peak resident set
// in KiB, read from /proc.
double CpuSeconds(pid_t pid);
long PeakRssKib(pid_t pid);

struct NodeConfig {
  std::string store_addr;  // host:port
  std::string main_db = "prefer_main";
  std::string extract_db = "prefer_extract";
  int udp_port = 0;
  int next_node_port = 0;
  std::string next_stype = "bidding";
  int scoring_pool = 8;
  int prefer_pool = 4;
  int store_size = 16;
  std::filesystem::path log_file;
  int metrics_port = 0;         // the node's HTTP endpoint on loopback; 0: none
  bool store_batching = false;  // "storeBatching"
};
std::string ConfigYaml(const NodeConfig& c);

// The node binary running in `workdir` (where it finds config.yaml and
// rule.yaml). Stopped with SIGTERM when the object goes.
class NodeProcess {
 public:
  NodeProcess(const std::filesystem::path& binary,
              const std::filesystem::path& workdir);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool Running();
  void Stop();

 private:
  pid_t pid_ = -1;
};

// A UDP socket on 127.0.0.1 playing a neighbouring node.
struct Frame {
  std::uint8_t act = 0;
  std::string payload;
};
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  int port() const { return port_; }
  // Sends one 1024-byte frame to 127.0.0.1:port.
  void Send(std::uint8_t act, const std::string& payload, int port);
  std::optional<Frame> Receive(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A free UDP port on 127.0.0.1 at the time of the call.
int FreeUdpPort();
// A TCP port on loopback that was free a moment ago.
int FreeTcpPort();

}  // namespace prefer::driver

#endif  // PREFER_TOOLS_DRIVER_H_

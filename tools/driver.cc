/*
 * Runs a node binary as a child process and surrounds it with what it needs: a store filled and
 * queried through the MongoDB C client, a generated YAML configuration, and UDP sockets that speak
 * its 1024-byte frames. Store calls parse JSON text into BSON, run the operation and turn the
 * library's error into an exception. Processor time and memory come from /proc, command counts
 * from a metrics page read over a plain socket. The configuration has to be on disk before the
 * process starts, because the child looks for it in its working directory.
 */
#include "driver.h"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace prefer::driver {

namespace {

// An owned bson_t; move-only.
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* b) : b_(b) {}
  // The source is left null so that its destructor frees nothing. Growth of the vector in
  // InsertJson moves these wrappers, but the bson_t itself stays at the same address.
  BsonPtr(BsonPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&&) = delete;
  ~BsonPtr() {
    if (b_ != nullptr) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

// The length is passed along, so the text needs no terminator. The result is never null: a parse
// error throws instead.
BsonPtr FromJson(const std::string& json) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &error);
  if (b == nullptr)
    throw std::runtime_error(std::string("bad JSON: ") + error.message);
  return BsonPtr(b);
}

// Being noreturn, it lets callers go on without a branch for the failed case. The message is
// copied into the exception, so `error` may be a local of the caller.
[[noreturn]] void Fail(const std::string& what, const bson_error_t& error) {
  throw std::runtime_error(what + ": " + error.message);
}

}  // namespace

struct Store::Impl {
  mongoc_client_t* client = nullptr;
  // Makes a new handle on each call. The caller must destroy it, and do so before the client goes.
  mongoc_collection_t* Collection(const std::string& db,
                                  const std::string& coll) {
    return mongoc_client_get_collection(client, db.c_str(), coll.c_str());
  }
};

Store::Store(const std::string& uri) : impl_(std::make_unique<Impl>()) {
  // The library must be initialised before any other call to it; repeating this for a second Store
  // does nothing.
  mongoc_init();
  // The test store lacks some housekeeping commands the client sends on
  // shutdown; its warnings about them would only clutter the output.
  mongoc_log_set_handler(nullptr, nullptr);
  bson_error_t error;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &error);
  if (u == nullptr) Fail("store address " + uri, error);
  impl_->client = mongoc_client_new_from_uri(u);
  // The client keeps its own copy of the address, so this one is released before the null check
  // and on both outcomes.
  mongoc_uri_destroy(u);
  if (impl_->client == nullptr)
    throw std::runtime_error("cannot create a client for " + uri);
}

Store::~Store() { mongoc_client_destroy(impl_->client); }

void Store::DropDatabase(const std::string& db) {
  mongoc_database_t* d = mongoc_client_get_database(impl_->client, db.c_str());
  bson_error_t error;
  // Dropping a database that does not exist is fine.
  mongoc_database_drop(d, &error);
  mongoc_database_destroy(d);
}

void Store::InsertJson(const std::string& db, const std::string& coll,
                       const std::vector<std::string>& docs) {
  // Also the capacity of the pointer array below. 1200 documents go out as 500, 500 and 200; an
  // empty list never enters the loop and sends nothing.
  constexpr std::size_t kBatch = 500;
  mongoc_collection_t* c = impl_->Collection(db, coll);
  for (std::size_t start = 0; start < docs.size(); start += kBatch) {
    // Keeps the parsed documents alive until the insert returns; `ptrs` only borrows them, in the
    // same order.
    std::vector<BsonPtr> owned;
    const bson_t* ptrs[kBatch];
    std::size_t n = 0;
    for (std::size_t i = start; i < std::min(docs.size(), start + kBatch);
         ++i, ++n) {
      owned.push_back(FromJson(docs[i]));
      ptrs[n] = owned.back().get();
    }
    bson_error_t error;
    if (!mongoc_collection_insert_many(c, ptrs, n, nullptr, nullptr, &error)) {
      // Fail throws, so the handle is released first. Batches sent before this one stay in the
      // store.
      mongoc_collection_destroy(c);
      Fail("insert into " + db + "." + coll, error);
    }
  }
  mongoc_collection_destroy(c);
}

std::size_t Store::LoadJsonLines(const std::string& db, const std::string& coll,
                                 const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::vector<std::string> docs;
  // The whole file is held in memory before the first insert. Empty lines are left out, so they do
  // not count in the returned number either.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) docs.push_back(line);
  }
  InsertJson(db, coll, docs);
  return docs.size();
}

std::int64_t Store::Count(const std::string& db, const std::string& coll,
                          const std::string& filter_json) {
  mongoc_collection_t* c = impl_->Collection(db, coll);
  BsonPtr filter = FromJson(filter_json);
  bson_error_t error;
  // A negative result means failure, zero is a valid count. The handle is destroyed before the
  // check so that both paths release it.
  std::int64_t n = mongoc_collection_count_documents(c, filter.get(), nullptr,
                                                     nullptr, nullptr, &error);
  mongoc_collection_destroy(c);
  if (n < 0) Fail("count in " + db + "." + coll, error);
  return n;
}

namespace {

// The canonical form spells out number types, so an int32 1 and an int64 1 give different texts.
// The library allocates the text, hence the copy and the bson_free.
std::string CanonicalJson(const bson_t* doc) {
  char* json = bson_as_canonical_extended_json(doc, nullptr);
  std::string out(json);
  bson_free(json);
  return out;
}

// `src` without the fields of `without`; arrays of `unordered` sorted by the
// canonical form of their elements.
std::string Normalised(const bson_t* src, const std::set<std::string>& without,
                       const std::set<std::string>& unordered) {
  bson_t dst = BSON_INITIALIZER;
  bson_iter_t it;
  bson_iter_init(&it, src);
  while (bson_iter_next(&it)) {
    const std::string key = bson_iter_key(&it);
    // Only top-level names are tested; a field of the same name inside a subdocument stays.
    if (without.count(key)) continue;
    if (unordered.count(key) && BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_t child;
      bson_iter_recurse(&it, &child);
      std::vector<std::string> items;
      while (bson_iter_next(&child)) {
        // Each element is wrapped under the same key, \"v\", which drops its array index.
        // Otherwise the position would show in the text and equal elements at different places
        // would differ.
        bson_t one = BSON_INITIALIZER;
        bson_append_iter(&one, "v", 1, &child);
        items.push_back(CanonicalJson(&one));
        bson_destroy(&one);
      }
      std::sort(items.begin(), items.end());
      std::string joined;
      for (const std::string& i : items) joined += i;
      // The array is replaced by one string of its sorted elements: [2, 1] and [1, 2] both become
      // the text for 1 followed by the text for 2. The order is that of the texts, not of the
      // numbers, which is enough for comparing.
      BSON_APPEND_UTF8(&dst, key.c_str(), joined.c_str());
      continue;
    }
    // Other fields are copied with their type and in their original order, so a different field
    // order still shows as a difference.
    bson_append_iter(&dst, key.c_str(), -1, &it);
  }
  std::string out = CanonicalJson(&dst);
  bson_destroy(&dst);
  return out;
}

}  // namespace

std::vector<std::string> Store::Documents(
    const std::string& db, const std::string& coll,
    const std::set<std::string>& without,
    const std::set<std::string>& unordered) {
  mongoc_collection_t* c = impl_->Collection(db, coll);
  BsonPtr filter = FromJson("{}");
  BsonPtr opts = FromJson("{\"sort\": {\"_id\": 1}}");
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(c, filter.get(), opts.get(), nullptr);
  std::vector<std::string> out;
  const bson_t* doc = nullptr;
  // The document belongs to the cursor and is valid only until the next step, so it is turned into
  // text at once.
  while (mongoc_cursor_next(cursor, &doc))
    out.push_back(Normalised(doc, without, unordered));
  bson_error_t error;
  // The loop ends in the same way after the last document and after a failure; only this call
  // tells them apart. It must run before the cursor is destroyed.
  const bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(c);
  if (failed) Fail("read of " + db + "." + coll, error);
  return out;
}

std::map<std::string, double> StoreCommandCounts(int debug_port) {
  // A plain HTTP/1.0 GET on loopback; the endpoint answers with the
  // Prometheus text format.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(debug_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot reach the store's metrics on port " +
                             std::to_string(debug_port));
  }
  const std::string request =
      "GET /debug/metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(fd, request.data(), request.size()) < 0) {
    close(fd);
    throw std::runtime_error("cannot ask the store's metrics");
  }
  std::string body;
  char buf[65536];
  // The request is HTTP/1.0 without keep-alive, so the end of the answer is the server closing the
  // connection, seen here as a read of 0.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    body.append(buf, static_cast<std::size_t>(n));
  close(fd);

  std::map<std::string, double> counts;
  std::istringstream lines(body);
  const std::string metric = "ferretdb_client_requests_total{";
  for (std::string line; std::getline(lines, line);) {
    // Takes only sample lines of this metric; comment lines and other metrics start differently.
    if (line.rfind(metric, 0) != 0) continue;
    auto cmd = line.find("command=\"");
    auto close_brace = line.find('}');
    if (cmd == std::string::npos || close_brace == std::string::npos) continue;
    // Skips the 9 characters of command=\" so that the name runs up to the next quote.
    cmd += 9;
    std::string name = line.substr(cmd, line.find('"', cmd) - cmd);
    // Adds rather than assigns, because lines that differ in other labels can share a command. Two
    // \"find\" lines with 12 and 3 give 15.
    counts[name] += std::stod(line.substr(close_brace + 1));
  }
  return counts;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so splitting
  // starts after the last one. A process that cannot be read gives 0.
  auto rp = stat.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream rest(stat.substr(rp + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the command name: state is field 3; utime and stime are 14 and 15.
  if (fields.size() < 13) return 0;
  // fields[0] is field 3, so index 11 is field 14 and index 12 is field 15. Both are in clock
  // ticks: 250 ticks at 100 per second make 2.5 seconds.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads the kernel's high-water mark, so one call near the end is enough, but it must come while
// the process still runs: an exited one has no such line and gives 0.
long PeakRssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::string ConfigYaml(const NodeConfig& c) {
  std::ostringstream y;
  // Writes one block under \"mongodb:\", with the indentation YAML needs there. The blocks share
  // address and size and differ in name and database.
  auto store = [&](const char* name, const std::string& db) {
    y << "  " << name << ":\n"
      << "    mongodbAddr: \"" << c.store_addr << "\"\n"
      << "    size: " << c.store_size << "\n"
      << "    dbName: " << db << "\n";
  };
  y << "udpPort: \"127.0.0.1:" << c.udp_port << "\"\n"
    << "nextNode:\n"
    << "  stype: " << c.next_stype << "\n"
    << "  addr: 127.0.0.1\n"
    << "  port: " << c.next_node_port << "\n"
    << "scoringPoolSize: " << c.scoring_pool << "\n"
    << "preferPoolSize: " << c.prefer_pool << "\n"
    << "storeBatching: " << (c.store_batching ? "true" : "false") << "\n"
    << "logger:\n"
    << "  filename: \"" << c.log_file.string() << "\"\n"
    << "  maxsize: 100\n"
    << "  console: false\n"
    << "mongodb:\n";
  store("main", c.main_db);
  store("extract", c.extract_db);
  store("site", "editor");
  // With port 0 the whole section is left out.
  if (c.metrics_port > 0) {
    y << "metrics:\n  addr: \"127.0.0.1:" << c.metrics_port << "\"\n";
  }
  return y.str();
}

NodeProcess::NodeProcess(const std::filesystem::path& binary,
                         const std::filesystem::path& workdir) {
  // The child shares our standard streams; what we printed so far comes first.
  std::fflush(nullptr);
  std::cout.flush();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child leaves by _exit, which skips the exit handlers and stream buffers it inherited
    // from the parent. The constructor does not report a failed start; the caller notices it by
    // the node not running or not logging.
    if (chdir(workdir.c_str()) != 0) _exit(127);
    // This runs after chdir, so a relative binary path would be looked up from `workdir`.
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

NodeProcess::~NodeProcess() { Stop(); }

bool NodeProcess::Running() {
  if (pid_ <= 0) return false;
  // With WNOHANG, 0 means the child has not ended yet; any other result counts as not running.
  return waitpid(pid_, nullptr, WNOHANG) == 0;
}

void NodeProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waits without a limit until the node has ended, so its log and its ports are finished with
  // when this returns.
  waitpid(pid_, nullptr, 0);
  // Makes a later call, such as the one from the destructor, do nothing.
  pid_ = -1;
}

UdpPeer::UdpPeer() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  // Acknowledgements of a flood may come back in bursts of thousands.
  int rcvbuf = 4 << 20;
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
  }
  // The bind asked for port 0, so the system chose one; it has to be read back.
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

void UdpPeer::Send(std::uint8_t act, const std::string& payload, int port) {
  std::string frame(1024, '\0');
  frame[0] = static_cast<char>(act);
  // The length goes out high byte first: a payload of 258 bytes puts 0, 0, 1, 2 into bytes 1 to 4.
  const auto n = static_cast<std::uint32_t>(payload.size());
  frame[1] = static_cast<char>(n >> 24);
  frame[2] = static_cast<char>(n >> 16);
  frame[3] = static_cast<char>(n >> 8);
  frame[4] = static_cast<char>(n);
  // 1019 is the room after the five header bytes. Equal counts are removed and put in, so the
  // frame stays 1024 bytes long.
  frame.replace(5, std::min<std::size_t>(payload.size(), 1019),
                payload.substr(0, 1019));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
         sizeof to);
}

std::optional<Frame> UdpPeer::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::string buf(1024, '\0');
  ssize_t got = recv(fd_, buf.data(), buf.size(), 0);
  // Anything shorter than the five header bytes is no frame and is reported like a timeout.
  if (got < 5) return std::nullopt;
  Frame f;
  f.act = static_cast<std::uint8_t>(buf[0]);
  // Each byte goes through unsigned char first, or one of 0x80 and above would be sign-extended
  // and spoil the higher bytes. A zero or negative length leaves the payload empty, a large one is
  // cut to 1019.
  std::int32_t len = static_cast<std::int32_t>(
      (static_cast<std::uint32_t>(static_cast<unsigned char>(buf[1])) << 24) |
      (static_cast<std::uint32_t>(static_cast<unsigned char>(buf[2])) << 16) |
      (static_cast<std::uint32_t>(static_cast<unsigned char>(buf[3])) << 8) |
      static_cast<std::uint32_t>(static_cast<unsigned char>(buf[4])));
  if (len > 0)
    f.payload = buf.substr(
        5, std::min<std::size_t>(static_cast<std::size_t>(len), 1019));
  return f;
}

int FreeUdpPort() {
  // The probe holds the port only until the function returns; its destructor closes the socket so
  // that the node can bind it.
  UdpPeer probe;
  return probe.port();
}

int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Bound but never listened on or connected, so the port can be bound again right after the
  // close.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free TCP port");
  return ntohs(a.sin_port);
}

}  // namespace prefer::driver

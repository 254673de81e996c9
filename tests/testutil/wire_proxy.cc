/*
 * Sits between a MongoDB client and a store on loopback, passes whole wire messages through, and
 * spoils chosen replies. An acceptor thread starts one Serve thread per client; Serve reads a
 * request, asks TakeAction what to do with it, and then relays, refuses, or drops the connection.
 * TakeAction decides from two independent settings: the byte match of LoseReplies, and the rule of
 * Arm, which rests on ParseWireCommand's reading of the command and on a count of chunks. The
 * test's thread and the connection threads share these settings, the counters and the descriptor
 * list under mu_. The destructor wakes the blocked threads by shutting their sockets down, joins
 * them, and closes the descriptors last.
 */
#include "wire_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <bson/bson.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace prefer::testing {
namespace {

constexpr std::int32_t kOpMsg = 2013;
constexpr std::uint32_t kChecksumPresent = 0x1;
constexpr std::uint32_t kMoreToCome = 0x2;
// The refusal's code: a time limit the store met, which the driver does not
// retry by itself.
constexpr std::int32_t kRefusalCode = 50;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// TCP may deliver a message in pieces, so this loops until all `n` bytes are in. An error or a
// close in the middle gives false, and `out` may then be partly filled.
bool ReadExactly(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into a false result; without it SIGPIPE would end
// the test process.
bool WriteExactly(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done,
                               MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// The caller makes sure that four bytes exist at `at`. The cast to unsigned char stops bytes above
// 127 from being sign-extended: DD 07 00 00 gives 0x7DD, which is 2013.
std::int32_t LittleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]))
         << (8 * i);
  }
  return static_cast<std::int32_t>(v);
}

// One whole wire message (its 16-byte header says how long it is).
std::optional<std::string> ReadMessage(int fd) {
  std::string msg(4, '\0');
  if (!ReadExactly(fd, msg.data(), 4)) return std::nullopt;
  const std::int32_t length = LittleEndian32(msg, 0);
  // The length counts the header itself, so less than 16 is malformed. The upper bound of 48 MiB
  // keeps a garbled length from causing a huge allocation; a negative length fails the first test.
  if (length < 16 || length > (48 << 20)) return std::nullopt;
  msg.resize(static_cast<std::size_t>(length));
  if (!ReadExactly(fd, msg.data() + 4, msg.size() - 4)) return std::nullopt;
  return msg;
}

// Whether an OP_MSG says that more messages follow without a request.
bool MoreToCome(const std::string& msg) {
  // The opcode is at offset 12 and the flags at 16, so 20 bytes are needed before both can be
  // read. Other opcodes have no such flag and give false.
  return msg.size() >= 20 && LittleEndian32(msg, 12) == kOpMsg &&
         (static_cast<std::uint32_t>(LittleEndian32(msg, 16)) & kMoreToCome);
}

void PutLittleEndian32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A BSON document inside `bytes` at `at`, viewed in place; false when it
// does not fit.
bool ViewDocument(const std::string& bytes, std::size_t at, std::size_t end,
                  bson_t* out, std::size_t* length) {
  // The smallest BSON document is 5 bytes: a 4-byte length and the closing NUL. `end` is the limit
  // of the enclosing section, not of the message.
  if (at + 5 > end) return false;
  const std::int32_t n = LittleEndian32(bytes, at);
  if (n < 5 || at + static_cast<std::size_t>(n) > end) return false;
  *length = static_cast<std::size_t>(n);
  // Nothing is copied, so `bytes` must outlive `out` and stay unchanged while it is in use.
  return bson_init_static(
      out, reinterpret_cast<const std::uint8_t*>(bytes.data() + at),
      static_cast<std::size_t>(n));
}

// The documents of an array field of `body`.
void ArrayDocuments(const bson_t* body, const char* key,
                    std::vector<std::string>& out) {
  // A missing field or one that is not an array adds nothing. The documents are copied, so `out`
  // does not depend on `body` afterwards.
  bson_iter_t it, child;
  if (!bson_iter_init_find(&it, body, key) || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &child)) {
    return;
  }
  while (bson_iter_next(&child)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
    std::uint32_t len = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&child, &len, &data);
    out.emplace_back(reinterpret_cast<const char*>(data), len);
  }
}

// The number at `path` of `doc` (any BSON number), or nullopt.
std::optional<std::int64_t> NumberAt(const bson_t* doc, const char* path) {
  // `path` is dotted, as in "u.$set.isprefer". The conversion lets a double 1.0 compare equal to
  // an integer 1; a string or a boolean gives nullopt.
  bson_iter_t it, found;
  if (!bson_iter_init(&it, doc) ||
      !bson_iter_find_descendant(&it, path, &found)) {
    return std::nullopt;
  }
  if (!BSON_ITER_HOLDS_NUMBER(&found)) return std::nullopt;
  return bson_iter_as_int64(&found);
}

bool HasPath(const bson_t* doc, const char* path) {
  bson_iter_t it, found;
  return bson_iter_init(&it, doc) &&
         bson_iter_find_descendant(&it, path, &found);
}

// The kinds of an update statement on "bidding" ({q, u, ...}).
void StatementKinds(const std::string& statement,
                    std::set<CommandKind>& kinds) {
  bson_t st;
  if (!bson_init_static(&st,
                        reinterpret_cast<const std::uint8_t*>(statement.data()),
                        statement.size())) {
    return;
  }
  // The tests are independent, so one statement can have several kinds: setting both prefer_score
  // and isprefer 1 makes it a score update and a mark.
  if (HasPath(&st, "u.$set.prefer_score")) {
    kinds.insert(CommandKind::kScoreUpdate);
  }
  const std::optional<std::int64_t> isprefer = NumberAt(&st, "u.$set.isprefer");
  const std::optional<std::int64_t> typed = NumberAt(&st, "u.$set.extracttype");
  // An absent field is nullopt, which equals neither 1 nor -1, so no separate check is needed.
  if (isprefer == 1) kinds.insert(CommandKind::kMark);
  if (isprefer == -1 || typed == -1) kinds.insert(CommandKind::kDemotion);
}

// The kinds of a find, by its collection and filter.
void FindKinds(const std::string& coll, const bson_t* body, WireCommand& cmd) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, body, "filter") ||
      !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return;
  }
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t filter;
  if (!bson_init_static(&filter, data, len)) return;
  // A copy, because the view ends with the message while TakeAction keeps the filter to compare it
  // with later ones.
  const std::string bytes(reinterpret_cast<const char*>(data), len);
  if (coll == "bidding") {
    // The order decides when a filter fits several tests: one with both _id.$lte and $or is a walk
    // read. A filter that fits none of them leaves the find without a kind.
    if (HasPath(&filter, "_id.$lte")) {
      cmd.kinds.insert(CommandKind::kWalkRead);
      cmd.walk_filter = bytes;
    } else if (HasPath(&filter, "$or")) {
      cmd.kinds.insert(CommandKind::kMarksRead);
    } else if (HasPath(&filter, "_id.$in")) {
      cmd.kinds.insert(CommandKind::kMemberRead);
    }
  } else if (coll.rfind("result_", 0) == 0) {
    // Searches the raw bytes, so repeat_id is found at any depth of the filter.
    cmd.kinds.insert(bytes.find("repeat_id") != std::string::npos
                         ? CommandKind::kGroupRead
                         : CommandKind::kExtractionRead);
  }
}

// An error reply to `request`: the store refused the command.
std::string RefusalReply(const std::string& request, std::int32_t id) {
  bson_t doc = BSON_INITIALIZER;
  BSON_APPEND_DOUBLE(&doc, "ok", 0.0);
  BSON_APPEND_UTF8(&doc, "errmsg", "operation refused by the fault proxy");
  BSON_APPEND_INT32(&doc, "code", kRefusalCode);
  BSON_APPEND_UTF8(&doc, "codeName", "MaxTimeMSExpired");
  std::string out;
  // The 21 bytes are the 16-byte header, 4 bytes of flags and the section kind; a 100-byte
  // document makes a message of 121 bytes.
  PutLittleEndian32(out, static_cast<std::uint32_t>(21 + doc.len));
  PutLittleEndian32(out, static_cast<std::uint32_t>(id));
  // The request's id, at offset 4, goes into the reply's response-to field, by which a client
  // pairs the two.
  PutLittleEndian32(out,
                    static_cast<std::uint32_t>(LittleEndian32(request, 4)));
  PutLittleEndian32(out, static_cast<std::uint32_t>(kOpMsg));
  PutLittleEndian32(out, 0);  // flags
  out += '\0';                // section of kind 0: the body
  out.append(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
  bson_destroy(&doc);
  return out;
}

}  // namespace

const char* KindName(CommandKind kind) {
  switch (kind) {
    case CommandKind::kWalkRead: return "walk read";
    case CommandKind::kExtractionRead: return "extraction read";
    case CommandKind::kGroupRead: return "group read";
    case CommandKind::kMemberRead: return "member read";
    case CommandKind::kMarksRead: return "marks read";
    case CommandKind::kScoreUpdate: return "score updates";
    case CommandKind::kLogInsert: return "log insert";
    case CommandKind::kMark: return "marks";
    case CommandKind::kDemotion: return "demotions";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind is not named here.
  return "?";
}

const char* FaultName(WireFault fault) {
  switch (fault) {
    case WireFault::kLoseReply: return "reply lost";
    case WireFault::kRefuse: return "refused";
    case WireFault::kCutReply: return "reply cut";
  }
  return "?";
}

std::optional<WireCommand> ParseWireCommand(const std::string& message) {
  // 21 bytes are the header, the flags and one section kind. Other opcodes give nullopt, which
  // TakeAction passes through.
  if (message.size() < 21 || LittleEndian32(message, 12) != kOpMsg) {
    return std::nullopt;
  }
  const auto flags = static_cast<std::uint32_t>(LittleEndian32(message, 16));
  std::size_t end = message.size();
  // The optional checksum takes the last 4 bytes and is not a section, so the loop must stop
  // before it.
  if (flags & kChecksumPresent) end -= 4;
  std::size_t at = 20;
  bson_t body;
  bool have_body = false;
  std::vector<std::string> statements, documents;
  while (at < end) {
    const char kind = message[at++];
    if (kind == 0) {
      std::size_t n = 0;
      // `body` views `message` from here on, which is why everything returned in the WireCommand
      // is copied out of it.
      if (!ViewDocument(message, at, end, &body, &n)) return std::nullopt;
      have_body = true;
      at += n;
    } else if (kind == 1) {
      if (at + 4 > end) return std::nullopt;
      const auto size =
          static_cast<std::size_t>(LittleEndian32(message, at));
      // The size counts its own four bytes. A negative one puts `stop` either before `at` or far
      // past `end`; the checks below refuse both.
      const std::size_t stop = at + size;
      if (size < 5 || stop > end) return std::nullopt;
      const std::size_t name_end = message.find('\0', at + 4);
      if (name_end == std::string::npos || name_end >= stop) {
        return std::nullopt;
      }
      const std::string id = message.substr(at + 4, name_end - at - 4);
      // A section of kind 1 holds documents back to back after its name, up to `stop`. A document
      // that crosses that limit makes the whole message unreadable.
      std::size_t doc_at = name_end + 1;
      while (doc_at < stop) {
        bson_t d;
        std::size_t n = 0;
        if (!ViewDocument(message, doc_at, stop, &d, &n)) return std::nullopt;
        (id == "updates" ? statements : documents)
            .emplace_back(message.substr(doc_at, n));
        doc_at += n;
      }
      at = stop;
    } else {
      return std::nullopt;
    }
  }
  if (!have_body) return std::nullopt;
  WireCommand cmd;
  bson_iter_t it;
  // The first key of the body names the command, so {find: "bidding", ...} gives the name find and
  // the collection bidding.
  if (!bson_iter_init(&it, &body) || !bson_iter_next(&it)) return std::nullopt;
  cmd.name = bson_iter_key(&it);
  // A command whose first value is not text, such as {ping: 1}, keeps an empty collection.
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    std::uint32_t len = 0;
    const char* text = bson_iter_utf8(&it, &len);
    cmd.collection.assign(text, len);
  }
  if (cmd.name == "find") {
    FindKinds(cmd.collection, &body, cmd);
  } else if (cmd.name == "insert" && cmd.collection == "bidding_prefer_log") {
    cmd.kinds.insert(CommandKind::kLogInsert);
  } else if (cmd.name == "update" && cmd.collection == "bidding") {
    // A client may put the update statements in the body or in a section of their own; both ways
    // end up in `statements`.
    ArrayDocuments(&body, "updates", statements);
    for (const std::string& st : statements) StatementKinds(st, cmd.kinds);
  }
  return cmd;
}


bool MessageMatch::Matches(const std::string& message) const {
  // An empty `present` matches nothing, so a match left at its default does not hit every message.
  if (present.empty()) return false;
  for (const std::string& p : present) {
    if (message.find(p) == std::string::npos) return false;
  }
  for (const std::string& a : absent) {
    if (message.find(a) != std::string::npos) return false;
  }
  return true;
}

// Builds a pattern for MessageMatch. CommandOn("find", "bidding") gives 02, "find", 00, then 08 00
// 00 00, "bidding", 00. The length and the closing NUL keep it from matching a longer name such as
// bidding_prefer_log.
std::string CommandOn(const std::string& command, const std::string& coll) {
  // A BSON text element: type 2, the name, the length with its NUL, the
  // text with its NUL.
  std::string e(1, '\x02');
  e += command;
  e += '\0';
  const std::uint32_t n = static_cast<std::uint32_t>(coll.size() + 1);
  for (int i = 0; i < 4; ++i) e += static_cast<char>((n >> (8 * i)) & 0xff);
  e += coll;
  e += '\0';
  return e;
}

WireProxy::WireProxy(std::uint16_t upstream_port)
    : upstream_port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; getsockname then tells which port it was.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("wire proxy: cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  // Started last, because Accept uses listener_ as soon as it runs.
  acceptor_ = std::thread([this] { Accept(); });
}

WireProxy::~WireProxy() {
  // Set before the shutdown, so that Accept, once woken with an error, sees it and returns instead
  // of trying again.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // After this join no connection can be added, so the list taken below is complete.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without mu_, since Serve takes it before it ends;
    // joining under the lock would deadlock.
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  std::lock_guard<std::mutex> hold(mu_);
  // Closed only when no thread is left that could still use one of the numbers.
  for (int fd : open_fds_) ::close(fd);
}

// Replaces any earlier match and what was left of its count. It works apart from Arm, and Disarm
// does not end it.
void WireProxy::LoseReplies(MessageMatch match, int times) {
  std::lock_guard<std::mutex> hold(mu_);
  match_ = std::move(match);
  to_lose_ = times;
}

void WireProxy::Arm(FaultRule rule) {
  std::lock_guard<std::mutex> hold(mu_);
  rule_ = std::move(rule);
  // Counting starts afresh, so the next walk read that TakeAction parses is chunk 1, whatever its
  // filter.
  chunk_ = 0;
  last_walk_filter_.clear();
  faulted_.clear();
}

void WireProxy::Disarm() {
  std::lock_guard<std::mutex> hold(mu_);
  rule_.reset();
  // faulted_ is kept, so a test can still ask FaultedChunks() after disarming. Chunks go on being
  // counted, again from 0.
  chunk_ = 0;
  last_walk_filter_.clear();
}

std::vector<int> WireProxy::FaultedChunks() const {
  std::lock_guard<std::mutex> hold(mu_);
  return faulted_;
}

int WireProxy::chunks() const {
  std::lock_guard<std::mutex> hold(mu_);
  return chunk_;
}

WireProxy::Action WireProxy::TakeAction(const std::string& message) {
  std::lock_guard<std::mutex> hold(mu_);
  // Comes before the parsing, so a message lost here is not counted as a chunk; if it was a walk
  // read, its repetition starts the chunk.
  if (to_lose_ > 0 && match_.Matches(message)) {
    --to_lose_;
    ++lost_;
    return Action::kLoseReply;
  }
  std::optional<WireCommand> cmd = ParseWireCommand(message);
  if (!cmd) return Action::kPass;
  // A walk read over a new filter begins a chunk; the same read again (after
  // a failure) stays in it.
  if (cmd->kinds.count(CommandKind::kWalkRead) &&
      cmd->walk_filter != last_walk_filter_) {
    // Walk reads with the filters A, A, B are in chunks 1, 1, 2. The filters are compared byte for
    // byte.
    ++chunk_;
    last_walk_filter_ = cmd->walk_filter;
  }
  // A chunk is faulted at most once, so the client's retry gets through. With chunks {2} and kind
  // kMark, marks in chunk 1 pass, the first in chunk 2 is hit, and its repetition passes.
  if (!rule_ || !cmd->kinds.count(rule_->kind) ||
      !rule_->chunks.count(chunk_) ||
      std::count(faulted_.begin(), faulted_.end(), chunk_) > 0) {
    return Action::kPass;
  }
  faulted_.push_back(chunk_);
  switch (rule_->fault) {
    case WireFault::kLoseReply: return Action::kLoseReply;
    case WireFault::kRefuse: return Action::kRefuse;
    case WireFault::kCutReply: return Action::kCutReply;
  }
  return Action::kPass;
}

void WireProxy::Accept() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> hold(mu_);
    // The proxy may have begun to stop while this client was being accepted; it is then closed
    // here and gets no thread.
    if (stopping_) {
      ::close(client);
      return;
    }
    // Listed before its thread starts, so the destructor can always wake a Serve that blocks on
    // this client.
    open_fds_.push_back(client);
    connections_.emplace_back([this, client] { Serve(client); });
  }
}

void WireProxy::Serve(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Listed for the same reason as the client: the destructor's shutdown ends a read that waits
    // for the store.
    open_fds_.push_back(server);
    if (stopping_) ::shutdown(server, SHUT_RDWR);
  }
  const sockaddr_in up = Loopback(upstream_port_);
  bool open = ::connect(server, reinterpret_cast<const sockaddr*>(&up),
                        sizeof(up)) == 0;
  // One request, then its reply (or replies, while the server says more
  // come); a request that expects no reply is only passed on.
  std::int32_t refusals = 0;
  // When the store cannot be reached the loop is skipped, and the client just sees its connection
  // drop.
  while (open) {
    std::optional<std::string> request = ReadMessage(client);
    if (!request) break;
    const Action action = TakeAction(*request);
    if (action == Action::kRefuse && !MoreToCome(*request)) {
      // A refused command never reaches the store, and the connection stays usable for the next
      // request.
      if (!WriteExactly(client, RefusalReply(*request, ++refusals))) break;
      continue;
    }
    // Lost and cut replies come after this point: the store still receives the command, and only
    // the client is left not knowing the outcome.
    if (!WriteExactly(server, *request)) break;
    if (MoreToCome(*request)) continue;
    for (;;) {
      // Waits for the store's answer even when it will be withheld, so the command has been
      // answered before the connection drops.
      std::optional<std::string> reply = ReadMessage(server);
      // Half of a 200-byte reply is 100 bytes, while its header still announces 200; the client
      // meets the end of the stream inside the message.
      if (reply && action == Action::kCutReply) {
        (void)WriteExactly(client, reply->substr(0, reply->size() / 2));
      }
      if (!reply || action == Action::kLoseReply ||
          action == Action::kCutReply || !WriteExactly(client, *reply)) {
        open = false;
        break;
      }
      if (!MoreToCome(*reply)) break;
    }
  }
  // Both ends closed: the client sees its connection drop.
  std::lock_guard<std::mutex> hold(mu_);
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  // The descriptors stay open (and listed) until the proxy goes, so that a
  // number is never reused while the destructor may still shut it down.
}

}  // namespace prefer::testing

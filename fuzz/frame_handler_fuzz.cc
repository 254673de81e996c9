// One received datagram through the receive path of the node: the frame is
// taken apart as the receive loop does and handed to the notification
// handler, which decodes the payload, logs, acknowledges and passes
// notifications on, as the node does: "bidding" ranges, passed-on
// notifications and acknowledgements go through the journal's group-commit
// writer into a journal in a temporary folder, and the outbox runs on it.
// The pools' tasks run on the thread that posts them (the fuzzing thread, or
// the writer's thread for what follows a commit). Replies and forwards go
// over loopback to a socket of the harness, which takes them in after every
// input (each must be a whole frame of the frame size). Ranges stay queued
// in the journal: no batch thread runs them (they would need the store). Log
// lines are formatted and then discarded.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "batch/bidding_batch.h"
#include "batch/range_runner.h"
#include "db/handles.h"
#include "frames/process_udp_msg.h"
#include "journal/journal.h"
#include "journal/journal_writer.h"
#include "next_node/outbox.h"
#include "ops/node_status.h"
#include "platform/config.h"
#include "platform/executor.h"
#include "platform/log.h"
#include "udp/frame.h"
#include "udp/udp_socket.h"

namespace {

class DiscardSink : public prefer::LogSink {
 public:
  bool Write(std::string_view) override { return true; }
};

// A socket bound to a free port of 127.0.0.1.
prefer::UdpSocket LoopbackSocket() {
  auto sock = prefer::UdpSocket::Open();
  if (!sock.ok() ||
      !sock->Bind(*prefer::UdpAddress::FromNumeric("127.0.0.1", 0)).ok()) {
    std::abort();
  }
  return std::move(*sock);
}

// The harness's own socket: the sender of every input, and the next node.
prefer::UdpSocket& Peer() {
  static prefer::UdpSocket* const peer = [] {
    return new prefer::UdpSocket(LoopbackSocket());
  }();
  return *peer;
}

// The handler of the node's start order, made at initialisation.
prefer::FrameHandler* handler = nullptr;

// Takes in what the handler sent; each datagram must be one whole frame.
void DrainPeer() {
  char buf[1];
  for (;;) {
    const ssize_t n =
        ::recv(Peer().fd(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return;
    if (n != prefer::kNodeFrameSize) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("prefer-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "config.yaml")
      << "udpPort: \"127.0.0.1:0\"\n"
         "nextNode:\n  stype: next\n  addr: 127.0.0.1\n  port: "
      << Peer().LocalAddress().port() << "\n";
  prefer::ConfigFile::SetSearchDirs({dir});
  // Kept while the fuzzer runs: a removal would make the watch drop the file.
  static fs::path kept = dir;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(kept, ignored);
  });

  prefer::SetLogTargets({std::make_shared<DiscardSink>()});
  // The parts of the node's start order, kept as long as the process.
  auto* endpoint = new prefer::UdpClient;
  endpoint->BufSize = prefer::kNodeFrameSize;
  endpoint->Connect = LoopbackSocket();
  // The journal, in the temporary folder.
  auto journal = prefer::Journal::Open(dir / "state");
  if (!journal.ok()) std::abort();
  prefer::Journal& journal_file = *journal->release();
  prefer::JournalWriter& writer = *new prefer::JournalWriter(journal_file);
  auto* status = new prefer::StatusBoard;
  auto* outbox = new prefer::Outbox(journal_file, writer, *endpoint,
                                    /*forward=*/nullptr);
  auto* runner = new prefer::RangeRunner(
      journal_file, writer,
      prefer::BatchParts{*new prefer::Mutex, *new prefer::BatchActivity,
                         *status, *outbox, *new prefer::StoreHandles,
                         prefer::SharedParts{}, *new prefer::TablesHolder,
                         std::chrono::milliseconds(10000)});
  // No pools: every frame, reply and forward runs on the fuzzing thread.
  handler = new prefer::FrameHandler(*endpoint, /*frames=*/nullptr,
                                     /*acks=*/nullptr, *runner, *outbox,
                                     *status);
  outbox->Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;  // the receive loop never decodes an empty read
  // What recvfrom leaves in the receive buffer: the datagram, cut to the
  // frame size, then zeros.
  std::string buffer(prefer::kNodeFrameSize, '\0');
  buffer.replace(0, std::min<std::size_t>(size, prefer::kNodeFrameSize),
                 reinterpret_cast<const char*>(data),
                 std::min<std::size_t>(size, prefer::kNodeFrameSize));
  prefer::DecodedFrame frame =
      prefer::DecodeFrame(std::move(buffer), prefer::kNodeFrameSize);
  static const prefer::UdpAddress from = Peer().LocalAddress();
  handler->ProcessUdpMsg(frame.act, std::move(frame.payload), from);
  DrainPeer();
  return 0;
}

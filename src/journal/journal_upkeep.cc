/*
 * Runs one background thread that looks at the journal about once a second until a stop is
 * requested. Each look may probe a failing journal, put its file back in place, refresh the folder
 * lock, prune old entries and checkpoint, in that order. Failures are logged and left for a later
 * look.
 */
#include "journal/journal_upkeep.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/config.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/stop_request.h"
#include "platform/thread_top.h"

namespace prefer {

namespace {

// The intervals below count looks, so 2 is about two seconds, 60 a minute and 3600 an hour, plus
// the time the work takes.
constexpr std::chrono::milliseconds kLook{1000};
constexpr int kProbeEvery = 2;        // looks
constexpr int kFileEvery = 2;         // looks
constexpr int kCheckpointEvery = 60;  // looks
constexpr int kPruneEvery = 3600;     // looks

// Removes the finished entries older than journalRetention.
void Prune(Journal& journal) {
  // The setting is in seconds and the journal's times in milliseconds: 60 becomes 60000.
  const std::int64_t keep =
      PositiveSettingInt(settings::kJournalRetention) * 1000;
  Result<std::int64_t> pruned = journal.Prune(JournalNowMs() - keep);
  if (!pruned.ok()) {
    Log({"journal: prune failed:", pruned.status().message()});
  } else if (*pruned > 0) {
    Log({"journal: pruned", *pruned, "finished entries"});
  }
}

void WatchLoop(Journal& journal, StateDirLock* lock) {
  const std::string file = journal.file().string();
  // These flags live outside the round, so they carry over from one look to the next.
  bool failing = false;       // writes fail: logged once per episode
  bool file_trouble = false;  // a rewrite failed: logged once per episode
  bool lock_trouble = false;
  // Prunes at the start too, because a node restarted within the hour would not reach the periodic
  // prune.
  Prune(journal);
  for (long look = 1;; ++look) {
    if (!SleepUnlessStopped(kLook)) return;
    RunRound("journal watch", "a look at the journal", [&] {
      if (!journal.Writable()) {
        if (!failing) {
          failing = true;
          Log({"journal: writes to", file,
               "fail:", journal.LastWriteError() + ";",
               "the node is not ready until one succeeds"});
        }
        // An idle node makes no writes that could show recovery, so a small one is tried; its
        // outcome updates the journal's write state.
        if (look % kProbeEvery == 0) (void)journal.ProbeWrite();
      }
      // Tested after the probe, so a success is logged in the same look.
      if (failing && journal.Writable()) {
        failing = false;
        Log({"journal: writes to", file, "succeed again"});
      }
      if (look % kFileEvery == 0) {
        Result<std::string> kept = journal.KeepFileInPlace();
        if (!kept.ok()) {
          if (!file_trouble) {
            Log({"journal:", file,
                 "was deleted or replaced and cannot be written again yet:",
                 kept.status().message()});
          }
          file_trouble = true;
        } else if (!kept->empty()) {
          // A non-empty result means the file was rewritten or reopened; an empty one means it was
          // still in place.
          file_trouble = false;
          Result<JournalCounts> c = journal.Counts();
          Log({"journal:", file, "was", *kept,
               "while the node ran: written again at its path from the open "
               "journal; unfinished ranges",
               c.ok() ? c->queued + c->processing + c->announced + c->retrying
                      : -1,
               "undelivered notifications", c.ok() ? c->undelivered : -1});
        }
        if (lock != nullptr) {
          if (Status s = lock->Refresh(); !s.ok()) {
            if (!lock_trouble) {
              Log({"journal: state folder lock:", s.message()});
            }
            lock_trouble = true;
          } else {
            lock_trouble = false;
          }
        }
      }
      // Comes before the checkpoint: at look 3600 both are due, and the checkpoint's vacuum can
      // then give back the pages just freed.
      if (look % kPruneEvery == 0) Prune(journal);
      if (look % kCheckpointEvery == 0) {
        if (Status s = journal.Checkpoint(); !s.ok()) {
          Log({"journal: checkpoint failed:", s.message()});
        }
      }
    });
  }
}

}  // namespace

JournalUpkeep::JournalUpkeep(Journal& journal, StateDirLock* lock)
    : journal_(journal), lock_(lock) {}

JournalUpkeep::~JournalUpkeep() {
  // The loop ends only on a stop request, so without one this join waits forever.
  if (thread_.joinable()) thread_.join();
}

void JournalUpkeep::Start() {
  if (thread_.joinable()) return;
  // The thread uses the journal and the lock directly, so both must outlive it.
  thread_ = std::thread([&journal = journal_, lock = lock_] {
    // Its start allocates too; an upkeep that failed there starts again.
    while (!RunRound("journal upkeep", "the upkeep",
                     [&journal, lock] { WatchLoop(journal, lock); }) &&
           !StopRequested()) {
    }
  });
}

}  // namespace prefer

// The journal's upkeep: one thread that, while the node runs,
//  - after a failed journal write, tries a small commit every 2 s, so that
//    the node is ready again (/readyz) as soon as writes succeed, even when
//    nothing else is written meanwhile; one line when writes start failing
//    and one when they succeed again;
//  - every 2 s compares the file at the journal's path with the one open:
//    a journal deleted or replaced while the node runs is written again at
//    its path from the open connection, with a line, so nothing is lost;
//    the state folder's lock is taken again the same way;
//  - every minute checkpoints the write-ahead log, so the files stay small;
//  - at its start and every hour removes the finished entries older than
//    journalRetention (done ranges, delivered and failed notifications).
// The Node (node/node.h) owns the one upkeep and starts it once the node
// serves; the journal and the lock outlive it. It runs until a stop is
// requested (platform/stop_request.h) and its destructor joins its thread.
#ifndef PREFER_JOURNAL_JOURNAL_UPKEEP_H_
#define PREFER_JOURNAL_JOURNAL_UPKEEP_H_

#include <thread>

#include "journal/journal.h"
#include "journal/state_lock.h"

namespace prefer {

class JournalUpkeep {
 public:
  // `lock` may be null (no lock to keep). Nothing runs before Start.
  JournalUpkeep(Journal& journal, StateDirLock* lock);
  // Waits for the thread, which ends within a second of a stop request.
  // REQUIRES: a stop has been requested, or Start was never called.
  ~JournalUpkeep();
  JournalUpkeep(const JournalUpkeep&) = delete;
  JournalUpkeep& operator=(const JournalUpkeep&) = delete;

  // Starts the upkeep's thread; later calls change nothing.
  void Start();

 private:
  Journal& journal_;
  StateDirLock* const lock_;
  std::thread thread_;
};

}  // namespace prefer

#endif  // PREFER_JOURNAL_JOURNAL_UPKEEP_H_

/*
 * Lets an operator list a node's journal or take one entry out of it, and turns the outcome into
 * an exit status. Both commands get their journal from OpenExisting, which has already written the
 * reason to the error stream when it returns null. Listing first copies the entries to show into a
 * Listing, so the filter is applied once and the JSON and text printers work from the same
 * selection. Dropping checks its arguments before it opens anything, then removes either a range
 * or a notification.
 */
#include "ctl/journal_cmd.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "journal/journal.h"
#include "journal/state_dir.h"
#include "platform/config.h"
#include "platform/time_text.h"

namespace prefer::ctl {
namespace {

using Json = nlohmann::ordered_json;

// UTC, to the second; "-" for 0.
std::string Iso(std::int64_t ms) {
  if (ms == 0) return "-";
  // Integer division cuts the milliseconds off instead of rounding, so 1999 becomes second 1. A
  // value from 1 to 999 becomes second 0 but still prints as a time, because only an exact 0 gives
  // "-".
  return UtcSecondsText(static_cast<std::time_t>(ms / 1000));
}

// The node's journal, which must exist already (the tool never creates one).
std::unique_ptr<Journal> OpenExisting(const JournalOptions& o,
                                      std::ostream& err) {
  PinFiles(o.common);
  std::filesystem::path dir = o.state_dir;
  // A folder given by the caller skips this whole block, so a configuration that does not load
  // cannot stop the command here.
  if (dir.empty()) {
    Status config = LoadMainConfiguration();
    // A failed load is turned into a failed Result, so a configuration that cannot be loaded and a
    // state folder that cannot be determined both end in the one message below.
    Result<std::filesystem::path> configured =
        config.ok() ? ConfiguredStateDir() : config;
    if (!configured.ok()) {
      err << "prefer-ctl journal: no --state-dir and "
          << configured.status().message() << "\n";
      return nullptr;
    }
    dir = *std::move(configured);
  }
  // Tested before Journal::Open, so that a mistyped folder ends in this explanation and never
  // reaches the open.
  if (!std::filesystem::exists(dir / Journal::kFileName)) {
    err << "prefer-ctl journal: no journal at "
        << (dir / Journal::kFileName).string()
        << ": no node has started on this state folder yet (a node creates "
           "its journal at its first start), or the node uses another one; "
           "give the node's state folder with --state-dir DIR, or its "
           "configuration with --config FILE\n";
    return nullptr;
  }
  Result<std::unique_ptr<Journal>> j = Journal::Open(dir);
  if (!j.ok()) {
    err << "prefer-ctl journal: " << j.status().message() << "\n";
    return nullptr;
  }
  return std::move(*j);
}

// What `journal` lists: the journal's file and the entries shown.
struct Listing {
  std::string file;
  std::vector<RangeEntry> ranges;
  std::vector<NotificationEntry> notifications;
};

// Reads the entries of `journal` to show: the unfinished ones, or all with
// --all. Failed when the journal cannot be read.
Result<Listing> ReadListing(Journal& journal, bool all) {
  Result<std::vector<RangeEntry>> ranges = journal.AllRanges();
  Result<std::vector<NotificationEntry>> notes = journal.AllNotifications();
  // Both reads have been made by now; if both failed, the error of the ranges is the one returned.
  if (!ranges.ok()) return ranges.status();
  if (!notes.ok()) return notes.status();
  Listing l;
  l.file = journal.file().string();
  for (RangeEntry& r : *ranges) {
    // Ranges are filtered by exclusion: every state but kDone counts as unfinished, so a retrying
    // range is shown without --all.
    if (!all && r.state == RangeState::kDone) continue;
    l.ranges.push_back(std::move(r));
  }
  for (NotificationEntry& n : *notes) {
    // Notifications are filtered the other way round: only kPending is shown, so a state added
    // later would stay hidden without --all.
    if (!all && n.state != NotificationState::kPending) continue;
    l.notifications.push_back(std::move(n));
  }
  return l;
}

void PrintJson(const Listing& l, std::ostream& out) {
  // Both arrays are created up front, so an empty selection prints as [] and readers of the output
  // always find the two keys. The ordered JSON type keeps the fields in the order written here.
  Json j{{"file", l.file},
         {"ranges", Json::array()},
         {"notifications", Json::array()}};
  for (const RangeEntry& r : l.ranges) {
    j["ranges"].push_back(Json{{"seq", r.seq},
                               {"key", r.key},
                               {"state", RangeStateName(r.state)},
                               {"sender", r.sender},
                               {"payload", r.payload},
                               {"attempts", r.attempts},
                               {"created", Iso(r.created_ms)},
                               {"updated", Iso(r.updated_ms)},
                               {"next_attempt", Iso(r.next_attempt_ms)},
                               {"resume_after", r.resume_after},
                               {"last_error", r.last_error}});
  }
  for (const NotificationEntry& n : l.notifications) {
    j["notifications"].push_back(Json{{"id", n.id},
                                      {"destination", n.destination},
                                      {"ack_key", n.ack_key},
                                      {"state", NotificationStateName(n.state)},
                                      {"attempts", n.attempts},
                                      {"payload", n.payload},
                                      {"created", Iso(n.created_ms)},
                                      {"next_attempt", Iso(n.next_attempt_ms)},
                                      {"last_error", n.last_error}});
  }
  out << j.dump(2) << "\n";
}

void PrintText(const Listing& l, std::ostream& out) {
  out << "journal " << l.file << "\n";
  out << "ranges:\n";
  for (const RangeEntry& r : l.ranges) {
    out << "  #" << r.seq << " " << r.key << " " << RangeStateName(r.state)
        << " attempts " << r.attempts << " since " << Iso(r.created_ms)
        << " from " << r.sender;
    // The text form gives the next attempt only while a range is retrying; the JSON form carries
    // it for every range.
    if (r.state == RangeState::kRetrying) {
      out << " next " << Iso(r.next_attempt_ms);
    }
    // A finished range has nothing left to resume, so a key still stored in it is not printed
    // under --all.
    if (!r.resume_after.empty() && r.state != RangeState::kDone) {
      out << " resumes after " << r.resume_after;
    }
    if (!r.last_error.empty()) out << " error: " << r.last_error;
    out << "\n";
  }
  // This speaks of the filtered selection: a journal holding only finished ranges also prints
  // "(none)" unless --all is given.
  if (l.ranges.empty()) out << "  (none)\n";
  out << "notifications:\n";
  for (const NotificationEntry& n : l.notifications) {
    out << "  id " << n.id << " to " << n.destination << " key " << n.ack_key
        << " " << NotificationStateName(n.state) << " attempts " << n.attempts
        << " since " << Iso(n.created_ms);
    if (!n.last_error.empty()) out << " error: " << n.last_error;
    out << "\n";
  }
  if (l.notifications.empty()) out << "  (none)\n";
}

}  // namespace

int RunJournalList(const JournalOptions& o, std::ostream& out,
                   std::ostream& err) {
  std::unique_ptr<Journal> journal = OpenExisting(o, err);
  if (!journal) return 1;
  Result<Listing> listing = ReadListing(*journal, o.all);
  if (!listing.ok()) {
    err << "prefer-ctl journal: " << listing.status().message() << "\n";
    return 1;
  }
  if (o.common.json) {
    PrintJson(*listing, out);
  } else {
    PrintText(*listing, out);
  }
  return 0;
}

int RunJournalDrop(const JournalOptions& o, std::ostream& out,
                   std::ostream& err) {
  // The two tests are equal when neither option is given (true, true) or both are (false, false),
  // and differ when exactly one is. An id of 0 therefore counts as not given.
  if (o.range.empty() == (o.notification == 0)) {
    err << "prefer-ctl journal drop: give exactly one of --range KEY and "
           "--notification ID\n";
    return 2;
  }
  std::unique_ptr<Journal> journal = OpenExisting(o, err);
  if (!journal) return 1;
  if (!o.range.empty()) {
    Result<std::int64_t> n = journal->DropRange(o.range);
    if (!n.ok()) {
      err << "prefer-ctl journal drop: " << n.status().message() << "\n";
      return 1;
    }
    // A count of 0 comes back as a successful result, so it needs its own test to be reported as a
    // failure.
    if (*n == 0) {
      err << "prefer-ctl journal drop: no unfinished range " << o.range << "\n";
      return 1;
    }
    if (o.common.json) {
      out << Json{{"dropped", "range"}, {"key", o.range}}.dump(2) << "\n";
    } else {
      out << "dropped range " << o.range << "\n";
    }
    return 0;
  }
  Status dropped = journal->DropNotification(o.notification);
  // Not found is itself a failed status, so it is tested before the general case to get the
  // message that names the id.
  if (dropped.IsNotFound()) {
    err << "prefer-ctl journal drop: no notification " << o.notification
        << "\n";
    return 1;
  }
  if (!dropped.ok()) {
    err << "prefer-ctl journal drop: " << dropped.message() << "\n";
    return 1;
  }
  if (o.common.json) {
    out << Json{{"dropped", "notification"}, {"id", o.notification}}.dump(2)
        << "\n";
  } else {
    out << "dropped notification " << o.notification << "\n";
  }
  return 0;
}

}  // namespace prefer::ctl

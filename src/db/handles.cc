/*
 * Opens the stores in a fixed order and publishes each one twice: the caller's StoreHandles owns
 * it, and a process-wide pointer refers to the same object. Both are set only after the section
 * has been bound and checked and InitPool has run. A failure therefore leaves the failing store's
 * earlier handle in place, while the stores before it are already replaced.
 */
#include "db/handles.h"

#include <memory>
#include <utility>

#include "mongodb/store_files.h"
#include "platform/config.h"
#include "platform/log.h"

namespace prefer {

// These pointers own nothing; each is null until OpenStoreHandles has succeeded for its store.
MongodbSim* Mgo_Main = nullptr;
MongodbSim* Mgo_Extract = nullptr;
MongodbSim* Mgo_Site = nullptr;

namespace {

// One row of the table OpenStoreHandles walks: the section to read, the line to log, and the two
// places that receive the handle.
struct HandleEntry {
  const char* section;
  const char* opened_line;
  std::unique_ptr<MongodbSim>* owner;
  MongodbSim** name;
};

// The text is logged first because the return moves it into the status.
Status Refuse(std::string message) {
  Log({message});
  return Status::Error(std::move(message));
}

}  // namespace

std::string StoresWithoutDatabase(const BatchStores& stores) {
  std::string out;
  for (auto [section, handle] : {std::pair{"mongodb.main", stores.main},
                                 std::pair{"mongodb.extract", stores.extract},
                                 std::pair{"mongodb.site", stores.site}}) {
    if (handle != nullptr && handle->DbName.empty()) {
      out += out.empty() ? section : std::string(", ") + section;
    }
  }
  return out;
}

Status OpenStoreHandles(StoreHandles& into) {
  const HandleEntry entries[3] = {
      {"mongodb.main", "初始化mongodb main", &into.main, &Mgo_Main},
      {"mongodb.extract", "初始化mongodb extract", &into.extract,
       &Mgo_Extract},
      {"mongodb.site", "初始化mongodb site", &into.site, &Mgo_Site},
  };
  for (const HandleEntry& entry : entries) {
    const Result<Value> read = ConfigFile::Main().Get(entry.section);
    if (!read.ok()) return read.status();
    const Value& section = *read;
    if (!section.is_document()) {
      return Refuse(std::string("store section \"") + entry.section +
                    "\" is missing from the configuration or is not a section; "
                    "the node cannot start without it");
    }
    auto handle = std::make_unique<MongodbSim>();
    handle->Bind(section.document());
    // No slot means no operation could ever start on this handle.
    if (handle->Size < 1) {
      return Refuse(std::string("store section \"") + entry.section +
                    "\": Size must be at least 1 (it is " +
                    std::to_string(handle->Size) +
                    "); the node cannot start with it");
    }
    if (Status files = LoadStoreFiles(*handle, entry.section); !files.ok()) {
      return Refuse(files.message() + "; the node cannot start with it");
    }
    // The name is switched before the owner, so it is already off the old handle when that one is
    // destroyed.
    handle->InitPool();
    // Opening again (tests do) replaces the earlier handle, which nothing
    // uses any more by then.
    *entry.name = handle.get();
    *entry.owner = std::move(handle);
    Log({entry.opened_line});
  }
  return Status::Ok();
}

}  // namespace prefer

/*
 * Carries the tables from one batch start to the next: a holder begins with the shared empty
 * tables, Keep replaces them and Last shares ownership of the current ones. It also tells whether
 * a parse of the rule file is new, and builds each fixed projection once. The mutexes guard the
 * pointers, not the objects behind them.
 */
#include "service/tables.h"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace prefer {

namespace {

Document Projection(std::initializer_list<std::string_view> fields) {
  Document doc;
  for (std::string_view f : fields)
    doc.Set(std::string(f), Value(std::int32_t{1}));
  return doc;
}

}  // namespace

const std::shared_ptr<const Tables>& EmptyTables() {
  // Never deleted, so the reference stays valid during static destruction.
  static const auto* const empty =
      new std::shared_ptr<const Tables>(std::make_shared<const Tables>());
  return *empty;
}

// The copy made under the lock keeps its snapshot alive after Keep replaces it.
std::shared_ptr<const Tables> TablesHolder::Last() const {
  MutexLock hold(&mu_);
  return last_;
}

void TablesHolder::Keep(std::shared_ptr<const Tables> tables) {
  MutexLock hold(&mu_);
  last_ = std::move(tables);
}

bool LoggedRuleVersion::Take(const std::shared_ptr<const Document>& root) {
  MutexLock hold(&mu_);
  // Neither ordering before the other means one shared control block, hence the same parse. The
  // weak_ptr keeps that block allocated after the document dies, so a later parse cannot reuse its
  // address and pass for the old one.
  if (!version_.owner_before(root) && !root.owner_before(version_)) {
    return false;
  }
  version_ = root;
  return true;
}

const Document& biddingSelectFields() {
  static const Document* const fields =
      new Document(Projection({"_id", "detail", "procurementlist",
                               "purchasinglist", "isValidFile", "pici"}));
  return *fields;
}

const Document& extractSelectFields() {
  static const Document* const fields = new Document(Projection({
      "_id",
      "agency",
      "area",
      "bidamount",
      "bidendtime",
      "bidopentime",
      "budget",
      "buyer",
      "buyertel",
      "city",
      "detail",
      "isValidFile",
      "procurementlist",
      "projectcode",
      "projectname",
      "projectperiod",
      "purchasinglist",
      "title",
      "winner",
      "s_winner",
      "winnertel",
      "prefer_score",
      "repeat",
      "site",
      "toptype",
      "repeat_id",
      "ai_zhipu",
      "ext_ai_record",
      "dataging",
  }));
  return *fields;
}

}  // namespace prefer

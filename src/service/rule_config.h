// The rule file "rule.yaml": reLoadConf copies it into the rule tables that a
// batch's start builds (tables.h), and the scorer reads single score values
// from it by dotted key on every record. A tool may load another rule file
// into tables of its own (LoadRuleFile). A load writes tables that nothing
// else reads yet (one thread); the per-record reads are safe from any number
// of threads at once.
#ifndef PREFER_SERVICE_RULE_CONFIG_H_
#define PREFER_SERVICE_RULE_CONFIG_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "common/value.h"
#include "platform/config.h"
#include "service/batch_context.h"
#include "service/tables.h"

namespace prefer {

// A rule file whose content cannot be taken (a field pair without a colon),
// as ReloadRules raises it to the batch guard; a missing or unparsable file
// is raised as ConfigError.
class RuleFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the rule file into `tables`. Throws ConfigError when the file cannot
// be found or parsed, is empty or its top level is not a mapping, and
// RuleFileError for a field pair without a colon; the tables already updated
// by then keep their new contents. A rule section that cannot be converted
// writes a fatal log line and ends the process. Once loaded, the misreadings
// of the version loaded are logged (LogRuleMisreadings).
void reLoadConf(RuleTables& tables);
// reLoadConf, giving the parsed copy of the file it loaded: the batch keeps it
// in its context (BatchContext::rules). The misreadings are logged unless
// `logged` (may be nullptr: logged at every load) already holds the version
// loaded.
std::shared_ptr<const Document> ReloadRules(
    RuleTables& tables, LoggedRuleVersion* logged = nullptr);
// The load of ReloadRules from `file` into `tables` (whose `conf` becomes
// `file`), for tools that hold more than one rule file: failed, with the
// message ReloadRules raises, where ReloadRules raises; the tables already
// updated by then keep their new contents. A rule section that cannot be
// converted ends the process as in reLoadConf.
Result<std::shared_ptr<const Document>> LoadRuleFile(ConfigFile& file,
                                                     RuleTables& tables);

// What the load of a parsed rule file would stop on: a rule section that
// cannot be converted (the load ends the process with `fatal_line`) or a
// field pair without a colon (the load abandons the batch).
struct RuleFileProblem {
  std::string key;         // the section or the field-pair list
  std::string message;     // the conversion's own error text
  std::string fatal_line;  // the node's fatal log line; empty when not fatal
};

// The rule sections and field-pair lists of a parsed rule file, converted
// as the load converts them, into values of their own: no tables are
// touched. The load (ApplyRuleDocument) applies them; a tool
// that checks a rule file reads `problems`.
struct ConvertedRules {
  // The converted sections; nullopt where the load leaves the table as it is
  // (no section, an empty one, or one that cannot be converted).
  std::optional<RuleTable> gather;
  std::optional<RuleTable> structured;
  // The pairs of each list up to its first pair without a colon.
  FieldPairs all_exists;
  FieldPairs part_exists;
  // Everything the load would stop on, in the order of the file's steps;
  // empty when the load would go through.
  std::vector<RuleFileProblem> problems;
};
ConvertedRules ConvertRules(const Document& root);

// A rule section that cannot be converted: the log words and the reason.
struct RuleSectionError {
  std::string what;   // "采集字段 scan error"
  std::string error;  // which key holds what
};

// The conversion step of reLoadConf on an already parsed rule file: fills
// `tables`. Returns the section that cannot be
// converted (reLoadConf ends the process with it; the tables converted before
// it keep their new contents). Failed (Invalid, with the message reLoadConf
// raises as RuleFileError) for a field pair without a colon. Same threading
// rule as reLoadConf.
Result<std::optional<RuleSectionError>> ApplyRuleDocument(
    const Document& root, RuleTables& tables);

// A value of the rule file that a batch reads otherwise than it is written
// (a key written twice, a null or empty section, a value of another kind
// than the rule wants, a rule without points, a rule key in two spellings, a
// misspelt key): the load takes it as it is, and only reports it.
struct RuleMisreading {
  std::string key;      // dotted key path ("采集字段.title.0.value")
  std::string message;  // what the batch reads, and why
};
// The misreadings of a parsed rule file; `text` is the file's text, where
// keys written twice show (empty: not looked for). Pure; any thread.
std::vector<RuleMisreading> FindRuleMisreadings(const Document& root,
                                                std::string_view text);
// Logs each misreading of the version `root` of the rule file (read from
// `file`). Any thread.
void LogRuleMisreadings(const Document& root,
                        const std::filesystem::path& file);
// The known key closest to `name` (letter case and punctuation ignored,
// counted in characters, at most two edits away); empty when none is close.
std::string ClosestRuleKey(std::string_view name,
                           const std::vector<std::string>& known);

// A snapshot of the rule file for the reads of one record: the file of the
// context's tables as the loader holds it now. When the file has become
// missing or unparsable since the batch began (an empty file included), the
// copy the batch's reload read (`ctx.rules`) stands in, with one log line
// when such an episode (`ctx.rule_reads`) starts and one when it ends.
// Absent keys read as "" / 0.
class RuleReader {
 public:
  explicit RuleReader(const BatchContext& ctx);
  // The value at a dotted key path; nullptr when the path leads nowhere.
  const Value* Find(std::string_view path) const;
  std::string Text(std::string_view path) const;
  std::int64_t Int(std::string_view path) const;

 private:
  std::shared_ptr<const Document> root_;
};

}  // namespace prefer

#endif  // PREFER_SERVICE_RULE_CONFIG_H_

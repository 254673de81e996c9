// What `prefer-ctl check` reports: findings of three levels, each with the
// file, the key and (where it can be told) the line it concerns, printed for
// people or as JSON. A Findings list belongs to one check run; one thread.
#ifndef PREFER_CTL_FINDINGS_H_
#define PREFER_CTL_FINDINGS_H_

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prefer::ctl {

enum class Level { kError, kWarning, kInfo };
std::string_view LevelName(Level level);

struct Finding {
  Level level = Level::kInfo;
  std::string area;  // "config", "rules" or "store"
  std::string file;  // empty when no file is concerned
  std::string key;   // dotted key path, or the store section
  int line = 0;      // 1-based; 0 when not known
  std::string message;
  std::string fix;  // a command or change that resolves it; may be empty
};

class Findings {
 public:
  void Add(Finding f) { items_.push_back(std::move(f)); }
  const std::vector<Finding>& items() const { return items_; }
  int Count(Level level) const;
  // Human form: one line per finding ("error  config.yaml:3 udpPort: ..."),
  // fixes indented below, then a count line.
  void PrintText(std::ostream& out) const;
  // {"findings":[...],"errors":N,"warnings":N}
  void PrintJson(std::ostream& out) const;

 private:
  std::vector<Finding> items_;
};

// The 1-based line of the file text where the dotted key `path` is written,
// found by looking for each segment in turn at the start of a line (YAML,
// TOML, INI, properties, JSON and XML spellings); 0 when not found.
int LineOfKey(std::string_view text, std::string_view path);

// The known name closest to `name` (letter case and punctuation ignored, at
// most two edits away); empty when none is close.
std::string ClosestName(std::string_view name,
                        const std::vector<std::string>& known);

// The findings of one area ("config", "rules") about one file: each carries
// the file's name and the line of `text` where its key is written. Refers to
// `file`, `text` and `findings`, which must outlive it.
class FileFindings {
 public:
  FileFindings(std::string_view area, const std::string& file,
               const std::string& text, Findings& findings)
      : area_(area), file_(file), text_(text), findings_(findings) {}

  void Add(Level level, const std::string& key, std::string message,
           std::string fix = "") {
    findings_.Add({level, std::string(area_), file_, key, LineOfKey(text_, key),
                   std::move(message), std::move(fix)});
  }

 private:
  std::string_view area_;
  const std::string& file_;
  const std::string& text_;
  Findings& findings_;
};

}  // namespace prefer::ctl

#endif  // PREFER_CTL_FINDINGS_H_

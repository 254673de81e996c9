/*
 * Renders a list of findings as text or JSON and finds where a dotted key is written in a file's
 * text. Both printers go through the findings in the order they were added and take their totals
 * from the same count, which leaves informational findings out of the summary. The key search is a
 * line-by-line prefix match, not a parse, so one routine serves several file formats and its
 * answer is a best guess at the place.
 */
#include "ctl/findings.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/section_binding.h"
#include "service/rule_config.h"

namespace prefer::ctl {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "ok";
  }
  return "ok";
}

int Findings::Count(Level level) const {
  return static_cast<int>(
      std::count_if(items_.begin(), items_.end(),
                    [level](const Finding& f) { return f.level == level; }));
}

void Findings::PrintText(std::ostream& out) const {
  for (const Finding& f : items_) {
    std::string where = f.file;
    if (!where.empty() && f.line > 0) where += ":" + std::to_string(f.line);
    std::string name(LevelName(f.level));
    // Pads to a fixed column: "error" gets three spaces and "warning" one, so the areas line up.
    name.resize(8, ' ');
    out << name << "[" << f.area << "] ";
    if (!where.empty()) out << where << " ";
    if (!f.key.empty()) out << f.key << ": ";
    out << f.message << "\n";
    if (!f.fix.empty()) out << "          fix: " << f.fix << "\n";
  }
  out << Count(Level::kError) << " error(s), " << Count(Level::kWarning)
      << " warning(s)\n";
}

void Findings::PrintJson(std::ostream& out) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Finding& f : items_) {
    nlohmann::ordered_json j;
    j["level"] = LevelName(f.level);
    j["area"] = f.area;
    j["file"] = f.file;
    j["key"] = f.key;
    j["line"] = f.line;
    j["message"] = f.message;
    if (!f.fix.empty()) j["fix"] = f.fix;
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json doc;
  doc["findings"] = std::move(list);
  doc["errors"] = Count(Level::kError);
  doc["warnings"] = Count(Level::kWarning);
  // The replace handler substitutes invalid UTF-8, for instance in text quoted from a file, where
  // the default handler would throw.
  out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
      << "\n";
}

namespace {

std::string_view TrimLeft(std::string_view s) {
  std::size_t i = s.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// Whether `line` (trimmed) writes the key `seg`, in any of the formats.
bool WritesKey(std::string_view line, std::string_view seg,
               std::string_view dotted_prefix) {
  if (line.empty()) return false;
  auto starts = [&](std::string_view head) {
    return line.substr(0, head.size()) == head;
  };
  // INI / TOML section headers: [seg] or [a.b.seg].
  if (line[0] == '[') {
    std::string full =
        "[" + std::string(dotted_prefix) + std::string(seg) + "]";
    std::string plain = "[" + std::string(seg) + "]";
    return starts(full) || starts(plain);
  }
  if (line[0] == '<')
    return starts("<" + std::string(seg) + ">") ||
           starts("<" + std::string(seg) + " ");
  if (line[0] == '"' || line[0] == '\'') {
    // Room for the key and both quotes; without it the closing-quote index, seg.size() + 1, could
    // run past the line.
    if (line.size() < seg.size() + 2) return false;
    return line.substr(1, seg.size()) == seg && line[seg.size() + 1] == line[0];
  }
  if (line[0] == '-') line = TrimLeft(line.substr(1));
  if (!starts(seg)) {
    // properties: a.b.seg = ...
    std::string full = std::string(dotted_prefix) + std::string(seg);
    if (!starts(full)) return false;
    // Only the length of seg is read after this block, because the string it now views ends here.
    seg = full;
  }
  if (line.size() == seg.size()) return false;
  const char next = line[seg.size()];
  // A separator must follow, so "port" does not match "portRange: 1".
  return next == ':' || next == '=' || next == ' ' || next == '\t';
}

}  // namespace

int LineOfKey(std::string_view text, std::string_view path) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::size_t at = 0;
  int found = 0;
  std::string prefix;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t dot = path.find('.', from);
    if (dot == std::string_view::npos) dot = path.size();
    std::string_view seg = path.substr(from, dot - from);
    bool hit = false;
    for (std::size_t i = at; i < lines.size(); ++i) {
      if (WritesKey(TrimLeft(lines[i]), seg, prefix)) {
        at = i;
        found = static_cast<int>(i) + 1;
        hit = true;
        break;
      }
    }
    // A missing segment yields the line of the last one matched, so a finding about an absent key
    // points at its parent; 0 remains only when the first segment is missing.
    if (!hit) return found;
    prefix += std::string(seg) + ".";
    from = dot + 1;
  }
  return found;
}

std::string ClosestName(std::string_view name,
                        const std::vector<std::string>& known) {
  // Counted in characters, so that one Chinese character is one edit.
  return ClosestRuleKey(name, known);
}

}  // namespace prefer::ctl

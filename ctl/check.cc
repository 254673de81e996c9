#include "ctl/check.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/config.h"
#include "platform/config_search.h"

namespace prefer::ctl {
namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The folder a node would be started in to read `given`: the file's folder,
// or the folder above its "config" or "manifest/config" folder.
std::filesystem::path StartFolderOf(const std::filesystem::path& given) {
  std::filesystem::path dir = std::filesystem::absolute(given).parent_path();
  if (dir.filename() == "config") {
    dir = dir.parent_path();
    if (dir.filename() == "manifest") dir = dir.parent_path();
  }
  return dir;
}

// A warning when a node started beside the given file would read another
// one: the search takes the first name and place that holds a file.
void SameChoiceAsTheNode(const std::string& name, const std::string& given,
                         const char* area, Findings& findings) {
  const std::filesystem::path start = StartFolderOf(given);
  try {
    const std::filesystem::path found = FindConfigFile(name, {start}).path;
    std::error_code ec;
    if (!std::filesystem::equivalent(found, given, ec) && !ec) {
      findings.Add({Level::kWarning, area, given, "", 0,
                    "a node started in " + start.string() + " reads " +
                        found.string() + ", not this file (its search takes " +
                        "the first name and place that holds a file)",
                    "check " + found.string() + " instead, or remove it"});
    }
  } catch (const std::exception&) {
    // Nothing the search would find there: the node is pointed elsewhere.
  }
}

// The file the node would read for `name` (or the one given), parsed. Adds an
// error finding and gives nullptr when it cannot be found or parsed.
std::shared_ptr<const Document> LoadFile(const std::string& name,
                                         const std::string& given,
                                         const char* area, std::string& path,
                                         std::string& text,
                                         Findings& findings) {
  try {
    path = given.empty()
               ? FindConfigFile(name, DefaultSearchDirs()).path.string()
               : given;
    text = ReadText(path);
    std::shared_ptr<const Document> root = ConfigFile::Named(name).Root();
    findings.Add({Level::kInfo, area, path, "", 0, "read", ""});
    if (!given.empty()) SameChoiceAsTheNode(name, given, area, findings);
    return root;
  } catch (const std::exception& e) {
    findings.Add({Level::kError, area, path, "", 0, e.what(), ""});
    return nullptr;
  }
}

}  // namespace

int RunCheck(const CheckOptions& options, std::ostream& out) {
  PinFiles(options.common);
  Findings findings;
  std::string config_path, config_text, rules_path, rules_text;
  std::shared_ptr<const Document> config =
      LoadFile("config", options.common.config, "config", config_path,
               config_text, findings);
  if (config) CheckConfigRoot(*config, config_path, config_text, findings);
  std::shared_ptr<const Document> rules =
      LoadFile(kRuleFileName, options.common.rules, "rules", rules_path,
               rules_text, findings);
  if (rules) {
    const int errors_before = findings.Count(Level::kError);
    CheckRuleFileRoot(*rules, rules_path, rules_text, findings);
    // What the conversion accepts, a batch's own load may still refuse (an
    // empty file): run that load too, once the conversion found nothing.
    if (findings.Count(Level::kError) == errors_before) {
      CheckRuleLoad(rules_path, findings);
    }
  }
  if (config && !options.offline) {
    CheckStores(*config, options.timeout_ms, findings);
  }
  if (options.common.json) {
    findings.PrintJson(out);
  } else {
    findings.PrintText(out);
  }
  return findings.Count(Level::kError) > 0 ? 1 : 0;
}

}  // namespace prefer::ctl

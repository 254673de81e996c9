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

/*
 * Turns an argument list into one command run and its exit status. Version requests and a missing
 * or unknown command name are answered from the raw arguments; after that a CLI11 parser is built,
 * with each Add function binding its options to a struct owned by RunCtl. Parse fills those
 * structs or ends the run with help or a usage error, and the dispatch then calls the function of
 * the command that was matched. Without --json a command writes straight to the caller's streams;
 * with it, both streams are buffered and folded into a single JSON document.
 */
#include "ctl/ctl_app.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>

#include "ctl/check.h"
#include "ctl/diff.h"
#include "ctl/explain.h"
#include "ctl/journal_cmd.h"
#include "ctl/notify.h"
#include "common/object_id.h"
#include "common/version.h"

namespace prefer::ctl {
namespace {

// A subcommand of `app` with the options every command takes (--rules only
// where `rules`).
CLI::App* AddCommand(CLI::App& app, std::string name, std::string help,
                     CommonOptions& o, bool rules) {
  CLI::App* c = app.add_subcommand(std::move(name), std::move(help));
  c->add_option("--config", o.config,
                "main configuration file (default: the node's search for "
                "\"config\")");
  if (rules) {
    c->add_option("--rules", o.rules,
                  "rule file (default: the node's search for rule.yaml)");
  }
  c->add_flag("--json", o.json, "print JSON instead of text");
  return c;
}

// A command that works on a range, given as the upstream node announces it.
template <class Options>
CLI::App* AddRangeCommand(CLI::App& app, std::string name, std::string help,
                          Options& o) {
  CLI::App* c = AddCommand(app, std::move(name), std::move(help), o.common,
                           /*rules=*/false);
  // Positional arguments are filled in the order they are added, so GTID has to be registered
  // before LTEID.
  c->add_option("GTID", o.gtid, "first record of the range")->required();
  c->add_option("LTEID", o.lteid, "last record of the range")->required();
  return c;
}

CLI::App* AddCheck(CLI::App& app, CheckOptions& check) {
  CLI::App* c = AddCommand(
      app, "check",
      "validate the configuration, the rule file and the stores before a "
      "deploy; exit 1 on any error",
      check.common, true);
  c->add_flag("--offline", check.offline,
              "check the files only; contact no store");
  // The range is inclusive and is tested while parsing: 99 or 60001 ends as a usage error with
  // status 2, before the check runs.
  c->add_option("--timeout-ms", check.timeout_ms,
                "bound of each store's reachability check")
      ->check(CLI::Range(100, 60000));
  return c;
}

CLI::App* AddExplain(CLI::App& app, ExplainOptions& explain) {
  CLI::App* e = AddCommand(
      app, "explain",
      "show how one record is scored and how its duplicate group would be "
      "resolved, without writing",
      explain.common, true);
  e->add_option("ID", explain.id, "record identifier (24 hexadecimal digits)")
      ->required();
  return e;
}

CLI::App* AddDiff(CLI::App& app, DiffOptions& diff) {
  CLI::App* d = AddRangeCommand(
      app, "diff",
      "dry run of a range under the rule file in use and a candidate, "
      "without writing",
      diff);
  // Here --rules names the candidate, while the file in use moves to --base and lands in
  // common.rules. This depends on AddRangeCommand passing rules=false: CLI11 throws when the same
  // option name is added twice to one command.
  d->add_option("--rules", diff.candidate, "the candidate rule file")
      ->required()
      ->check(CLI::ExistingFile);
  d->add_option("--base", diff.common.rules,
                "the rule file in use (default: the node's search)");
  d->add_option("--out", diff.out,
                "write every record's line to this file: CSV, or JSON when "
                "it ends in .json");
  // The leading "!" makes this a negated flag: giving --no-progress stores false, and leaving it
  // out keeps the value the struct started with.
  d->add_flag("!--no-progress", diff.progress, "no progress bar");
  d->add_flag("--exit-code", diff.exit_code,
              "exit 1 when any preferred record or score would change, 0 "
              "when none would (as git diff --exit-code)");
  return d;
}

CLI::App* AddNotify(CLI::App& app, NotifyOptions& notify) {
  CLI::App* n = AddRangeCommand(
      app, "notify",
      "announce a range to a node as the upstream node does and wait for the "
      "acknowledgement",
      notify);
  // capture_default_str records the value the field holds at this moment for the help text, so a
  // default has to be in the struct before this call.
  n->add_option("--stype", notify.stype, "kind of the batch")
      ->capture_default_str();
  n->add_option("--to", notify.to,
                "HOST:PORT of the node (default: the configuration's "
                "\"udpPort\"; an empty host is 127.0.0.1)");
  n->add_option("--wait-ms", notify.wait_ms,
                "how long to wait for the acknowledgement")
      ->capture_default_str()
      ->check(CLI::Range(1, 600000));
  return n;
}

// `journal` and its `drop`, in that order.
std::pair<CLI::App*, CLI::App*> AddJournal(CLI::App& app,
                                           JournalOptions& journal) {
  CLI::App* j =
      AddCommand(app, "journal",
                 "list the node's journal: ranges accepted and not finished, "
                 "notifications not yet acknowledged",
                 journal.common, false);
  j->add_option("--state-dir", journal.state_dir,
                "the node's state folder (default: \"stateDir\", else beside "
                "the log file)");
  j->add_flag("--all", journal.all, "list finished entries too");
  CLI::App* jd = j->add_subcommand(
      "drop",
      "take a range or a notification out of the journal on purpose: it is "
      "then never processed or sent again");
  jd->fallthrough();  // --state-dir, --config and --json of "journal"
  jd->add_option("--range", journal.range,
                 "the range's key, gtid-lteid-bidding");
  // Zero and negative ids are refused during parsing, which gives status 2.
  jd->add_option("--notification", journal.notification,
                 "the notification's id")
      ->check(CLI::PositiveNumber);
  return {j, jd};
}

// Parses `args` into the options `app` was given. nullopt when a command is
// to run; else the exit status, after the help or the usage error is shown.
std::optional<int> Parse(CLI::App& app, const std::vector<std::string>& args,
                         std::ostream& out, std::string& usage_error) {
  // CLI11 takes a vector of arguments last one first and consumes it from the back. For "diff A B"
  // it must receive B, A, diff; in plain order the command name would be read last.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // help() passes on to the subcommand that was matched, so "diff --help" shows the options of
    // diff and not the top level.
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& ex) {
    // Help of a subcommand arrives as CallForHelp too; anything else is a
    // usage error.
    if (ex.get_exit_code() == 0) {
      // The innermost command named ("journal drop --help").
      const CLI::App* shown = &app;
      // Called without arguments, get_subcommands() lists what this parse matched, not what is
      // defined. For "journal drop" the walk goes from the app to journal to drop and stops there.
      while (!shown->get_subcommands().empty()) {
        shown = shown->get_subcommands().front();
      }
      out << shown->help();
      return 0;
    }
    // The text is handed back instead of printed, because the caller decides between plain text
    // and JSON.
    usage_error = ex.what();
    return 2;
  }
  return std::nullopt;
}

// Must agree with the names the Add functions register: RunCtl refuses a first word that is not in
// this list before CLI11 sees it. "drop" is absent because it is only valid after "journal".
constexpr const char* kCommands[] = {"check", "explain", "diff", "notify",
                                     "journal"};

std::string CommandList() {
  std::string list;
  for (const char* c : kCommands) {
    list += std::string(list.empty() ? "" : ", ") + c;
  }
  return list;
}

bool Has(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// The text a failed command wrote for people, without its trailing newline.
std::string Trimmed(std::string text) {
  // Removes the whole run of newlines and spaces at the end, so text made only of these becomes
  // empty, which AsOneDocument relies on to leave out blank fields.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// Prints a usage error: as text on `err`, or as the one JSON document on
// `out` under --json.
int UsageError(const std::string& message, bool json, std::ostream& out,
               std::ostream& err) {
  if (json) {
    nlohmann::ordered_json j;
    j["error"] = message;
    j["usage"] = "prefer-ctl --help (or prefer-ctl COMMAND --help)";
    j["exit"] = 2;
    out << j.dump(2) << "\n";
    return 2;
  }
  err << "prefer-ctl: " << message << "\n"
      << "run prefer-ctl --help (or prefer-ctl COMMAND --help) for usage\n";
  return 2;
}

// Under --json, exactly one JSON document reaches `out`: the command's own,
// with the error text added as a field when it failed, or one made of what
// it wrote when it printed no document.
int AsOneDocument(const std::string& command, int status,
                  const std::string& printed, const std::string& errors,
                  std::ostream& out, std::ostream& err) {
  // With exceptions off, text that is not JSON, including no text at all, yields a discarded value
  // instead of a throw.
  nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(printed, nullptr, false);
  const std::string error = Trimmed(errors);
  // Only an object can take the extra fields below. An array is wrapped under "result", plain text
  // goes under "message", and empty output leaves just "command" and "ok".
  if (doc.is_discarded() || !doc.is_object()) {
    nlohmann::ordered_json made;
    made["command"] = command;
    made["ok"] = status == 0;
    if (!doc.is_discarded()) {
      made["result"] = std::move(doc);
    } else if (!Trimmed(printed).empty()) {
      made["message"] = Trimmed(printed);
    }
    doc = std::move(made);
  }
  // For example, diff failing with status 1 after writing only an error gives command "diff", ok
  // false, the error text and exit 1. When diff prints its summary and returns 1 for --exit-code,
  // that summary just gains "exit": 1.
  if (status != 0) {
    if (!error.empty()) doc["error"] = error;
    doc["exit"] = status;
  }
  // Captured text may hold bytes that are not valid UTF-8. The replace handler substitutes them,
  // where the default one would throw and leave no document.
  out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
      << "\n";
  // People watching the terminal still see why it failed.
  if (!error.empty()) err << error << "\n";
  return status;
}

}  // namespace

// Returns an empty string when the bounds are usable, else the message to show. RunDiff calls it
// before it pins files or opens a store.
std::string RangeBoundsProblem(const std::string& gtid,
                               const std::string& lteid) {
  auto id = [](const std::string& s) {
    return s.size() == 24 && ParseObjectId(s).has_value();
  };
  if (!id(gtid) || !id(lteid)) {
    return "GTID and LTEID must be 24 hexadecimal digits";
  }
  // Identifiers order as their hexadecimal digits do, in either case.
  std::string a = gtid, b = lteid;
  // In ASCII every capital sorts before every small letter, so "B..." would compare below "a..."
  // although its value is higher. Lowering both copies removes that, and the message still quotes
  // the bounds as typed.
  for (std::string* s : {&a, &b}) {
    for (char& ch : *s) ch = static_cast<char>(std::tolower(ch));
  }
  // Both strings have 24 characters, so text order equals numeric order. Equal bounds pass.
  if (a > b) {
    return "GTID " + gtid + " comes after LTEID " + lteid +
           ": the range is empty; give the first record, then the last "
           "(swap them)";
  }
  return "";
}

int RunCtl(const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err) {
  // Looked up in the raw arguments because usage errors must already know the output form, before
  // any option struct is filled.
  const bool json = Has(args, "--json");
  // Before anything is parsed or read: a version must answer anywhere.
  if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
    if (json) {
      out << nlohmann::ordered_json{{"version", ProjectVersion()}}.dump(2)
          << "\n";
    } else {
      out << "prefer-ctl " << ProjectVersion() << "\n";
    }
    return 0;
  }
  // The first word without a leading dash is taken as the command. An empty argument counts as one
  // too, and is then reported as unknown.
  const auto first = std::find_if(args.begin(), args.end(), [](const auto& a) {
    return a.empty() || a[0] != '-';
  });
  if (first == args.end() && !Has(args, "--help") && !Has(args, "-h")) {
    return UsageError("a subcommand is required: one of " + CommandList(),
                      json, out, err);
  }
  if (first != args.end() &&
      std::find(std::begin(kCommands), std::end(kCommands), *first) ==
          std::end(kCommands)) {
    return UsageError("unknown subcommand \"" + *first +
                          "\": the subcommands are " + CommandList(),
                      json, out, err);
  }
  CLI::App app{
      "prefer-ctl: check, explain, diff, notify and journal for prefer-node. "
      "Reads the node's configuration and rule files by the node's own "
      "search.",
      "prefer-ctl"};
  app.require_subcommand(1);
  // The parser keeps references to these structs and writes into them while parsing, so they must
  // live in this scope until the command has run.
  CheckOptions check;
  CLI::App* c = AddCheck(app, check);
  ExplainOptions explain;
  CLI::App* e = AddExplain(app, explain);
  DiffOptions diff;
  CLI::App* d = AddDiff(app, diff);
  NotifyOptions notify;
  CLI::App* n = AddNotify(app, notify);
  JournalOptions journal;
  // Plain variables, not a structured binding: the lambda below takes them.
  const auto journal_commands = AddJournal(app, journal);
  CLI::App* const j = journal_commands.first;
  CLI::App* const jd = journal_commands.second;

  std::string usage_error;
  if (std::optional<int> done = Parse(app, args, out, usage_error)) {
    if (*done != 0) return UsageError(usage_error, json, out, err);
    return *done;
  }
  auto run = [&](std::ostream& o, std::ostream& r) {
    if (c->parsed()) return RunCheck(check, o);
    if (e->parsed()) return RunExplain(explain, o, r);
    if (d->parsed()) return RunDiff(diff, o, r);
    if (n->parsed()) return RunNotify(notify, o, r);
    // Matching "journal drop" marks both commands as parsed, so drop has to be tested before
    // journal; the other way round it would only list.
    if (jd->parsed()) return RunJournalDrop(journal, o, r);
    if (j->parsed()) return RunJournalList(journal, o, r);
    return 2;
  };
  if (!json) return run(out, err);
  std::ostringstream printed, errors;
  const int status = run(printed, errors);
  // A command was matched to get this far, so first points at its name and can be dereferenced. It
  // would read just "journal" for a drop, hence the separate case.
  return AsOneDocument(jd->parsed() ? "journal drop" : *first, status,
                       printed.str(), errors.str(), out, err);
}

}  // namespace prefer::ctl

// INI through inih. inih hands over lines through our reader, which is where
// section headers are noted: that way a section without keys still exists
// and long section names are not cut to inih's fixed buffer.
#include <ini.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/formats/formats.h"
#include "platform/formats/text.h"

namespace prefer {
namespace {

struct IniState {
  std::string_view text;
  std::size_t pos = 0;
  bool at_line_start = true;
  std::vector<std::string> section;  // empty: the top level
  Document doc;
};

// fgets-like: copies at most num-1 bytes up to and including the next newline.
char* ReadLine(char* str, int num, void* stream) {
  auto* st = static_cast<IniState*>(stream);
  if (st->pos >= st->text.size() || num <= 1) return nullptr;
  std::size_t end = st->text.find('\n', st->pos);
  end = end == std::string_view::npos ? st->text.size() : end + 1;
  std::size_t n = std::min(end - st->pos, static_cast<std::size_t>(num - 1));
  std::string_view chunk = st->text.substr(st->pos, n);
  if (st->at_line_start) {
    // Whole line as inih will see it: note a "[name]" header.
    std::string_view line = Trim(st->text.substr(st->pos, end - st->pos));
    std::size_t close = line.find(']');
    if (!line.empty() && line.front() == '[' &&
        close != std::string_view::npos) {
      std::string_view name = Trim(line.substr(1, close - 1));
      st->section = name.empty() ? std::vector<std::string>{} : SplitDots(name);
      if (!st->section.empty()) {
        // Make the section exist even when no key follows.
        Document* at = &st->doc;
        for (const std::string& seg : st->section) {
          Value* v = at->Find(seg);
          if (v == nullptr || !v->is_document()) {
            at->Set(seg, Value(Document()));
            v = at->Find(seg);
          }
          at = &v->document();
        }
      }
    }
  }
  std::memcpy(str, chunk.data(), chunk.size());
  str[chunk.size()] = '\0';
  st->pos += n;
  st->at_line_start = !chunk.empty() && chunk.back() == '\n';
  return str;
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
      v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

int OnPair(void* user, const char* /*section*/, const char* name,
           const char* value) {
  auto* st = static_cast<IniState*>(user);
  std::vector<std::string> path = st->section;
  path.emplace_back(name);
  SetNested(st->doc, path, Value(Unquote(value ? value : "")));
  return 1;
}

void ConfigureInih() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lines of any length; an indented line is an ordinary line, not the
    // continuation of the previous value.
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = 1 << 24;
    ini_allow_multiline = false;
  });
}

}  // namespace

Document ParseIniConfig(std::string_view text) {
  ConfigureInih();
  IniState st;
  st.text = text;
  int rc = ini_parse_stream(ReadLine, &st, OnPair, &st);
  if (rc > 0) {
    throw FormatError("line " + std::to_string(rc) +
                      ": expected [section], name = value or name: value");
  }
  if (rc < 0) throw FormatError("out of memory");
  return std::move(st.doc);
}

}  // namespace prefer

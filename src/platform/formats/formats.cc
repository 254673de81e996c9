/*
 * Binds each configuration format to its reader through one constant table, which the lookups by
 * extension, name and format scan. With a known format ParseConfigText goes straight to
 * ParseFormat; without one, ParseDetected tries candidates through ParseFormat until one does not
 * throw. SetNested stands apart: it stores a value under a key path for readers that nest keys.
 * Nothing here keeps state between calls.
 */
#include "platform/formats/formats.h"

#include <utility>

#include "platform/formats/text.h"

namespace prefer {

namespace {

// Every format with its name (also its file extension) and its reader.
struct FormatEntry {
  ConfigFormat format;
  std::string_view name;
  Document (*parse)(std::string_view text);
};

constexpr FormatEntry kFormats[] = {
    {ConfigFormat::kToml, "toml", ParseTomlConfig},
    {ConfigFormat::kYaml, "yaml", ParseYamlConfig},
    {ConfigFormat::kJson, "json", ParseJsonConfig},
    {ConfigFormat::kIni, "ini", ParseIniConfig},
    {ConfigFormat::kXml, "xml", ParseXmlConfig},
    {ConfigFormat::kProperties, "properties", ParsePropertiesConfig},
};

const FormatEntry* EntryOf(ConfigFormat format) {
  for (const FormatEntry& e : kFormats) {
    if (e.format == format) return &e;
  }
  return nullptr;
}

}  // namespace

std::optional<ConfigFormat> FormatOfExtension(std::string_view extension) {
  // The table holds one name per format, so the second YAML extension is matched here; the
  // comparison is case-sensitive.
  if (extension == "yml") return ConfigFormat::kYaml;
  for (const FormatEntry& e : kFormats) {
    if (e.name == extension) return e.format;
  }
  return std::nullopt;
}

std::string_view FormatName(ConfigFormat format) {
  const FormatEntry* e = EntryOf(format);
  return e != nullptr ? e->name : "";
}

Document ParseFormat(ConfigFormat format, std::string_view text) {
  const FormatEntry* e = EntryOf(format);
  if (e == nullptr) throw FormatError("unknown format");
  return e->parse(text);
}

namespace {

// True when some line of `text`, white space removed, is "[name]" form.
bool HasSectionLine(std::string_view text) {
  std::size_t pos = 0;
  // With <=, the empty piece after a final newline is also visited: "a\n" gives lines at 0 and 2,
  // then pos becomes 3 and the loop ends.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    std::size_t b = 0;
    while (b < line.size() && IsSpace(line[b])) ++b;
    if (b < line.size() && line[b] == '[' &&
        line.find(']', b) != std::string_view::npos) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

Document ParseDetected(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && IsSpace(text[first])) ++first;
  // Blank text is an empty document, and the return keeps text[first] below in range.
  if (first == text.size()) return Document();

  std::vector<ConfigFormat> order;
  if (text[first] == '<') {
    order = {ConfigFormat::kXml};
  } else if (text[first] == '{') {
    order = {ConfigFormat::kJson, ConfigFormat::kYaml};
  } else {
    order = {ConfigFormat::kToml, ConfigFormat::kYaml};
    // Without a section line, "a.b=x" skips INI, which would keep "a.b" as one literal key.
    if (HasSectionLine(text)) order.push_back(ConfigFormat::kIni);
    order.push_back(ConfigFormat::kProperties);
  }

  std::string messages;
  for (ConfigFormat format : order) {
    try {
      // Only FormatError moves on to the next format; any other exception leaves at once.
      return ParseFormat(format, text);
    } catch (const FormatError& e) {
      if (!messages.empty()) messages += "; ";
      messages += std::string(FormatName(format)) + ": " + e.what();
    }
  }
  throw FormatError("the format could not be recognised (" + messages + ")");
}

Result<Document> ParseConfigText(std::optional<ConfigFormat> format,
                                 std::string_view text) {
  try {
    return format ? ParseFormat(*format, text) : ParseDetected(text);
  } catch (const FormatError& e) {
    return Status::Invalid(e.what());
  }
}

void SetNested(Document& doc, const std::vector<std::string>& segments,
               Value value) {
  if (segments.empty()) return;
  Document* at = &doc;
  // Stops before the last segment: for a, b, c it descends through a and b, and c is set after the
  // loop.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    Value* next = at->Find(segments[i]);
    if (next == nullptr || !next->is_document()) {
      at->Set(segments[i], Value(Document()));
      // Looked up again because next is null or points at the value just replaced.
      next = at->Find(segments[i]);
    }
    at = &next->document();
  }
  at->Set(segments.back(), std::move(value));
}

}  // namespace prefer

// TOML through toml++.
#include <toml++/toml.h>

#include <sstream>
#include <string>

#include "platform/formats/formats.h"

namespace prefer {
namespace {

// Renders a date or time through toml++'s stream operator, so the text has TOML's own form, such
// as 1979-05-27.
template <typename T>
std::string TomlText(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Declared ahead because tables and nodes convert each other recursively.
Value Convert(const toml::node& node);

Document ConvertTable(const toml::table& table) {
  Document doc;
  for (const auto& [key, node] : table) {
    // A table's keys are unique.
    doc.AppendNew(std::string(key.str()), Convert(node));
  }
  return doc;
}

// Each as_*() result is dereferenced without a null check; that holds only because the case label
// has already matched the node's type, so the two must change together.
Value Convert(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return Value(ConvertTable(*node.as_table()));
    case toml::node_type::array: {
      List list;
      for (const toml::node& item : *node.as_array())
        list.push_back(Convert(item));
      return Value(std::move(list));
    }
    case toml::node_type::string:
      return Value(node.as_string()->get());
    case toml::node_type::integer:
      return Value(static_cast<std::int64_t>(node.as_integer()->get()));
    case toml::node_type::floating_point:
      return Value(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return Value(node.as_boolean()->get());
    // Dates and times become strings: a reader gets the text 07:32:00, not a time value.
    case toml::node_type::date:
      return Value(TomlText(node.as_date()->get()));
    case toml::node_type::time:
      return Value(TomlText(node.as_time()->get()));
    case toml::node_type::date_time:
      return Value(TomlText(node.as_date_time()->get()));
    // A node without a type falls out of the switch and becomes a default Value.
    case toml::node_type::none:
      break;
  }
  return Value();
}

}  // namespace

Document ParseTomlConfig(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return ConvertTable(table);
  } catch (const toml::parse_error& e) {
    // toml++ counts lines and columns from 1, so the position is printed without adjustment.
    const auto& begin = e.source().begin;
    throw FormatError("line " + std::to_string(begin.line) + ", column " +
                      std::to_string(begin.column) + ": " +
                      std::string(e.description()));
  }
}

}  // namespace prefer

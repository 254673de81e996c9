// XML through pugixml: the root element's children are the configuration.
#include <pugixml.hpp>
#include <string>

#include "platform/formats/formats.h"
#include "platform/formats/text.h"

namespace prefer {
namespace {

// Adds `value` under `name`; a name met again turns into a list.
void Add(Document& doc, const std::string& name, Value value) {
  Value* existing = doc.Find(name);
  if (existing == nullptr) {
    doc.Set(name, std::move(value));
  } else if (existing->is_list()) {
    existing->list().push_back(std::move(value));
  } else {
    List list;
    list.push_back(std::move(*existing));
    list.push_back(std::move(value));
    *existing = Value(std::move(list));
  }
}

Document Members(const pugi::xml_node& element);

// An element without attributes or child elements is its text; any other
// is a mapping of its members.
Value Convert(const pugi::xml_node& element) {
  bool has_children = false;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element) {
      has_children = true;
      break;
    }
  }
  if (!has_children && element.attributes().empty()) {
    std::string text;
    for (const pugi::xml_node& child : element.children()) {
      if (child.type() == pugi::node_pcdata ||
          child.type() == pugi::node_cdata) {
        text += child.value();
      }
    }
    return Value(std::string(Trim(text, kXmlSpaceChars)));
  }
  return Value(Members(element));
}

// The attributes and child elements of `element`, in document order.
Document Members(const pugi::xml_node& element) {
  Document doc;
  for (const pugi::xml_attribute& attr : element.attributes()) {
    doc.Set(attr.name(), Value(std::string(attr.value())));
  }
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element)
      Add(doc, child.name(), Convert(child));
  }
  return doc;
}

}  // namespace

Document ParseXmlConfig(std::string_view text) {
  pugi::xml_document xml;
  pugi::xml_parse_result result = xml.load_buffer(
      text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    std::size_t offset =
        result.offset < 0 ? 0 : static_cast<std::size_t>(result.offset);
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw FormatError("line " + std::to_string(line) + ", column " +
                      std::to_string(column) + ": " + result.description());
  }
  return Members(xml.document_element());
}

}  // namespace prefer

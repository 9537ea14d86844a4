// XmlTree: a small element tree of an XML answer, read with expat under caps, since the
// answer comes from the network: at most kMaxDepth levels, kMaxBytes of input and
// kMaxElements elements; a document type declaration (and so any entity) is refused.
// Element names are taken as written (no namespace processing); text is the element's
// own character data. A refused or malformed document raises S3Error (Kind::Protocol).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavrell {

struct XmlElement {
  std::string name;
  std::string text;
  std::vector<XmlElement> children;

  // The first child of that name, or nullptr.
  const XmlElement* child(std::string_view childName) const;
  // The text of the first child of that name, or "" when there is none.
  std::string childText(std::string_view childName) const;
};

class XmlTree {
 public:
  static constexpr size_t kMaxDepth = 16;
  static constexpr size_t kMaxBytes = 16 << 20;
  static constexpr size_t kMaxElements = 200000;

  // The document's root element.
  static XmlElement parse(std::string_view document);
};

}  // namespace kavrell

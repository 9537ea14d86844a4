#include "stacks/s3/XmlTree.h"

#include <expat.h>

#include <memory>

#include "stacks/s3/S3Error.h"

namespace kavrell {

const XmlElement* XmlElement::child(std::string_view childName) const {
  for (const auto& element : children)
    if (element.name == childName) return &element;
  return nullptr;
}

std::string XmlElement::childText(std::string_view childName) const {
  const XmlElement* element = child(childName);
  return element ? element->text : std::string();
}

namespace {

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// Builds the tree while expat reads; the first refusal stops the parser.
class TreeBuilder {
 public:
  explicit TreeBuilder(XML_Parser parser) : parser_(parser) {}

  XmlElement root;
  std::string refusal;

  static void onStart(void* data, const XML_Char* name, const XML_Char**) {
    static_cast<TreeBuilder*>(data)->start(name);
  }
  static void onEnd(void* data, const XML_Char*) { static_cast<TreeBuilder*>(data)->open_.pop_back(); }
  static void onText(void* data, const XML_Char* text, int length) {
    auto* builder = static_cast<TreeBuilder*>(data);
    if (!builder->open_.empty()) builder->open_.back()->text.append(text, static_cast<size_t>(length));
  }
  static void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<TreeBuilder*>(data)->refuse("document type declarations are refused");
  }
  static void onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    static_cast<TreeBuilder*>(data)->refuse("entity declarations are refused");
  }

 private:
  void start(const XML_Char* name) {
    if (open_.size() >= XmlTree::kMaxDepth) return refuse("XML nested too deeply");
    if (++elements_ > XmlTree::kMaxElements) return refuse("XML holds too many elements");
    XmlElement* element;
    if (open_.empty()) {
      element = &root;
    } else {
      open_.back()->children.emplace_back();
      element = &open_.back()->children.back();
    }
    element->name = name;
    open_.push_back(element);
  }

  void refuse(const char* why) {
    if (refusal.empty()) refusal = why;
    XML_StopParser(parser_, XML_FALSE);
  }

  XML_Parser parser_;
  // Pointers into the tree stay valid: an element's children grow only while it is the
  // innermost open element, and then no deeper pointer is held.
  std::vector<XmlElement*> open_;
  size_t elements_ = 0;
};

}  // namespace

XmlElement XmlTree::parse(std::string_view document) {
  if (document.size() > kMaxBytes) throw S3Error(S3Error::Kind::Protocol, "XML answer too large");
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) throw S3Error(S3Error::Kind::Protocol, "XML parser unavailable");
  TreeBuilder builder(parser.get());
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), &TreeBuilder::onStart, &TreeBuilder::onEnd);
  XML_SetCharacterDataHandler(parser.get(), &TreeBuilder::onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), &TreeBuilder::onDoctype);
  XML_SetEntityDeclHandler(parser.get(), &TreeBuilder::onEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status status = XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  if (!builder.refusal.empty()) throw S3Error(S3Error::Kind::Protocol, "refused XML answer: " + builder.refusal);
  if (status != XML_STATUS_OK)
    throw S3Error(S3Error::Kind::Protocol,
                  std::string("malformed XML answer: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
  if (builder.root.name.empty()) throw S3Error(S3Error::Kind::Protocol, "empty XML answer");
  return std::move(builder.root);
}

}  // namespace kavrell

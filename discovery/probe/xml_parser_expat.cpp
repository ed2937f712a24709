// The XML reader on expat, with namespaces on and every kind of entity declaration refused.
#include <expat.h>

#include <climits>

#include "discovery/probe/xml_parser.h"

namespace veltrane {

void XMLParserDelegate::didStartMappingPrefix(const std::string&, const std::string&) {}
void XMLParserDelegate::didStartElement(const std::string&, const std::string&,
                                        const std::string&) {}
void XMLParserDelegate::foundCharacters(std::string_view) {}
void XMLParserDelegate::didEndElement(const std::string&, const std::string&,
                                      const std::string&) {}

namespace {

// Expat joins namespace URI, local name and prefix with this byte. XML text
// cannot contain U+0001, not even as a character reference, so it never
// occurs inside a URI.
constexpr XML_Char kSeparator = '\x01';

/// Owns one expat parser.
class ExpatHandle {
 public:
  ExpatHandle() : parser_(XML_ParserCreateNS(nullptr, kSeparator)) {}
  ~ExpatHandle() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  ExpatHandle(const ExpatHandle&) = delete;
  ExpatHandle& operator=(const ExpatHandle&) = delete;
  XML_Parser get() const { return parser_; }

 private:
  XML_Parser parser_;
};

struct Name {
  std::string namespaceURI;
  std::string localName;
  std::string qualifiedName;
};

// "uri SEP local SEP prefix", "uri SEP local" or "local".
Name splitName(const XML_Char* raw) {
  const std::string_view text(raw);
  Name name;
  const auto first = text.find(kSeparator);
  if (first == std::string_view::npos) {
    name.localName = text;
    name.qualifiedName = text;
    return name;
  }
  name.namespaceURI = text.substr(0, first);
  const auto rest = text.substr(first + 1);
  const auto second = rest.find(kSeparator);
  name.localName = rest.substr(0, second);
  if (second == std::string_view::npos) {
    name.qualifiedName = name.localName;
  } else {
    name.qualifiedName = std::string(rest.substr(second + 1)) + ":" + name.localName;
  }
  return name;
}

struct Session {
  XML_Parser parser;
  XMLParserDelegate* delegate;
  bool inCDATA = false;
};

Session& session(void* userData) { return *static_cast<Session*>(userData); }

void onStartNamespace(void* userData, const XML_Char* prefix, const XML_Char* uri) {
  session(userData).delegate->didStartMappingPrefix(prefix ? prefix : "", uri ? uri : "");
}

void onStartElement(void* userData, const XML_Char* raw, const XML_Char**) {
  const Name name = splitName(raw);
  session(userData).delegate->didStartElement(name.localName, name.namespaceURI,
                                              name.qualifiedName);
}

void onEndElement(void* userData, const XML_Char* raw) {
  const Name name = splitName(raw);
  session(userData).delegate->didEndElement(name.localName, name.namespaceURI,
                                            name.qualifiedName);
}

void onCharacters(void* userData, const XML_Char* text, int length) {
  Session& s = session(userData);
  if (s.inCDATA || length <= 0) return;
  s.delegate->foundCharacters(std::string_view(text, static_cast<std::size_t>(length)));
}

void onStartCDATA(void* userData) { session(userData).inCDATA = true; }
void onEndCDATA(void* userData) { session(userData).inCDATA = false; }

// A document type declaration is where entities come from; refusing it
// outright keeps nested-entity bombs and external fetches out entirely.
void onDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  XML_StopParser(session(userData).parser, XML_FALSE);
}

void onEntityDeclaration(void* userData, const XML_Char*, int, const XML_Char*, int,
                         const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  XML_StopParser(session(userData).parser, XML_FALSE);
}

int onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                     const XML_Char*) {
  return XML_STATUS_ERROR;
}

}  // namespace

XMLParser::XMLParser(std::string_view bytes) : bytes_(bytes) {}
XMLParser::~XMLParser() = default;

bool XMLParser::parse() {
  if (bytes_.size() > static_cast<std::size_t>(INT_MAX)) return false;
  ExpatHandle handle;
  XML_Parser parser = handle.get();
  if (parser == nullptr) return false;

  XMLParserDelegate none;
  Session s{parser, delegate_ != nullptr ? delegate_ : &none};
  XML_SetUserData(parser, &s);
  XML_SetReturnNSTriplet(parser, XML_TRUE);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetStartNamespaceDeclHandler(parser, onStartNamespace);
  XML_SetElementHandler(parser, onStartElement, onEndElement);
  XML_SetCharacterDataHandler(parser, onCharacters);
  XML_SetCdataSectionHandler(parser, onStartCDATA, onEndCDATA);
  XML_SetStartDoctypeDeclHandler(parser, onDoctype);
  XML_SetEntityDeclHandler(parser, onEntityDeclaration);
  XML_SetExternalEntityRefHandler(parser, onExternalEntity);

  return XML_Parse(parser, bytes_.data(), static_cast<int>(bytes_.size()), XML_TRUE) ==
         XML_STATUS_OK;
}

}  // namespace veltrane

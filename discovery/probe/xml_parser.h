// A streaming, namespace-aware XML reader for one document held in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace veltrane {

/// Receives the reader's events in document order. Element names are local
/// names; a default namespace declaration has the empty prefix. Every event
/// has a default that does nothing.
class XMLParserDelegate {
 public:
  virtual ~XMLParserDelegate() = default;
  virtual void didStartMappingPrefix(const std::string& prefix, const std::string& uri);
  virtual void didStartElement(const std::string& elementName, const std::string& namespaceURI,
                               const std::string& qualifiedName);
  /// Character data outside CDATA sections, in chunks of the reader's choosing.
  virtual void foundCharacters(std::string_view text);
  virtual void didEndElement(const std::string& elementName, const std::string& namespaceURI,
                             const std::string& qualifiedName);
};

/// One parse of one document. Document type declarations are refused, so no
/// entity is ever declared, expanded or fetched from outside.
class XMLParser {
 public:
  explicit XMLParser(std::string_view bytes);
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  /// The delegate must outlive `parse`.
  void setDelegate(XMLParserDelegate* delegate) { delegate_ = delegate; }

  /// False when the document is malformed, refused or could not be read.
  bool parse();

 private:
  std::string_view bytes_;
  XMLParserDelegate* delegate_ = nullptr;
};

}  // namespace veltrane

// The expat reader: event order, local names, prefixes, and what it refuses.
#include "discovery/probe/xml_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane {
namespace {

/// Writes every event as one line; adjacent character chunks are joined.
class Recorder : public XMLParserDelegate {
 public:
  std::string log;

  void didStartMappingPrefix(const std::string& prefix, const std::string& uri) override {
    line("prefix " + prefix + "=" + uri);
  }
  void didStartElement(const std::string& name, const std::string& uri,
                       const std::string& qualified) override {
    line("start " + name + " {" + uri + "} " + qualified);
  }
  void foundCharacters(std::string_view text) override {
    if (!inText_) log += "text ";
    log += text;
    inText_ = true;
  }
  void didEndElement(const std::string& name, const std::string& uri,
                     const std::string& qualified) override {
    line("end " + name + " {" + uri + "} " + qualified);
  }

 private:
  void line(const std::string& text) {
    if (inText_) log += "\n";
    inText_ = false;
    log += text + "\n";
  }
  bool inText_ = false;
};

struct Parsed {
  bool ok;
  std::string log;
};

Parsed parse(std::string_view document) {
  Recorder recorder;
  XMLParser parser(document);
  parser.setDelegate(&recorder);
  const bool ok = parser.parse();
  return {ok, recorder.log};
}

TEST(XMLParser, ReportsLocalNamesPrefixesAndTextInOrder) {
  const Parsed parsed = parse(
      "<?xml version=\"1.0\"?><a:Root xmlns:a=\"urn:a\" xmlns=\"urn:d\">"
      "<!-- note --><Child q=\"1\">t&amp;u<![CDATA[hidden]]>&#x263A;<?pi x?></Child>"
      "<plain xmlns=\"\"/></a:Root>");
  EXPECT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.log,
            "prefix a=urn:a\n"
            "prefix =urn:d\n"
            "start Root {urn:a} a:Root\n"
            "start Child {urn:d} Child\n"
            "text t&u\xE2\x98\xBA\n"
            "end Child {urn:d} Child\n"
            "prefix =\n"
            "start plain {} plain\n"
            "end plain {} plain\n"
            "end Root {urn:a} a:Root\n");
}

TEST(XMLParser, DecodesOtherEncodingsToUTF8) {
  const std::u16string text = u"\uFEFF<r>\u00E9</r>";
  const std::string utf16le(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  const Parsed parsed = parse(utf16le);
  EXPECT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.log, "start r {} r\ntext \xC3\xA9\nend r {} r\n");
}

TEST(XMLParser, RefusesMalformedDocumentsAndEveryDocumentTypeDeclaration) {
  std::string bomb = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  for (int level = 1; level <= 9; ++level) {
    bomb += "<!ENTITY a" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) bomb += "&a" + (level == 1 ? "" : std::to_string(level - 1)) + ";";
    bomb += "\">";
  }
  bomb += "]><r>&a9;</r>";
  const struct {
    const char* what;
    std::string document;
  } cases[] = {
      {"empty", ""},
      {"text only", "hello"},
      {"unclosed element", "<r><s></r>"},
      {"two roots", "<r/><s/>"},
      {"unbound prefix", "<p:r/>"},
      {"undeclared entity", "<r>&nbsp;</r>"},
      {"harmless internal subset", "<!DOCTYPE r [<!ELEMENT r ANY>]><r>x</r>"},
      {"external DTD", "<!DOCTYPE r SYSTEM \"http://192.0.2.1/r.dtd\"><r/>"},
      {"external entity",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>"},
      {"parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"http://192.0.2.1/p\"> %p;]><r/>"},
      {"nested entity expansion", bomb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed parsed = parse(c.document);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.log.find("root:"), std::string::npos);
    EXPECT_EQ(parsed.log.find("aaaa"), std::string::npos);
  }
}

TEST(XMLParser, RunsWithoutADelegate) {
  XMLParser parser("<r>x</r>");
  EXPECT_TRUE(parser.parse());
}

}  // namespace
}  // namespace veltrane

// Decoding, validation and the JSON form of requests, snapshots and errors.
#include "helper/command_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace veltrane::helper {
namespace {

Bytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }
std::string textOf(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

CommandRequest validRequest() {
  return {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "/bin/ls", {"-l", "/"}, 30};
}

TEST(CommandRequestValidate, AppliesEachRuleAtItsBoundary) {
  struct Case {
    const char* name;
    void (*change)(CommandRequest&);
    bool passes;
  };
  const Case cases[] = {
      {"valid", [](CommandRequest&) {}, true},
      {"lower-case UUID", [](CommandRequest& r) { r.identifier = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"; }, true},
      {"upper-case UUID", [](CommandRequest& r) { r.identifier = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"; }, true},
      {"braces", [](CommandRequest& r) { r.identifier = "{1b4e28ba-2fa1-11d2-883f-0016d3cca427}"; }, false},
      {"no hyphens", [](CommandRequest& r) { r.identifier = "1b4e28ba2fa111d2883f0016d3cca427"; }, false},
      {"hyphens moved", [](CommandRequest& r) { r.identifier = "1b4e28b-a2fa1-11d2-883f-0016d3cca427"; }, false},
      {"not hexadecimal", [](CommandRequest& r) { r.identifier = "1b4e28ba-2fa1-11d2-883f-0016d3cca42g"; }, false},
      {"empty identifier", [](CommandRequest& r) { r.identifier = ""; }, false},
      {"relative path", [](CommandRequest& r) { r.executable = "bin/ls"; }, false},
      {"empty path", [](CommandRequest& r) { r.executable = ""; }, false},
      {"NUL in path", [](CommandRequest& r) { r.executable = std::string("/bin/ls\0x", 9); }, false},
      {"4,095-byte path", [](CommandRequest& r) { r.executable = "/" + std::string(4094, 'a'); }, true},
      {"4,096-byte path", [](CommandRequest& r) { r.executable = "/" + std::string(4095, 'a'); }, false},
      {"no arguments", [](CommandRequest& r) { r.arguments.clear(); }, true},
      {"4,096 arguments", [](CommandRequest& r) { r.arguments.assign(4096, "x"); }, true},
      {"4,097 arguments", [](CommandRequest& r) { r.arguments.assign(4097, "x"); }, false},
      {"1,048,576 argument bytes",
       [](CommandRequest& r) { r.arguments = {std::string(1048576 - 10, 'a'), std::string(10, 'b')}; }, true},
      {"1,048,577 argument bytes",
       [](CommandRequest& r) { r.arguments = {std::string(1048576 - 10, 'a'), std::string(11, 'b')}; }, false},
      {"NUL in an argument", [](CommandRequest& r) { r.arguments = {"a", std::string("b\0c", 3)}; }, false},
      {"timeout 1", [](CommandRequest& r) { r.timeout = 1; }, true},
      {"timeout 86,400", [](CommandRequest& r) { r.timeout = 86400; }, true},
      {"timeout 0.5", [](CommandRequest& r) { r.timeout = 0.5; }, false},
      {"timeout 0", [](CommandRequest& r) { r.timeout = 0; }, false},
      {"negative timeout", [](CommandRequest& r) { r.timeout = -5; }, false},
      {"timeout 86,401", [](CommandRequest& r) { r.timeout = 86401; }, false},
      {"timeout NaN", [](CommandRequest& r) { r.timeout = std::nan(""); }, false},
      {"timeout infinity", [](CommandRequest& r) { r.timeout = std::numeric_limits<double>::infinity(); }, false},
  };
  for (const auto& c : cases) {
    CommandRequest request = validRequest();
    c.change(request);
    auto result = request.validate();
    EXPECT_EQ(result.ok(), c.passes) << c.name;
    if (!result.ok()) {
      EXPECT_EQ(result.error(), HelperError::invalidRequest()) << c.name;
    }
  }
}

TEST(CommandRequestValidate, ChecksNothingAboutTheFileItself) {
  CommandRequest request = validRequest();
  for (const char* path : {"/no/such/program", "/etc/../bin/ls", "/tmp"}) {
    request.executable = path;
    EXPECT_TRUE(request.validate().ok()) << path;
  }
}

TEST(CommandRequestDecoding, RequiresAllFourKeysWithTheirTypes) {
  struct Case { const char* name; std::string json; bool decodes; };
  const Case cases[] = {
      {"complete", R"({"identifier":"a","executable":"/bin/ls","arguments":["-l"],"timeout":2.5})", true},
      {"integer timeout", R"({"identifier":"a","executable":"/bin/ls","arguments":[],"timeout":30})", true},
      {"unknown keys ignored",
       R"({"identifier":"a","executable":"/bin/ls","arguments":[],"timeout":1,"user":"root"})", true},
      {"missing arguments", R"({"identifier":"a","executable":"/bin/true","timeout":1})", false},
      {"missing identifier", R"({"executable":"/bin/ls","arguments":[],"timeout":1})", false},
      {"missing executable", R"({"identifier":"a","arguments":[],"timeout":1})", false},
      {"missing timeout", R"({"identifier":"a","executable":"/bin/ls","arguments":[]})", false},
      {"identifier a number", R"({"identifier":5,"executable":"/bin/ls","arguments":[],"timeout":1})", false},
      {"executable null", R"({"identifier":"a","executable":null,"arguments":[],"timeout":1})", false},
      {"arguments a string", R"({"identifier":"a","executable":"/bin/ls","arguments":"-l","timeout":1})", false},
      {"argument a number", R"({"identifier":"a","executable":"/bin/ls","arguments":["-l",3],"timeout":1})", false},
      {"timeout a string", R"({"identifier":"a","executable":"/bin/ls","arguments":[],"timeout":"1"})", false},
      {"timeout a boolean", R"({"identifier":"a","executable":"/bin/ls","arguments":[],"timeout":true})", false},
      {"an array", R"([1,2])", false},
      {"not JSON", "identifier=a", false},
      {"trailing text", R"({"identifier":"a","executable":"/bin/ls","arguments":[],"timeout":1} x)", false},
      {"empty", "", false},
      {"ill-formed UTF-8", "{\"identifier\":\"\xff\",\"executable\":\"/bin/ls\",\"arguments\":[],\"timeout\":1}", false},
      {"ill-formed UTF-8 in an ignored key",
       "{\"identifier\":\"a\",\"executable\":\"/bin/ls\",\"arguments\":[],\"timeout\":1,\"x\":\"\xff\"}", false},
      {"a timeout that overflows", R"({"identifier":"a","executable":"/bin/ls","arguments":[],"timeout":1e400})", false},
      {"a large integer timeout", R"({"identifier":"a","executable":"/bin/ls","arguments":[],"timeout":18446744073709551615})", true},
      {"a negative integer timeout", R"({"identifier":"a","executable":"/bin/ls","arguments":[],"timeout":-3})", true},
      {"a scalar", "3", false},
      {"a string", R"("identifier")", false},
      {"null", "null", false},
      {"two objects", R"({"identifier":"a","executable":"/bin/ls","arguments":[],"timeout":1}{})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeCommandRequest(bytesOf(c.json)).has_value(), c.decodes) << c.name;
  }
}

std::string withExtra(const std::string& value) {
  return R"({"identifier":"a","executable":"/bin/ls","arguments":[],"timeout":1,"extra":)" + value + "}";
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(CommandRequestDecoding, TakesTheLastValueOfARepeatedKey) {
  struct Case { const char* name; std::string json; bool decodes; };
  const Case cases[] = {
      {"a wrong type, then a right one", R"({"identifier":5,"identifier":"a","executable":"/x","arguments":[],"timeout":1})", true},
      {"a right type, then a wrong one", R"({"identifier":"a","identifier":[],"executable":"/x","arguments":[],"timeout":1})", false},
      {"arguments with a number, then without", R"({"arguments":[1],"identifier":"a","executable":"/x","arguments":["b"],"timeout":1})", true},
      {"an argument that is an array", R"({"identifier":"a","executable":"/x","arguments":["b",["c"],"d"],"timeout":1})", false},
      {"an argument that is an object", R"({"identifier":"a","executable":"/x","arguments":[{"e":"f"}],"timeout":1})", false},
      {"a key of the four inside another value", R"({"extra":{"timeout":"x"},"identifier":"a","executable":"/x","arguments":[],"timeout":1})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeCommandRequest(bytesOf(c.json)).has_value(), c.decodes) << c.name;
  }
  auto repeated = decodeCommandRequest(bytesOf(
      R"({"identifier":"a","executable":"/x","arguments":["1","2"],"timeout":1,"arguments":["3"],"identifier":"b"})"));
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(*repeated, (CommandRequest{"b", "/x", {"3"}, 1}));
}

TEST(CommandRequestDecoding, RefusesNestingDeeperThanSixtyFourLevels) {
  struct Case { const char* name; std::string json; bool decodes; };
  const Case cases[] = {
      {"64 levels in all", withExtra(nested(63)), true},
      {"65 levels in all", withExtra(nested(64)), false},
      {"objects count too", withExtra(std::string(63, '[') + "{}" + std::string(63, ']')), false},
      {"1,100,000 opening brackets", std::string(1100000, '['), false},
      {"1,100,000 opening brackets after the four keys",
       R"({"identifier":"a","executable":"/x","arguments":[],"timeout":1,"extra":)" + std::string(1100000, '['), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeCommandRequest(bytesOf(c.json)).has_value(), c.decodes) << c.name;
  }
}

TEST(CommandRequestDecoding, KeepsNoMoreArgumentsThanValidationNeeds) {
  std::string json = R"({"identifier":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","executable":"/x","timeout":1,"arguments":[)";
  for (int i = 0; i < 300000; ++i) json += "\"\",";
  json += "\"\"]}";
  auto request = decodeCommandRequest(bytesOf(json));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->arguments.size(), 4097u);
  EXPECT_EQ(request->validate().error(), HelperError::invalidRequest());
}

TEST(CommandRequestDecoding, KeepsTheValuesAsWritten) {
  auto request = decodeCommandRequest(bytesOf(
      R"({"timeout":30,"arguments":["a b","","\u00e9\u0000"],"executable":"/bin/echo","identifier":"X"})"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, (CommandRequest{"X", "/bin/echo", {"a b", "", std::string("\xc3\xa9\0", 3)}, 30.0}));
  EXPECT_FALSE(request->validate().ok());  // the decoded NUL is for validate() to refuse
}

TEST(HelperErrorText, IsTheCaseNameWithTheCode) {
  EXPECT_EQ(HelperError::invalidRequest().description(), "invalidRequest");
  EXPECT_EQ(HelperError::spawnFailed(2).description(), "spawnFailed(2)");
  EXPECT_EQ(HelperError::spawnFailed(13).description(), "spawnFailed(13)");
}

TEST(CommandSnapshotFailure, IsFinishedWithTheGivenCode) {
  EXPECT_EQ(CommandSnapshot::failure("id", "Invalid command request."),
            (CommandSnapshot{"id", true, -1, {}, "Invalid command request."}));
  EXPECT_EQ(CommandSnapshot::failure("id", "Administrator authorization expired.", -60007).exitCode, -60007);
}

TEST(CommandSnapshotFailure, EchoesAtMost36BytesOfTheIdentifier) {
  const std::string uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  struct Case { const char* name; std::string identifier; std::string echoed; };
  const Case cases[] = {
      {"a UUID", uuid, uuid},
      {"empty", "", ""},
      {"one byte more than a UUID", uuid + "x", uuid},
      {"a megabyte", std::string(1048576, 'a'), std::string(36, 'a')},
      {"a two-byte character across the cut", std::string(35, 'a') + "\xc3\xa9", std::string(35, 'a')},
      {"a two-byte character that ends at the cut", std::string(34, 'a') + "\xc3\xa9z", std::string(34, 'a') + "\xc3\xa9"},
      {"a four-byte character across the cut", std::string(34, 'a') + "\xf0\x9f\x98\x80", std::string(34, 'a')},
  };
  for (const auto& c : cases) {
    CommandSnapshot snapshot = CommandSnapshot::failure(c.identifier, "Unknown operation.");
    EXPECT_EQ(snapshot.identifier, c.echoed) << c.name;
    EXPECT_FALSE(snapshot.encoded().empty()) << c.name;
  }
}

TEST(CommandSnapshotEncoding, NeverPassesTheReplyLimit) {
  struct Case { const char* name; std::uint8_t byte; std::size_t size; bool encodes; };
  const Case cases[] = {
      {"16 MiB whose Base64 has no \"/\"", 0x00, 16777216, true},
      {"24 MiB of text exactly, all \"/\"", 0xff, CommandSnapshot::encodedOutputLimit / 8 * 3, true},
      {"16 MiB whose Base64 is all \"/\"", 0xff, 16777216, false},
  };
  for (const auto& c : cases) {
    CommandSnapshot snapshot{"1b4e28ba-2fa1-11d2-883f-0016d3cca427", true, 143, Bytes(c.size, c.byte),
                             "Command output exceeded the 16 MB limit."};
    Bytes bytes = snapshot.encoded();
    EXPECT_EQ(!bytes.empty(), c.encodes) << c.name;
    EXPECT_LE(bytes.size(), CommandSnapshot::encodedLimit) << c.name;
  }
}

TEST(CommandSnapshotEncoding, WritesAllFiveKeysCompactly) {
  CommandSnapshot snapshot{"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", false, -1, {}, ""};
  std::string text = textOf(snapshot.encoded());
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  auto document = nlohmann::json::parse(text);
  EXPECT_EQ(document, nlohmann::json::parse(
                          R"({"identifier":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","finished":false,)"
                          R"("exitCode":-1,"output":"","error":""})"));
}

TEST(CommandSnapshotEncoding, OutputIsPaddedBase64WithTheSolidusEscaped) {
  CommandSnapshot snapshot{"id/1", true, 143, {0xff, 0xff, 0xff, 'h', 'i'}, "a/b"};
  std::string text = textOf(snapshot.encoded());
  EXPECT_NE(text.find(R"("output":"\/\/\/\/aGk=")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("identifier":"id\/1")"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"/"), std::string::npos);
  auto document = nlohmann::json::parse(text);  // any standard reader gets the plain texts back
  EXPECT_EQ(document["output"], "////aGk=");
  EXPECT_EQ(document["error"], "a/b");
  EXPECT_EQ(document["exitCode"], 143);
  EXPECT_EQ(document["finished"], true);
}

TEST(CommandSnapshotEncoding, TextsReadBackUnchanged) {
  for (const std::string& text : {std::string("quote \" backslash \\ / tab \t"), std::string("nul \0 here", 11),
                                  std::string("caf\xc3\xa9 \xe2\x82\xac"), std::string("")}) {
    CommandSnapshot snapshot{text, true, -60007, {'/', '+'}, text};
    Bytes bytes = snapshot.encoded();
    auto document = nlohmann::json::parse(bytes.begin(), bytes.end());
    EXPECT_EQ(document["identifier"], text);
    EXPECT_EQ(document["error"], text);
    EXPECT_EQ(document["exitCode"], -60007);
    EXPECT_EQ(document["output"], "Lys=");
  }
}

TEST(CommandSnapshotEncoding, TextThatIsNotUnicodeGivesZeroBytes) {
  CommandSnapshot snapshot{"\xff\xfe", true, -1, {}, ""};
  EXPECT_TRUE(snapshot.encoded().empty());
}

}  // namespace
}  // namespace veltrane::helper

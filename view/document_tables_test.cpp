// Tests of the info, vendor-info and check-services tables on documents the
// tool printed (tests/fixtures/lab/view).
#include "view/document_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "view/terminal_text.h"

namespace veltrane::view {
namespace {

using Lines = std::vector<std::string>;

nlohmann::json recorded(const std::string& name) {
  std::ifstream file(std::string(VELTRANE_VIEW_FIXTURES) + "/" + name);
  std::string line;
  std::getline(file, line);
  return nlohmann::json::parse(line);
}

class DocumentTables : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// "info" of a tool from before it named its primary interfaces, routers and
// the choice of "auto", recorded in the same network as info.jsonl.
constexpr const char* kOlderInfo =
    R"({"interfaces":[{"id":"WAN","name":"Virtual Ethernet","network":"203.0.113.0\/24"},)"
    R"({"id":"br-lan","name":"Bridge","network":"192.168.1.0\/24"},)"
    R"({"id":"eth0.100","name":"Virtual Ethernet","network":"IPv6"}],"vendorInfo":{"count":46501,"sourceDate":1661631410.0}})";

TEST_F(DocumentTables, InfoShowsInterfacesNetworksPrimaryAndRouters) {
  // The network of doc/testing/example_network.sh: br-lan has a default route
  // too, but not the primary one, so its router is not the tool's.
  const auto lines = infoLines(recorded("info.jsonl"), std::nullopt);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (Lines{
                        "3 interfaces; auto stands for WAN",
                        "Interface  Name              Network         Primary  Router",
                        "WAN        Virtual Ethernet  203.0.113.0/24  yes      203.0.113.1, fe80::1",
                        "br-lan     Bridge            192.168.1.0/24",
                        "eth0.100   Virtual Ethernet  IPv6",
                        "",
                        "Vendor registry  46,501 prefixes",
                        "Published        2022-08-27 20:08:57 UTC",
                        "Downloaded       never: the registry shipped with the tool",
                    }));
}

TEST_F(DocumentTables, InfoSaysOnlyWhatTheToolSays) {
  nlohmann::json info = recorded("info.jsonl");
  const auto changed = [&](const char* key, nlohmann::json value) {
    nlohmann::json document = info;
    if (value.is_null()) {
      document.erase(key);
    } else {
      document[key] = std::move(value);
    }
    const auto lines = infoLines(document, std::nullopt);
    EXPECT_TRUE(lines);
    return lines.value_or(Lines{});
  };
  // The choice of "auto" is the tool's, whatever the view would make of the rest.
  EXPECT_EQ(changed("auto", "eth0.100").front(), "3 interfaces; auto stands for eth0.100");
  EXPECT_EQ(changed("auto", nullptr).front(), "3 interfaces");
  EXPECT_EQ(changed("auto", 7).front(), "3 interfaces");
  // Primary and routers as the tool lists them; texts that are not texts are passed over.
  EXPECT_EQ(changed("primary", {"br-lan", 3})[3], "br-lan     Bridge            192.168.1.0/24  yes");
  EXPECT_EQ(changed("gateways", {{"br-lan", {"192.168.1.1", false}}})[3],
            "br-lan     Bridge            192.168.1.0/24           192.168.1.1");
  EXPECT_EQ(changed("gateways", "WAN")[2], "WAN        Virtual Ethernet  203.0.113.0/24  yes");
  // No primary interface: the columns stay, empty.
  EXPECT_EQ(changed("primary", nlohmann::json::array())[2], "WAN        Virtual Ethernet  203.0.113.0/24           203.0.113.1, fe80::1");

  // An older tool: no primary, router or "auto" information at all, rather than a guess.
  const auto older = infoLines(nlohmann::json::parse(kOlderInfo), std::nullopt);
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, (Lines{
                        "3 interfaces",
                        "Interface  Name              Network",
                        "WAN        Virtual Ethernet  203.0.113.0/24",
                        "br-lan     Bridge            192.168.1.0/24",
                        "eth0.100   Virtual Ethernet  IPv6",
                        "",
                        "Vendor registry  46,501 prefixes",
                        "Published        2022-08-27 20:16:50 UTC",
                        "Downloaded       never: the registry shipped with the tool",
                    }));

  const auto none = infoLines(nlohmann::json::parse(R"({"interfaces":[],"primary":[],"gateways":{},"vendorInfo":{"count":0}})"),
                              std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->front(), "No interface can be scanned");
  EXPECT_EQ(none->back(), "Downloaded       never: the registry shipped with the tool");
}

TEST_F(DocumentTables, VendorInfoGivesDatesAsDates) {
  EXPECT_EQ(vendorLines(recorded("vendor-info.jsonl")), (Lines{
                                                            "Vendor registry  46,501 prefixes",
                                                            "Published        2022-08-27 20:16:50 UTC",
                                                            "Downloaded       never: the registry shipped with the tool",
                                                        }));
  EXPECT_EQ(vendorLines(nlohmann::json::parse(R"({"count":1234567,"downloadedAt":1717243200.75,"sourceDate":1717200000})")),
            (Lines{
                "Vendor registry  1,234,567 prefixes",
                "Published        2024-06-01 00:00:00 UTC",
                "Downloaded       2024-06-01 12:00:00 UTC",
            }));
  // Numbers no registry holds are shown as the tool wrote them.
  EXPECT_EQ(vendorLines(nlohmann::json::parse(R"({"count":1.8e191,"sourceDate":-1e300,"downloadedAt":2.5})")),
            (Lines{
                "Vendor registry  1.8e+191 prefixes",
                "Published        -1e+300 s since 1970",
                "Downloaded       1970-01-01 00:00:02 UTC",
            }));
  EXPECT_EQ(vendorLines(nlohmann::json::parse(R"({"count":0})")), (Lines{
                                                                      "Vendor registry  none usable (0 prefixes)",
                                                                      "Published        unknown",
                                                                      "Downloaded       never: the registry shipped with the tool",
                                                                  }));
}

TEST_F(DocumentTables, CheckServicesListsAllSix) {
  const struct {
    const char* fixture;
    Lines expected;
  } cases[] = {
      {"check-services-printer.jsonl",
       {"10.250.5.20 (3C:2A:F4:11:22:33) on lab0: 2 of 6 services open",
        "Port  Service                Answer", "445   SMB file sharing       no connection",
        "554   RTSP video streaming   no connection", "631   IPP printing           open",
        "3389  Remote Desktop         no connection", "5900  Screen Sharing or VNC  no connection",
        "9100  Direct printing        open", "",
        "Suggests         Printer (Likely): Both IPP and direct printing accepted a connection.",
        "Checked          2026-12-19 11:51:46 UTC"}},
      {"check-services-windows.jsonl",
       {"10.250.5.26 (3C:2A:F4:11:22:33) on lab0: 3 of 6 services open",
        "Port  Service                Answer", "445   SMB file sharing       open",
        "554   RTSP video streaming   no connection", "631   IPP printing           no connection",
        "3389  Remote Desktop         open", "5900  Screen Sharing or VNC  open",
        "9100  Direct printing        no connection", "",
        "Suggests         Windows PC (Possible): Remote Desktop and SMB responded. These services can run on "
        "other systems.",
        "Checked          2026-12-19 11:51:46 UTC"}},
      {"check-services-quiet.jsonl",
       {"10.250.5.29 (3C:2A:F4:11:22:33) on lab0: 0 of 6 services open",
        "Port  Service                Answer", "445   SMB file sharing       no connection",
        "554   RTSP video streaming   no connection", "631   IPP printing           no connection",
        "3389  Remote Desktop         no connection", "5900  Screen Sharing or VNC  no connection",
        "9100  Direct printing        no connection", "", "Suggests         nothing: the open ports tell no kind of device",
        "Checked          2026-12-19 11:51:47 UTC"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serviceLines(recorded(c.fixture), "lab0", "3C:2A:F4:11:22:33", std::nullopt), c.expected) << c.fixture;
  }
  // A service the view does not know is still shown.
  const auto more = serviceLines(
      nlohmann::json::parse(R"js({"address":"10.0.0.2","checkedAt":0,"services":["SSH (TCP 22)","Telnet"]})js"), "eth0",
      "02:00:00:00:00:02", std::nullopt);
  ASSERT_TRUE(more);
  EXPECT_EQ((*more)[0], "10.0.0.2 (02:00:00:00:00:02) on eth0: 2 of 8 services open");
  EXPECT_EQ((*more)[8], "22    SSH (TCP 22)           open");
  EXPECT_EQ((*more)[9], "      Telnet                 open");
}

TEST_F(DocumentTables, NarrowTerminalsAndWhatIsNotTheirDocument) {
  for (std::size_t width : {20u, 40u, 70u}) {
    for (const auto& lines : {infoLines(recorded("info.jsonl"), width),
                              serviceLines(recorded("check-services-printer.jsonl"), "lab0", "3C:2A:F4:11:22:33", width)}) {
      ASSERT_TRUE(lines);
      for (const std::string& line : *lines) EXPECT_LE(displayWidth(line), width) << line;
    }
  }
  // Interface names stay whole at 40 columns.
  const auto narrow = infoLines(recorded("info.jsonl"), 40);
  EXPECT_TRUE((*narrow)[4].starts_with("eth0.100  ")) << (*narrow)[4];

  for (const char* text : {R"({"error":"x"})", R"([])", R"({"interfaces":{}})", R"({"services":"x","address":"a"})",
                           R"({"count":"many"})"}) {
    const auto document = nlohmann::json::parse(text);
    EXPECT_FALSE(infoLines(document, std::nullopt)) << text;
    EXPECT_FALSE(serviceLines(document, "eth0", "", std::nullopt)) << text;
    EXPECT_FALSE(vendorLines(document)) << text;
  }
  // Texts of the document reach the terminal harmless.
  const auto hostile = serviceLines(
      nlohmann::json::parse(R"js({"address":"10.0.0.2\u001b[2J","services":["\u009b31m (TCP 23)"],
                                  "identity":{"label":"\u202eX","confidence":"","evidence":["\u0007"]}})js"),
      "eth0", "02:00:00:00:00:02", std::nullopt);
  ASSERT_TRUE(hostile);
  for (const std::string& line : *hostile) EXPECT_EQ(printable(line), line) << line;
}

TEST_F(DocumentTables, DatesAreLocal) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(dateText(1661631410.0), "2022-08-27 22:16:50 CEST");
  EXPECT_EQ(dateText(1703980800.9), "2023-12-31 01:00:00 CET");
}

}  // namespace
}  // namespace veltrane::view

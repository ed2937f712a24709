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

// The routes of the namespace the info document was recorded in.
const std::vector<DefaultRoute> kRoutes = {
    {"WAN", "203.0.113.1", false, 0},
    {"br-lan", "192.168.1.1", false, 100},
    {"WAN", "fe80::1", true, 1024},
    {"", "", true, 0xffffffff},  // the kernel's unreachable default on lo
};

TEST_F(DocumentTables, InfoShowsInterfacesNetworksPrimaryAndRouters) {
  const auto lines = infoLines(recorded("info.jsonl"), kRoutes, std::nullopt);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (Lines{
                        "3 interfaces; auto stands for WAN",
                        "Interface  Name              Network         Primary     Router",
                        "WAN        Virtual Ethernet  203.0.113.0/24  IPv4, IPv6  203.0.113.1, fe80::1",
                        "br-lan     Bridge            192.168.1.0/24              192.168.1.1",
                        "eth0.100   Virtual Ethernet  IPv6",
                        "",
                        "Vendor registry  46,501 prefixes",
                        "Published        2022-08-27 20:16:50 UTC",
                        "Downloaded       never: the registry shipped with the tool",
                    }));
}

TEST_F(DocumentTables, AutoFollowsTheToolsChoice) {
  const nlohmann::json info = recorded("info.jsonl");
  const struct {
    std::vector<DefaultRoute> routes;
    std::string title;
  } cases[] = {
      // The lowest metric wins within a family, and IPv4 before IPv6.
      {{{"WAN", "203.0.113.1", false, 200}, {"br-lan", "192.168.1.1", false, 100}}, "3 interfaces; auto stands for br-lan"},
      {{{"eth0.100", "fe80::1", true, 1024}}, "3 interfaces; auto stands for eth0.100"},
      // An unreachable default in front routes nothing.
      {{{"", "", false, 0}, {"br-lan", "192.168.1.1", false, 100}, {"eth0.100", "fe80::1", true, 1}},
       "3 interfaces; auto stands for eth0.100"},
      // A primary interface that is not offered: the first with an IPv4 network.
      {{{"wg0", "", false, 0}}, "3 interfaces; auto stands for WAN"},
      {{}, "3 interfaces; auto stands for WAN"},
  };
  for (const auto& c : cases) {
    const auto lines = infoLines(info, c.routes, std::nullopt);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->front(), c.title);
  }
  const auto none = infoLines(nlohmann::json::parse(R"({"interfaces":[],"vendorInfo":{"count":0}})"), {}, std::nullopt);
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
    for (const auto& lines : {infoLines(recorded("info.jsonl"), kRoutes, width),
                              serviceLines(recorded("check-services-printer.jsonl"), "lab0", "3C:2A:F4:11:22:33", width)}) {
      ASSERT_TRUE(lines);
      for (const std::string& line : *lines) EXPECT_LE(displayWidth(line), width) << line;
    }
  }
  // Interface names stay whole at 40 columns.
  const auto narrow = infoLines(recorded("info.jsonl"), kRoutes, 40);
  EXPECT_TRUE((*narrow)[4].starts_with("eth0.100  ")) << (*narrow)[4];

  for (const char* text : {R"({"error":"x"})", R"([])", R"({"interfaces":{}})", R"({"services":"x","address":"a"})",
                           R"({"count":"many"})"}) {
    const auto document = nlohmann::json::parse(text);
    EXPECT_FALSE(infoLines(document, {}, std::nullopt)) << text;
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

// labels: platform agent
#include "platform/local_device_information.h"

#include <gtest/gtest.h>

namespace brimvale {
namespace {

using LocalDeviceInformation::describe;
using LocalDeviceInformation::Sources;

// Baseline with every source present, returned by value, so a test can alter its copy without
// affecting the others.
Sources typical() {
  Sources sources;
  sources.prettyHostName = "Ada’s workstation";
  sources.hostName = "ada-ws";
  sources.productName = "ThinkPad X1 Carbon Gen 11";
  // NAME and VERSION matter even though PRETTY_NAME is preferred: once that key is erased, the two
  // joined by a space must give the same "Debian GNU/Linux 12 (bookworm)".
  sources.osRelease = platform::parseOSRelease(
      "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  sources.version = "0.1.0";
  sources.build = "42";
  return sources;
}

TEST(LocalDeviceInformationTest, DescribesTheHostFromItsSources) {
  const auto info = describe(typical());
  EXPECT_EQ(info.name, "Ada’s workstation");
  EXPECT_EQ(info.model, "ThinkPad X1 Carbon Gen 11");
  EXPECT_EQ(info.system, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.appVersion, "0.1.0 (42)");
  EXPECT_NO_THROW(info.validate());
}

TEST(LocalDeviceInformationTest, MissingSourcesFallBackToThisPlatformsNames) {
  struct Case {
    const char* what;
    void (*change)(Sources&);
    // An empty field here means "not checked in this case", so the table cannot express that a
    // result should be empty.
    DeviceInformation expected;
  };
  // Absent and blank sources differ: a reset product name gives "Linux computer", an empty one
  // gives "Linux". An empty pretty name falls through to the host name, but one holding only
  // whitespace does not, even though "ada-ws" is still set. Version and build are replaced by a
  // dash independently of each other.
  const Case cases[] = {
      {"no pretty name: the host name", [](Sources& s) { s.prettyHostName = ""; }, {"ada-ws", "", "", ""}},
      {"no names at all",
       [](Sources& s) {
         s.prettyHostName.reset();
         s.hostName.reset();
       },
       {"Linux computer", "", "", ""}},
      {"blank name", [](Sources& s) { s.prettyHostName = " \t\n"; }, {"Linux", "", "", ""}},
      {"no DMI model", [](Sources& s) { s.productName.reset(); }, {"", "Linux computer", "", ""}},
      {"empty DMI model", [](Sources& s) { s.productName = ""; }, {"", "Linux", "", ""}},
      {"no pretty OS name",
       [](Sources& s) { s.osRelease.erase("PRETTY_NAME"); },
       {"", "", "Debian GNU/Linux 12 (bookworm)", ""}},
      {"no os-release", [](Sources& s) { s.osRelease.clear(); }, {"", "", "Linux", ""}},
      {"no build number", [](Sources& s) { s.build.reset(); }, {"", "", "", "0.1.0 (\u2014)"}},
      {"no version either",
       [](Sources& s) {
         s.build.reset();
         s.version.reset();
       },
       {"", "", "", "\u2014 (\u2014)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sources sources = typical();
    c.change(sources);
    const auto info = describe(sources);
    if (!c.expected.name.empty()) {
      EXPECT_EQ(info.name, c.expected.name);
    }
    if (!c.expected.model.empty()) {
      EXPECT_EQ(info.model, c.expected.model);
    }
    if (!c.expected.system.empty()) {
      EXPECT_EQ(info.system, c.expected.system);
    }
    if (!c.expected.appVersion.empty()) {
      EXPECT_EQ(info.appVersion, c.expected.appVersion);
    }
    // Runs for each case, so fallback texts must also satisfy validation.
    EXPECT_NO_THROW(info.validate());
  }
}

TEST(LocalDeviceInformationTest, LongTextsAreCutToWholeCharactersWithinTheLimits) {
  Sources sources = typical();
  sources.prettyHostName = std::string(159, 'a') + "é";  // 161 bytes: the é no longer fits
  sources.osRelease["PRETTY_NAME"] = std::string(80, 'x');
  // With "0.1.0 (" and ")" around it, this makes 78 bytes, over the 64 allowed.
  sources.build = std::string(70, '9');
  const auto info = describe(sources);
  // Both bytes of the é must go; keeping 160 bytes would leave half a character.
  EXPECT_EQ(info.name, std::string(159, 'a'));
  EXPECT_EQ(info.system.size(), 64u);
  EXPECT_LE(info.appVersion.size(), 64u);
  EXPECT_NO_THROW(info.validate());
}

// Reads the real machine, so only properties independent of the host are checked.
TEST(LocalDeviceInformationTest, CurrentHostPassesValidation) {
  const auto info = LocalDeviceInformation::current();
  EXPECT_FALSE(info.name.empty());
  // The search returns npos for an empty string as well as for one of only spaces, so this rules
  // out both.
  EXPECT_NE(info.system.find_first_not_of(' '), std::string::npos);
  EXPECT_NO_THROW(info.validate());
}

}  // namespace
}  // namespace brimvale

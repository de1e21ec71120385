// The settings file: what a full file gives, each mistake named with the
// file, the line and the key, and the reload of labels and phone book.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "Settings.h"

namespace {

using namespace pavrino::config;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/pavrino-settings-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    path_ = dir_ + "/config.toml";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string dir_, path_;
};

TEST_F(SettingsFile, ReadsEverySetting) {
  Write(R"(devices = ["/dev/sdb", "/dev/sdc"]

[lines]
"0:0" = "Front desk"
"1:7" = "Back office"
9 = "Fax"

[phonebook]
"5550100" = { name = "City Library", flags = ["vip"] }
"5550199" = "Dr. Smith"
"5550666" = { flags = ["blocked"] }

[recording]
dir = "rec"
format = "flac"
keep_days = 30
max_disk = "10G"

[panel]
address = "127.0.0.1:8080"
password_hash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g"
tls_cert = "panel.crt"
tls_key = "/etc/pavrino/panel.key"

[log]
db = "/var/lib/pavrino/calls.sqlite"
enabled = false
)");
  Settings s;
  std::string error;
  ASSERT_TRUE(LoadSettings(path_, &s, &error)) << error;
  EXPECT_EQ(s.devices, (std::vector<std::string>{"/dev/sdb", "/dev/sdc"}));
  EXPECT_EQ(s.labels, (std::map<int, std::string>{{0, "Front desk"}, {9, "Fax"}, {15, "Back office"}}));
  ASSERT_EQ(s.phoneBook.size(), 3u);
  EXPECT_EQ(LookUpNumber(s, "5550100")->name, "City Library");
  EXPECT_TRUE(LookUpNumber(s, "5550100")->has("vip"));
  EXPECT_EQ(LookUpNumber(s, "5550199")->name, "Dr. Smith");
  EXPECT_TRUE(LookUpNumber(s, "5550666")->has("blocked"));
  EXPECT_EQ(LookUpNumber(s, "5550000"), nullptr);
  EXPECT_EQ(s.recordingDir, dir_ + "/rec");  // from the file's folder
  EXPECT_EQ(s.recordingFormat, "flac");
  EXPECT_EQ(s.keepDays, 30);
  EXPECT_EQ(s.maxDiskBytes, 10LL * 1024 * 1024 * 1024);
  EXPECT_EQ(s.panelAddress, "127.0.0.1:8080");
  EXPECT_EQ(s.panelPasswordHash.rfind("$argon2id$v=19$m=65536,t=2,p=1$c2Fsd", 0), 0u);
  EXPECT_EQ(s.panelTlsCert, dir_ + "/panel.crt");
  EXPECT_EQ(s.panelTlsKey, "/etc/pavrino/panel.key");
  EXPECT_EQ(s.logPath, "/var/lib/pavrino/calls.sqlite");
  EXPECT_FALSE(s.logEnabled);
}

TEST_F(SettingsFile, AMistakeNamesTheFileTheLineAndTheKey) {
  struct Case {
    const char* text;
    std::string error;  // after "<path>:"
  };
  const Case cases[] = {
      {"devices = \"/dev/sdb\"\n", "1: key 'devices': expected an array of device paths"},
      {"\n[lines]\n\"8:0\" = \"x\"\n", "3: key 'lines.8:0': a line is device:channel (0:0 to 7:7) or a number 0 to 63"},
      {"[lines]\n\"0:1\" = 5\n", "2: key 'lines.0:1': expected a string"},
      {"[phonebook]\n\"555\" = { name = \"A\", flags = \"vip\" }\n",
       "2: key 'phonebook.555.flags': expected an array of strings such as [\"vip\"]"},
      {"[phonebook]\n\"555\" = { nmae = \"A\" }\n", "2: key 'phonebook.555.nmae': unknown setting"},
      {"[recording]\nkeep_days = 0\n", "2: key 'recording.keep_days': expected a whole number from 1"},
      {"[recording]\nformat = \"mp3\"\n", "2: key 'recording.format': \"wav\" or \"flac\""},
      {"[recording]\n\nmax_disk = \"lots\"\n",
       "3: key 'recording.max_disk': expected bytes, as a number or a text such as \"10G\""},
      {"[panel]\nport = 8080\n", "2: key 'panel.port': unknown setting"},
      {"[panel]\npassword_hash = \"secret\"\n", "2: key 'panel.password_hash': expected an argon2id hash"},
      {"[panel]\ntls_key = \"\"\n", "2: key 'panel.tls_key': expected a file"},
      {"[log]\nenabled = \"yes\"\n", "2: key 'log.enabled': expected true or false"},
      {"colour = \"blue\"\n", "1: key 'colour': unknown setting"},
      // Not TOML at all: the parser's own words, with the line.
      {"[lines\n", "1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    Settings s;
    s.panelAddress = "unchanged";
    std::string error;
    EXPECT_FALSE(LoadSettings(path_, &s, &error));
    EXPECT_EQ(error.substr(0, path_.size() + 1 + c.error.size()), path_ + ":" + c.error);
    EXPECT_EQ(s.panelAddress, "unchanged");
  }
  Settings s;
  std::string error;
  EXPECT_FALSE(LoadSettings(dir_ + "/none.toml", &s, &error));
  EXPECT_EQ(error, dir_ + "/none.toml: No such file or directory");
}

TEST_F(SettingsFile, ReloadTakesLabelsAndPhoneBookOnlyAndNothingOnAMistake) {
  Write("[lines]\n0 = \"Old\"\n[panel]\naddress = \"127.0.0.1:1\"\n");
  Settings s;
  std::string error;
  ASSERT_TRUE(LoadSettings(path_, &s, &error)) << error;
  Write("[lines]\n0 = \"New\"\n[phonebook]\n\"1\" = \"One\"\n[panel]\naddress = \"127.0.0.1:2\"\n");
  ASSERT_TRUE(ReloadLabelsAndPhoneBook(path_, &s, &error)) << error;
  EXPECT_EQ(s.labels.at(0), "New");
  EXPECT_EQ(LookUpNumber(s, "1")->name, "One");
  EXPECT_EQ(s.panelAddress, "127.0.0.1:1");  // the panel stays where it is
  Write("[lines]\n0 = \"Newer\"\n1 = 2\n");
  EXPECT_FALSE(ReloadLabelsAndPhoneBook(path_, &s, &error));
  EXPECT_EQ(error, path_ + ":3: key 'lines.1': expected a string");
  EXPECT_EQ(s.labels.at(0), "New");
}

TEST(SettingsPath, DefaultIsUnderTheConfigHome) {
  setenv("XDG_CONFIG_HOME", "/etc/xdg-test", 1);
  EXPECT_EQ(DefaultSettingsPath(), "/etc/xdg-test/pavrino/config.toml");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(DefaultSettingsPath(), "/home/op/.config/pavrino/config.toml");
}

}  // namespace

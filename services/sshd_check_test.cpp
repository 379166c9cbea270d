/*
 * Checks how sshd's effective settings are read, first from handwritten `sshd -T` text given
 * straight to ParseSshdEffective, then through QuerySshdConfig, which runs the installed daemon on
 * files written under a TestRoot. The second test is skipped where the daemon cannot show
 * configurations. Both cover refused input as well as good input.
 */
#include "services/sshd_check.h"

#include <gtest/gtest.h>

#include "platform/orva_services.h"
#include "services/sshd_config.h"
#include "services/test_root.h"

namespace orva {
namespace {

TEST(SshdEffectiveTest, ReadsPortsListenPortsAndCiphers) {
  const std::string head = "port 22\nport 2222\naddressfamily any\n";
  // Port 22 occurs at two addresses but is kept once; " rdomain x" is cut off before the last
  // colon is sought, so the result is {22, 2000}.
  const std::string listen =
      "listenaddress [::]:22\nlistenaddress 0.0.0.0:22\nlistenaddress 10.0.0.1:2000 rdomain x\n";
  SshdEffective e;
  ASSERT_TRUE(
      ParseSshdEffective(head + listen + "ciphers aes128-ctr,aes256-ctr\nmacs x\n", &e).ok());
  EXPECT_EQ(e.ports, (std::vector<uint32_t>{22, 2222}));
  EXPECT_EQ(e.listen_ports, (std::vector<uint32_t>{22, 2000}));
  EXPECT_EQ(e.ciphers, "aes128-ctr,aes256-ctr");

  // After the empty text: no ciphers, no listen address, no port, a port with a letter, an address
  // without a port, port 0, an empty cipher list.
  for (const std::string& bad :
       {std::string(""), head + listen, head + "ciphers a\n", listen + "ciphers a\n",
        "port 22x\n" + listen + "ciphers a\n", head + "listenaddress 0.0.0.0\nciphers a\n",
        head + "listenaddress [::]:0\nciphers a\n", head + listen + "ciphers \n"}) {
    EXPECT_EQ(ParseSshdEffective(bad, &e).code(), OLIBC_ERR_PARSE) << bad;
  }
}

// What the daemon itself prints for files whose reading is not the text's.
TEST(SshdEffectiveTest, DaemonShowsListenAddressPortsAndIncludedSettings) {
  TestRoot root;
  std::string why;
  if (!SshdShowsConfigurations(root, &why)) GTEST_SKIP() << why;
  root.Write("etc/ssh/extra.conf", "Port 2200\nCiphers chacha20-poly1305@openssh.com\n");
  const struct {
    const char* name;
    std::string text;
    std::vector<uint32_t> listen_ports;
    // Empty where the case leaves the cipher list unchecked.
    std::string ciphers;
  } kCases[] = {
      {"listen_address_port_wins", "Port 2345\nListenAddress 0.0.0.0:2022\n", {2022}, ""},
      {"ports_accumulate", "Port 22\nPort 2222\nListenAddress 127.0.0.1\n", {22, 2222}, ""},
      {"include_first_wins_for_ciphers",
       "Include " + root.Path("etc/ssh/extra.conf") + "\nPort 2345\nCiphers " + kAesCipherList +
           "\n",
       {2200, 2345},
       "chacha20-poly1305@openssh.com"},
      {"aes_set_shown", std::string("Ciphers ") + kAesCipherList + "\n", {22}, kAesCipherList},
  };
  for (const auto& c : kCases) {
    root.Write("etc/ssh/checked_config", c.text);
    SshdEffective e;
    bool shown = false;
    ASSERT_TRUE(QuerySshdConfig(root.dir(), root.Path("etc/ssh/checked_config"), &e, &shown).ok())
        << c.name;
    // The call also succeeds with shown false, and e would then still be empty.
    ASSERT_TRUE(shown) << c.name;
    EXPECT_EQ(e.listen_ports, c.listen_ports) << c.name;
    if (!c.ciphers.empty()) {
      EXPECT_EQ(e.ciphers, c.ciphers) << c.name;
    }
  }
  root.Write("etc/ssh/checked_config", "Port 22\nNoSuchOption yes\n");
  SshdEffective e;
  // Starts true, so the last check proves that the refused run cleared it.
  bool shown = true;
  EXPECT_EQ(QuerySshdConfig(root.dir(), root.Path("etc/ssh/checked_config"), &e, &shown).code(),
            OLIBC_ERR_REJECTED);
  EXPECT_FALSE(shown);
}

}  // namespace
}  // namespace orva

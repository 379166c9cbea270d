/*
 * Runs the sshd_config reader and editor on short literal texts and compares the results byte for
 * byte, so line ends and a missing final newline in a row matter. One table of edits goes through
 * two tests: the first edits, reads back and edits again, the second hands the result to the
 * installed daemon's check. The later tests bring their own tables for what the reader accepts,
 * refuses and logs, how NUL bytes join lines, and what turning the cipher option off leaves
 * behind.
 */
#include "services/sshd_config.h"

#include <gtest/gtest.h>

#include "platform/orva_services.h"
#include "services/run_command.h"
#include "services/sshd_check.h"
#include "services/test_log.h"
#include "services/test_root.h"

namespace orva {
namespace {

// std::string copies, so that the tables can join them to literals with +. They must stand before
// kEditCases: objects at namespace scope in one file are initialized in the order of their
// definitions.
const std::string kAes = kAesCipherList;
const std::string kSaved = kSavedCiphersMarker;

// One edit: `before` changed to read as `want` must give `after`. The name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct EditCase {
  const char* name;
  std::string before;
  SshdSettings want;
  std::string after;
  bool sshd_accepts = true;  // the daemon's own check passes the result
};

// GoogleTest finds this overload by the argument's type and prints the row's name for a parameter
// instead of its raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// Names both settings, yet the editor changes only those that differ from the text: Want(22, true)
// on a file with "Port 22" asks for a cipher change alone.
SshdSettings Want(uint32_t port, bool aes_only) {
  SshdSettings s;
  s.port = port;
  s.aes_only = aes_only;
  return s;
}

// Rows differ in which setting changes. With "Port 22" and "Port 2222", wanting 2200 rewrites the
// first line and drops the second, while wanting 22 with the AES set leaves both, since the port
// already reads as 22. A saved comment counts only when the AES line follows it directly: in the
// stale row "Ciphers aes256-ctr" follows, so that line is saved and the older aes128-ctr one is
// dropped. The row with a Port inside Match is edited as usual, but sshd allows no Port there,
// hence sshd_accepts is false.
const EditCase kEditCases[] = {
    {"port_replaced_in_place", "# SSH\nPort 22\nUsePAM yes\n", Want(2222, false),
     "# SSH\nPort 2222\nUsePAM yes\n"},
    {"commented_port_kept_and_port_inserted_before_match",
     "# head\n#Port 22\nUsePAM yes\n\nMatch User backup\n\tX11Forwarding no\n", Want(2200, false),
     "# head\n#Port 22\nUsePAM yes\n\nPort 2200\nMatch User backup\n\tX11Forwarding no\n"},
    {"no_port_line_and_default_port_inserts_nothing", "UsePAM yes\n", Want(22, false),
     "UsePAM yes\n"},
    {"crlf_kept_and_inserted_lines_use_crlf", "Port 22\r\nUsePAM yes\r\n", Want(830, true),
     "Port 830\r\nUsePAM yes\r\nCiphers " + kAes + "\r\n"},
    {"missing_final_newline_kept_on_replace", "UsePAM yes\nPort 22", Want(2022, false),
     "UsePAM yes\nPort 2022"},
    {"missing_final_newline_kept_on_append", "UsePAM yes", Want(2022, false),
     "UsePAM yes\nPort 2022"},
    {"port_change_leaves_one_of_two_ports", "Port 22\nPort 2222\nUsePAM yes\n", Want(2200, false),
     "Port 2200\nUsePAM yes\n"},
    {"cipher_change_keeps_both_ports", "Port 22\nPort 2222\nUsePAM yes\n", Want(22, true),
     "Port 22\nPort 2222\nUsePAM yes\nCiphers " + kAes + "\n"},
    {"removed_last_line_keeps_missing_final_newline", "Port 22\nUsePAM yes\nPort 23",
     Want(24, false), "Port 24\nUsePAM yes"},
    {"port_inside_match_untouched", "Port 22\nMatch User x\n  Port 2222\n", Want(23, false),
     "Port 23\nMatch User x\n  Port 2222\n", /*sshd_accepts=*/false},
    {"include_kept_and_equals_form_with_comment",
     "Include sshd_config.d/none-*.conf\nPort=22 # ours\n", Want(4022, false),
     "Include sshd_config.d/none-*.conf\nPort=4022 # ours\n"},
    {"other_cipher_list_saved_and_aes_set_follows",
     "Ciphers chacha20-poly1305@openssh.com\nPort 22\n", Want(22, true),
     kSaved + "Ciphers chacha20-poly1305@openssh.com\nCiphers " + kAes + "\nPort 22\n"},
    {"saved_cipher_line_comes_back",
     kSaved + "  ciphers = chacha20-poly1305@openssh.com # mine\r\nCiphers " + kAes +
         "\r\nPort 22\r\n",
     Want(22, false), "  ciphers = chacha20-poly1305@openssh.com # mine\r\nPort 22\r\n"},
    {"saved_cipher_line_comes_back_as_open_last_line",
     "Port 22\n" + kSaved + "Ciphers aes128-ctr\nCiphers " + kAes, Want(22, false),
     "Port 22\nCiphers aes128-ctr"},
    {"stale_saved_line_replaced_by_the_current_one",
     kSaved + "Ciphers aes128-ctr\nCiphers aes256-ctr\n", Want(22, true),
     kSaved + "Ciphers aes256-ctr\nCiphers " + kAes + "\n"},
    {"saved_comment_edited_into_no_ciphers_line_is_only_a_comment",
     kSaved + "128-ctr # mine\nCiphers " + kAes + "\nPort 22\n", Want(22, false),
     kSaved + "128-ctr # mine\nPort 22\n"},
    {"without_a_saved_line_only_aes_lines_go",
     "Ciphers " + kAes + "\nCiphers aes128-ctr\nCiphers " + kAes + "\n", Want(22, false),
     "Ciphers aes128-ctr\n"},
    {"other_cipher_list_kept_when_option_off", "Ciphers chacha20-poly1305@openssh.com\nPort 22\n",
     Want(2222, false), "Ciphers chacha20-poly1305@openssh.com\nPort 2222\n"},
    {"quoted_port_replaced", "Port \"22\"\n", Want(2200, false), "Port 2200\n"},
    {"comment_right_after_quoted_port_stays_apart", "Port \"22\"# managed\n", Want(2200, false),
     "Port 2200 # managed\n"},
    {"ciphers_keyword_without_arguments_saved_too", "Port 22\nCiphers\n", Want(22, true),
     "Port 22\n" + kSaved + "Ciphers\nCiphers " + kAes + "\n"},
    {"port_and_cipher_change_together", "Port 22\nUsePAM yes\n", Want(2222, true),
     "Port 2222\nUsePAM yes\nCiphers " + kAes + "\n"},
    {"unchanged_settings_change_no_byte", "  Port 22 \t\n#x\nCiphers " + kAes + "\n",
     Want(22, true), "  Port 22 \t\n#x\nCiphers " + kAes + "\n"},
    {"empty_file_gets_both_lines", "", Want(2222, true), "Port 2222\nCiphers " + kAes + "\n"},
};

// Holds no state of its own; it only carries the row to the two TEST_P bodies below.
class SshdConfigEditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(SshdConfigEditTest, ChangesOnlyTheManagedLines) {
  const EditCase& c = GetParam();
  std::string out;
  ASSERT_TRUE(EditSshdConfig(c.before, c.want, &out));
  EXPECT_EQ(out, c.after);
  SshdSettings read;
  // Reading the result back ties `after` to `want`: a row whose expected text were itself wrong
  // would fail here.
  ASSERT_TRUE(ParseSshdConfig(out, &read));
  EXPECT_EQ(read.port, c.want.port);
  EXPECT_EQ(read.aes_only, c.want.aes_only);
  std::string again;
  // The second edit starts from a text that already reads as wanted, so its change is empty and
  // not even a saved comment may be added or moved.
  ASSERT_TRUE(EditSshdConfig(out, c.want, &again));
  EXPECT_EQ(again, out) << "a second identical edit must change nothing";
}

// Needs a real sshd and is skipped without one; the text comparison above still covers the same
// rows.
TEST_P(SshdConfigEditTest, ResultPassesTheDaemonsOwnCheck) {
  if (FindExecutable("/usr/sbin/sshd", "sshd").empty()) GTEST_SKIP() << "no sshd installed";
  const EditCase& c = GetParam();
  TestRoot root;
  std::string out;
  ASSERT_TRUE(EditSshdConfig(c.before, c.want, &out));
  root.Write("etc/ssh/checked_config", out);
  const Status checked = CheckSshdConfig(root.dir(), root.Path("etc/ssh/checked_config"));
  // Compared in both directions, so a row marked as refused also fails when the daemon accepts it.
  EXPECT_EQ(checked.ok(), c.sshd_accepts);
  if (!c.sshd_accepts) {
    // A check that failed with any other code does not count as the expected refusal.
    EXPECT_EQ(checked.code(), OLIBC_ERR_REJECTED);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, SshdConfigEditTest, ::testing::ValuesIn(kEditCases),
                         [](const ::testing::TestParamInfo<EditCase>& info) {
                           // Gives names such as
                           // Corpus/SshdConfigEditTest.ChangesOnlyTheManagedLines/quoted_port_replaced;
                           // without it the rows would be numbered and renamed by every insertion.
                           return std::string(info.param.name);
                         });

TEST(SshdConfigParseTest, ReadsFirstGlobalPortAndCipherOption) {
  const struct {
    std::string text;
    uint32_t port;
    bool aes_only;
  } kCases[] = {
      {"", 22, false},
      {"#Port 2222\n", 22, false},
      {"Port 2222\nPort 22\n", 2222, false},
      {"Match all\nPort 2222\n", 22, false},
      {"PORT\t2222\r\n", 2222, false},
      {"Ciphers " + kAes + "\nCiphers aes128-ctr\n", 22, true},
      {"Ciphers aes128-ctr\nCiphers " + kAes + "\n", 22, false},
      {"Ciphers " + kAes + ",chacha20-poly1305@openssh.com\n", 22, false},
      {"Ciphers aes128-ctr,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com\n", 22, false},
      {"Match User x\nCiphers " + kAes + "\n", 22, false},
  };
  for (const auto& c : kCases) {
    SshdSettings s;
    ASSERT_TRUE(ParseSshdConfig(c.text, &s)) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.aes_only, c.aes_only) << c.text;
  }
}

TEST(SshdConfigParseTest, MalformedFirstGlobalPortFails) {
  // A valid later line does not rescue a bad first one ("Port abc", then "Port 22"), and an open
  // quote ends with its line instead of running into "UsePAM yes". The last text has a good port
  // and fails for the quote in its Ciphers line.
  for (const char* text :
       {"Port abc\n", "Port 0\n", "Port 65536\n", "Port 22 23\n", "Port\n", "Port -1\n",
        "Port +22\n", "Port 0x16\n", "Port 222222\n", "Port 22abc\n", "Port abc\nPort 22\n",
        "Port \"2222\n", "Port \"\nUsePAM yes\n", "Port 22\nCiphers \"aes128-ctr\n"}) {
    SshdSettings s;
    EXPECT_FALSE(ParseSshdConfig(text, &s)) << text;
    // Checked before the editor runs, because that call fails too and may set the thread's last
    // error again.
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_PARSE) << text;
    std::string out;
    EXPECT_FALSE(EditSshdConfig(text, Want(2222, false), &out)) << text;
  }
}

TEST(SshdConfigParseTest, PortParsingIsStrict) {
  // 4294967318 is 2^32 + 22 and would wrap to 22 in 32 bits; the limit of five digits refuses it.
  // "00022" has just five digits and is 22.
  const struct {
    const char* text;
    bool ok;
    uint32_t port;
  } kCases[] = {{"1", true, 1},    {"65535", true, 65535}, {"00022", true, 22},
                {"0", false, 0},   {"65536", false, 0},    {"", false, 0},
                {" 22", false, 0}, {"22 ", false, 0},      {"4294967318", false, 0},
                {"-22", false, 0}, {"2e3", false, 0}};
  for (const auto& c : kCases) {
    uint32_t port = 0;
    EXPECT_EQ(ParsePort(c.text, &port), c.ok) << c.text;
    // After a refusal the value of `port` is not checked; the zeros in those rows are only
    // fillers.
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

// Bytes the daemon reads otherwise than the editor would: never edited.
TEST(SshdConfigParseTest, FilesSshdReadsDifferentlyAreMalformed) {
  // '#' and 16384 x make 16385 bytes, one over the limit even without the newline, which
  // over_long_last_line cuts off.
  const std::string long_comment = "#" + std::string(kMaxSshdConfigLine, 'x') + "\n";
  // The text with the NUL passes its length, since a plain literal would end at the NUL: 7 bytes
  // of "Port 22", the NUL, the newline and 9 of "Port 2022" are 18. In quoted_match sshd sees a
  // Match line, so the port below it would not be global to the daemon.
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      // sshd reads "Port 22Port 2022": a bad port number to it as well.
      {"nul_joining_two_port_lines", std::string("Port 22\0\nPort 2022\n", 18)},
      {"over_long_comment", long_comment + "Port 2022\n"},
      {"over_long_last_line", "Port 2022\n" + long_comment.substr(0, long_comment.size() - 1)},
      {"quoted_keyword", "P\"ort\" 2022\n"},
      {"quoted_match", "\"Match\" all\nPort 2022\n"},
      {"unterminated_quote_in_any_line", "Port 2022\nCiphers " + kAes + "\nCiphers \"aes128-ctr\n"},
      {"unterminated_quote_in_a_match_block", "Port 2022\nMatch User x\n  Banner \"abc\n"},
  };
  for (const auto& c : kCases) {
    SshdSettings s;
    EXPECT_FALSE(ParseSshdConfig(c.text, &s)) << c.name;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_PARSE) << c.name;
    // A marker value: a refused edit must not write to its output, not even to clear it.
    std::string out = "untouched";
    EXPECT_FALSE(EditSshdConfig(c.text, Want(2345, true), &out)) << c.name;
    EXPECT_EQ(out, "untouched") << c.name;
  }
  // The longest line still read.
  SshdSettings s;
  // '#', 16382 x and the newline are 16384 bytes, so the newline is counted in the limit.
  const std::string longest = "#" + std::string(kMaxSshdConfigLine - 2, 'x') + "\n";
  EXPECT_TRUE(ParseSshdConfig(longest + "Port 2022\n", &s));
  EXPECT_EQ(s.port, 2022u);
}

// A file the reader refuses is logged once, with the number of the line
// that decided it.
TEST(SshdConfigParseTest, ARefusedFileIsLoggedOnceWithItsLine) {
  // Line numbers start at 1 and run on through Match blocks, as the third row shows.
  const struct {
    std::string text;
    const char* logged;
  } kCases[] = {
      {"Port 22\nCiphers \"aes128-ctr\n", "sshd configuration line 2: too long"},
      {"# a\n# b\nPort 0\n", "sshd configuration line 3: a Port line we cannot read"},
      {"Port 22\nMatch User x\n  Banner \"abc\n", "sshd configuration line 3: too long"},
  };
  for (const auto& c : kCases) {
    // Must exist before the parse to catch what it logs.
    LogCapture log;
    SshdSettings s;
    EXPECT_FALSE(ParseSshdConfig(c.text, &s)) << c.text;
    EXPECT_EQ(log.Count(c.logged), 1) << c.text;
    // Counts the common beginning of these messages, so a second one with another line number or
    // reason fails the test too.
    EXPECT_EQ(log.Count("sshd configuration line"), 1) << c.text;
  }
}

// A NUL byte ends the line's text for sshd, which joins the next line on;
// the reading is sshd's (as sshd -T shows it), and a joined line is kept
// byte for byte: one the edit would have to change is refused.
TEST(SshdConfigParseTest, NulBytesAreReadAsTheDaemonReadsThem) {
  // Puts the NUL in as a single char, because a literal holding one would be cut there when
  // converted to std::string.
  const auto Nul = [](const char* before, const char* after) {
    return std::string(before) + '\0' + after;
  };
  // In the first row sshd reads "# aPort 2022": the "b" after the NUL is lost and the port line
  // becomes comment, so the port is 22 and a new line is appended. In the refused row the text is
  // "Port 2209 #cPort 2210"; the port is readable, but its line is a joined one.
  const struct {
    const char* name;
    std::string text;
    uint32_t port;        // as sshd -T shows it
    std::string edited;   // the file after a change to port 2345; "" when refused
  } kCases[] = {
      {"in_a_comment_that_takes_in_the_next_line", Nul("# a", "b\nPort 2022\n"), 22,
       Nul("# a", "b\nPort 2022\nPort 2345\n")},
      {"in_a_comment_after_the_port", Nul("Port 2022\n# a", "b\n"), 2022,
       Nul("Port 2345\n# a", "b\n")},
      {"in_a_match_block", Nul("Port 2022\nMatch all\n#", "\n"), 2022,
       Nul("Port 2345\nMatch all\n#", "\n")},
      {"ending_the_port_line_at_its_comment", Nul("Port 2209 #c", "\nPort 2210\n"), 2209, ""},
      // A line appended after it would be joined on: it goes before it.
      {"in_the_last_line", Nul("UsePAM yes\n# a", "b\n"), 22,
       Nul("UsePAM yes\nPort 2345\n# a", "b\n")},
      {"in_an_open_last_line", Nul("# a", "b"), 22, Nul("Port 2345\n# a", "b")},
  };
  for (const auto& c : kCases) {
    SshdSettings s;
    ASSERT_TRUE(ParseSshdConfig(c.text, &s)) << c.name;
    EXPECT_EQ(s.port, c.port) << c.name;
    std::string out = "untouched";
    const bool edited = EditSshdConfig(c.text, Want(2345, false), &out);
    // An empty `edited` stands for a refusal, which works because no accepted row results in an
    // empty file.
    EXPECT_EQ(edited, !c.edited.empty()) << c.name;
    EXPECT_EQ(out, c.edited.empty() ? std::string("untouched") : c.edited) << c.name;
  }
}

// Turning the cipher option off takes out only the line the editor wrote;
// an administrator's own Ciphers line stays byte for byte, even when it
// names the AES set, so the option may still read as on afterwards.
TEST(SshdConfigEditTest, CipherOptionOffKeepsTheAdministratorsOwnLines) {
  // Reads as the AES set but differs from the line the editor writes, so it must be taken for the
  // administrator's own.
  const std::string kOtherOrder =
      "aes256-ctr,aes128-ctr,aes192-ctr,aes256-gcm@openssh.com,aes128-gcm@openssh.com";
  // Only the third row loses a line, the one spelled just as the editor writes it. An equals sign,
  // a second space or a lower-case keyword is enough to keep a line.
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } kCases[] = {
      {"own_aes_line_in_another_order", "port = 22\nciphers " + kOtherOrder + "\nUsePAM yes\n",
       "port = 22\nciphers " + kOtherOrder + "\nUsePAM yes\n"},
      {"own_aes_line_in_the_editors_order_but_other_spelling",
       "Ciphers=" + kAes + " # mine\nCiphers  " + kAes + "\r\nPort 22\n",
       "Ciphers=" + kAes + " # mine\nCiphers  " + kAes + "\r\nPort 22\n"},
      {"editors_line_goes_own_aes_line_after_it_stays",
       "Ciphers " + kAes + "\r\nciphers " + kOtherOrder + "\r\n",
       "ciphers " + kOtherOrder + "\r\n"},
      {"saved_line_not_restored_over_a_hand_edited_aes_line",
       kSaved + "Ciphers aes128-ctr\nCiphers " + kOtherOrder + "\n",
       kSaved + "Ciphers aes128-ctr\nCiphers " + kOtherOrder + "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // Each text already reads as port 22, two of them by default, so only the cipher option is
    // asked to change. The result is not checked for aes_only, which may still be true.
    ASSERT_TRUE(EditSshdConfig(c.before, Want(22, false), &out));
    EXPECT_EQ(out, c.after);
  }
}

// Cipher option on, then off: the administrator's file comes back byte for
// byte, whatever its Ciphers line looked like.
TEST(SshdConfigEditTest, CipherOptionOnThenOffGivesTheFileBack) {
  // None of these reads as AES-only at first. In the fourth, the first line is saved and restored,
  // while the global AES line after it must survive although it looks like the editor's own: with
  // a saved line present, only the AES line directly below the comment is taken out.
  const std::string kCases[] = {
      "Ciphers chacha20-poly1305@openssh.com\nPort 22\n",
      "# mine\r\n\tCIPHERS=aes128-ctr,chacha20-poly1305@openssh.com   # why\r\nPort 2200\r\n",
      "Port 22\nCiphers \"aes256-ctr\"",
      "Ciphers aes128-ctr\nCiphers " + kAes + "\nMatch User x\n  Ciphers " + kAes + "\n",
      "UsePAM yes\nMatch all\n  X11Forwarding no\n",
      "UsePAM yes",
      "",
  };
  for (const std::string& before : kCases) {
    std::string on, off;
    ASSERT_TRUE(EditSshdConfig(before, Want(2222, true), &on)) << before;
    SshdSettings read;
    ASSERT_TRUE(ParseSshdConfig(on, &read));
    // Rules out a first edit that did nothing, which would make the comparison below pass without
    // testing anything.
    EXPECT_TRUE(read.aes_only) << on;
    ASSERT_TRUE(EditSshdConfig(on, Want(2222, false), &off)) << on;
    std::string back;
    // The reference is the port change alone, not `before` itself, since both edits above also ask
    // for port 2222.
    ASSERT_TRUE(EditSshdConfig(before, Want(2222, false), &back));
    EXPECT_EQ(off, back) << "on then off must equal the port change alone:\n" << before;
  }
}

TEST(SshdConfigParseTest, IncludeArgumentsInOrder) {
  // One line can give several arguments, the commented line gives none, and the quotes around "d
  // e" go while its space stays.
  EXPECT_EQ(IncludeArguments("Include /a/*.conf b\n#Include c\nMatch all\n  include \"d e\"\n"),
            (std::vector<std::string>{"/a/*.conf", "b", "d e"}));
  EXPECT_TRUE(IncludeArguments("Port 22\n").empty());
}

}  // namespace
}  // namespace orva

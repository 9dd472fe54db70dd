// The board's subnet from the camera serial, the serial's canonical form, the operator's board address check
// and the deploy stamp.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fmt/format.h>

#include "board/board_address.h"

namespace orx::board {
namespace {

TEST(BoardSubnet, WorkedExampleAndCaseInsensitiveDigits) {
  EXPECT_EQ(*board_subnet_from_serial("ORX1F2E3D4C5B6A7980"), "10.61.123");
  EXPECT_EQ(*board_subnet_from_serial("ORX1f2e3d4c5b6a7980"), "10.61.123");
  // Tabs, newlines and carriage returns around the serial are trimmed before the canonical check,
  // so a serial pasted with its line ending still gives the same subnet.
  EXPECT_EQ(*board_subnet_from_serial(" \t\nORX1F2e3D4c5B6a7980\r\n "), "10.61.123");
  // A non-breaking space around a pasted serial is white space too.
  EXPECT_EQ(*board_subnet_from_serial("\xC2\xA0ORX1F2E3D4C5B6A7980\xE3\x80\x80"), "10.61.123");
}

// Independent check of the folding rule over many serials: SHA-512 from OpenSSL's one-shot helper, the rule
// written out as the table of chosen digest bytes reads it.
TEST(BoardSubnet, FoldingRuleOverManySerials) {
  // The product wraps modulo 2^32 in unsigned arithmetic, and %016X pads it to 16 uppercase hex
  // digits, so each serial is "ORX" plus 16 characters: 19 bytes plus the terminator fill the
  // 20-byte buffer exactly.
  for (unsigned i = 0; i < 4096; ++i) {
    char serial[20];
    std::snprintf(serial, sizeof serial, "ORX%016X", i * 2654435761u);
    // The hashed text uses only the 16 digits after "ORX". The loop below lowercases them, and the
    // text ends in a newline, so any other spelling of the same serial hashes identically.
    std::string text = "ax_uid: 0x" + std::string(serial + 3) + "\n";
    for (char& c : text)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    unsigned char md[64];
    unsigned int len = 0;
    // EVP_Digest writes 64 bytes for SHA-512 into md and sets len. Only the first two bytes decide
    // the subnet.
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha512(), nullptr);
    int x = md[0], y = md[1];
    // Trace for x=200, y=199: b0=200, and x equals b0, so j=201, giving a=201, b=200. Trace for
    // x=255, y=254: b0=255 (capped), and x equals b0, so j wraps to 0, giving a=0, b=254.
    int b0 = std::min(y + 1, 255);
    int j = x == b0 ? (x + 1) & 0xFF : x;
    int a = j == 255 ? 253 : j;
    int b = b0 == 255 ? 254 : b0;
    auto subnet = board_subnet_from_serial(serial);
    ASSERT_TRUE(subnet);
    EXPECT_EQ(*subnet, fmt::format("10.{}.{}", a, b)) << serial;
    // These bounds follow from the mapping: b0 is at least 1 because y is at least 0, and each 255
    // is replaced by 253 or 254.
    EXPECT_NE(a, 255);
    EXPECT_NE(b, 255);
    EXPECT_NE(b, 0);
  }
}

TEST(BoardSubnet, NonCanonicalSerialsAreRefusedQuotedTrimmed) {
  // A cut-off multi-byte sequence is no space: trimming must not take the character after it along.
  const char* bad[] = {"orx1F2E3D4C5B6A7980",
                       "ORX1F2E3D4C5B6A798",
                       "ORX1F2E3D4C5B6A79801",
                       "ORX1F2E3D4C5B6A79G0",
                       "ORX1F2E3D4C5B6A79\xC3\xA9",
                       "ORX1F2E3D4C5B6A7980\xE2\x80"
                       "1",
                       "\xE2\x80"
                       "1ORX1F2E3D4C5B6A7980",
                       "",
                       "ORX"};
  // Each bad serial is refused both bare and padded with spaces and a newline. The message quotes
  // s without the padding, so trimming happens before the serial is quoted.
  for (const char* s : bad) {
    EXPECT_FALSE(is_canonical_serial(s)) << s;
    auto r = board_subnet_from_serial(std::string("  ") + s + "\n");
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().code, "deploy_no_board");
    EXPECT_EQ(r.error().message,
              fmt::format("not a canonical device serial number: {} (should be ORX plus 16 hex characters)", s));
    // A refused serial carries no detail text, only the code and the one-line message.
    EXPECT_EQ(r.error().detail, "");
  }
  // Hex digits after the prefix may be either case, while a lowercase "orx" prefix is refused.
  EXPECT_TRUE(is_canonical_serial("ORXabcdefABCDEF0123"));
}

TEST(BoardHost, OnlyUserAtHostReachesSsh) {
  const char* good[] = {"10.61.123.1", "root@10.61.123.1", "board.local", "u-1@h_2", "Board-7.lan"};
  for (const char* h : good) EXPECT_FALSE(board_host_problem(h)) << h;
  const std::string only = " (only ASCII letters, digits, \".\", \"_\" and \"-\" may name the user and the host)";
  // The first case holds both a leading "-" and a space but reports white space, so the white
  // space check comes before the leading "-" check. "root@-o..." shows the leading "-" is also
  // checked on the host after "@".
  const std::pair<std::string, std::string> bad[] = {
      {"-oProxyCommand=touch /tmp/x", "it contains white space"},
      {"-oProxyCommand=x", "it begins with \"-\""},
      {"root@-oProxyCommand=x", "it begins with \"-\""},
      {"10.1.2.1 extra", "it contains white space"},
      {"10.1.2.1:22", "it contains \":\" (a port or an IPv6 address cannot be given here)"},
      {"fe80::1", "it contains \":\" (a port or an IPv6 address cannot be given here)"},
      {"@10.1.2.1", "the user before \"@\" is empty"},
      {"root@", "the host after \"@\" is empty"},
      {"root@root@10.1.2.1", "it contains more than one \"@\" (the form is [user@]host)"},
      {"a\x01"
       "b",
       "it contains a control character"},
      {"", "the address is empty"},
      // What scp, ssh's configuration tokens or the rollback hint's JSON would read as something else.
      {"10.1.2.1/x", "it contains \"/\"" + only},
      {"[10.1.2.1]", "it contains \"[\"" + only},
      {"root@%h", "it contains \"%\"" + only},
      {"$HOST", "it contains \"$\"" + only},
      {"a\"b", "it contains \"\"\"" + only},
      {"a'b", "it contains \"'\"" + only},
      {"a\\b", "it contains \"\\\"" + only},
      {"b\xC3\xA9", "it contains a byte that is not ASCII" + only},
  };
  // Each address must produce exactly its reason text, not merely some problem.
  for (const auto& [h, why] : bad) {
    auto problem = board_host_problem(h);
    ASSERT_TRUE(problem) << h;
    EXPECT_EQ(*problem, why) << h;
  }
}

TEST(BackupFolder, OnlyTheBoardsBackupNaming) {
  // A trailing slash and a numeric suffix such as "-1" are both accepted.
  const char* good[] = {"/root/calib-backup-20250101-000000", "/root/calib-backup-20250101-000000-1/",
                        "/opt/dravolune-q218/calibration.bak-old"};
  for (const char* d : good) EXPECT_FALSE(backup_folder_problem(d, "/root")) << d;
  // A home folder given with a trailing slash still matches its backups.
  EXPECT_FALSE(backup_folder_problem("/data/b/calib-backup-1", "/data/b/"));
  // These cases cover a relative path, an empty suffix after "calib-backup-", a folder under
  // another home, and a name outside both accepted patterns.
  const char* elsewhere[] = {"calib-backup-1", "root/calib-backup-1",  "/root/calib-backup-",
                             "/etc",           "/root/other-backup-1", "/data/b/calib-backup-1"};
  for (const char* d : elsewhere) {
    auto problem = backup_folder_problem(d, "/root");
    ASSERT_TRUE(problem) << d;
    EXPECT_EQ(*problem, fmt::format("{} is not a calibration backup of the board (expected /root/calib-backup-* or "
                                    "/opt/dravolune-q218/calibration.bak-*)",
                                    d));
  }
  // A name that has the right prefix but holds ";", "..", a space or a quote gets the separate
  // "unexpected characters" reason.
  const char* odd[] = {"/root/calib-backup-1;reboot", "/root/calib-backup-1/../../etc", "/root/calib-backup-..",
                       "/root/calib-backup-a b", "/root/calib-backup-\"x"};
  for (const char* d : odd) {
    auto problem = backup_folder_problem(d, "/root");
    ASSERT_TRUE(problem) << d;
    EXPECT_EQ(*problem,
              fmt::format("{} is not a calibration backup of the board (unexpected characters in its name)", d));
  }
}

TEST(DeployStamp, UtcDigitsAndTheEpochFloor) {
  using namespace std::chrono;
  // 1700000000 seconds after the epoch is 22:13:20 UTC on 14 November 2023, written as
  // YYYYMMDD-HHMMSS.
  EXPECT_EQ(deploy_stamp(system_clock::time_point(seconds(1700000000))), "20231114-221320");
  // A time before the epoch gives the same stamp as the epoch itself.
  EXPECT_EQ(deploy_stamp(system_clock::time_point(seconds(-5))), "19700101-000000");
  EXPECT_EQ(deploy_stamp(system_clock::time_point(seconds(0))), "19700101-000000");
}

}  // namespace
}  // namespace orx::board

// Region blocking and the free-text white list on sqlite3-made tables and location files.
#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "cu_sock.h"
#include "cu_wtb.h"
#include "policydb.h"
#include "policydb_region.h"
#include "policydb_test_env.h"

namespace {

using policydb::test::Tree;

// The regions a new table holds, in order, with their names in UTF-8.
const char* const kRegions[][2] = {
    {"Abroad", "其它"},    {"Hongkong", "香港"}, {"Macao", "澳门"},       {"Taiwan", "台湾"},   {"Beijing", "北京"},
    {"Tianjin", "天津"},   {"Shanghai", "上海"}, {"Chongqing", "重庆"},   {"Neimenggu", "内蒙古"}, {"Xinjiang", "新疆"},
    {"Xizang", "西藏"},    {"Ningxia", "宁夏"},  {"Guangxi", "广西"},     {"Heilongjiang", "黑龙江"}, {"Jilin", "吉林"},
    {"Liaoning", "辽宁"},  {"Hebei", "河北"},    {"Shanxi1", "山西"},     {"Qinghai", "青海"},  {"Shandong", "山东"},
    {"Henan", "河南"},     {"Jiangsu", "江苏"},  {"Anhui", "安徽"},       {"Zhejiang", "浙江"}, {"Fujian", "福建"},
    {"Jiangxi", "江西"},   {"Hunan", "湖南"},    {"Hubei", "湖北"},       {"Guangdong", "广东"}, {"Hainan", "海南"},
    {"Gansu", "甘肃"},     {"Shanxi2", "陕西"},  {"Sichuan", "四川"},     {"Guizhou", "贵州"},  {"Yunnan", "云南"},
};

// Converts through iconv into a 64-byte buffer, which holds every region name in the table with
// room to spare; on failure it records a test failure and returns whatever was converted.
std::string to_gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in = utf8;
  std::string out(64, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t left = in.size();
  size_t room = out.size();
  EXPECT_NE(iconv(cd, &src, &left, &dst, &room), static_cast<size_t>(-1));
  iconv_close(cd);
  // room is the unused space left after conversion, so this keeps only the bytes written.
  out.resize(out.size() - room);
  return out;
}

// Writes two uppercase hex digits per byte, the same form as sqlite's hex(), so the two can be
// compared as text.
std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A parse failure is recorded with the text, and 0 is returned.
uint32_t ip(const char* text) {
  uint32_t v = 0;
  EXPECT_TRUE(cu_sock_IPTo32bits(&v, text)) << text;
  return v;
}

// The buffer starts at 256 bytes; the text is copied by its length before the buffer is freed.
std::string black_list() {
  wtb* w = wtb_make("", 256);
  policydb_black2_getlist(w);
  std::string out(wtb_GetTextString(w), static_cast<size_t>(wtb_GetTextLength(w)));
  wtb_free(w);
  return out;
}

// 127.0.0.0/8 is in 广东, 10.0.0.0/8 in 北京.
void make_places(const Tree& t) {
  // Replaces any existing iplook table through the sqlite3 shell. low and high are inclusive
  // numeric bounds of the two /8 blocks, and district is stored as raw bytes through the cast, so
  // they reach the lookup unchanged.
  ASSERT_EQ(policydb::test::run_shell(
                "sqlite3 " + policydb::test::quoted(t.db("iplook.db")) +
                " \"drop table if exists iplook; create table iplook(num integer, low integer, high integer, district text, note text);"
                " insert into iplook values(1, 2130706432, 2147483647, cast(x'B9E3B6AB' as text), 'lo');"
                " insert into iplook values(2, 167772160, 184549375, cast(x'B1B1BEA9' as text), 'ten');\""),
            0);
}

// A fresh database gets one row per kRegions entry in that order, each with block 0. The list
// output is one CRLF line per entry, led by TransparentProxy, so 36 lines come before Total.
TEST(Region, ANewDatabaseIsSeededWithTheRegionsInGbk) {
  Tree t;
  t.make_default_db();
  ASSERT_EQ(t.init(), 1);
  const std::string rows = t.sql("select region, hex(region_gbk), block from wc_black2 order by rowid");
  std::string want;
  for (const auto& r : kRegions) want += std::string(r[0]) + "|" + hex(to_gbk(r[1])) + "|0\n";
  EXPECT_EQ(rows, want);
  std::string list = "  \"TransparentProxy\":\"0\",\r\n";
  for (const auto& r : kRegions) list += std::string("  \"") + r[0] + "\":\"0\",\r\n";
  list += "  \"Total\":\"36\"\r\n";
  EXPECT_EQ(black_list(), list);
  // The seeded white text is a single comment line, so nothing is listed.
  EXPECT_EQ(t.sql("select white_txt from wc_white2"), "#White Lists IP Below\r\n\n");
}

// The region lookup goes address to location row to region name to block flag. A white-list hit is
// a separate query; blocking itself does not consult it, as the reload checks show.
TEST(Region, BlockingARegionRefusesItsClientsUnlessWhiteListed) {
  Tree t;
  t.make_default_db();
  make_places(t);
  ASSERT_EQ(t.init(), 1);
  EXPECT_EQ(policydb_black2_CanBlock_2(ip("127.0.0.1")), 0);
  ASSERT_EQ(policydb_black2_modify("Guangdong", 1), 1);
  EXPECT_EQ(policydb_black2_CanBlock_2(ip("127.0.0.1")), 1);
  EXPECT_EQ(policydb_black2_CanBlock("127.9.9.9"), 1);
  EXPECT_EQ(policydb_black2_CanBlock("10.0.0.1"), 0);   // 北京 is open
  EXPECT_EQ(policydb_black2_CanBlock("192.0.2.1"), 0);  // in no range
  // A null address is never blocked.
  EXPECT_EQ(policydb_black2_CanBlock(nullptr), 0);
  EXPECT_EQ(policydb::region::blocked_names(), std::vector<std::string>{"Guangdong"});
  // Twice: true, nothing moves.
  ASSERT_EQ(policydb_black2_modify("Guangdong", 1), 1);
  EXPECT_EQ(policydb::region::blocked_names(), std::vector<std::string>{"Guangdong"});
  // 34 is the 35 regions less Guangdong, so the repeated block did not leave Guangdong on both
  // lists.
  EXPECT_EQ(policydb::region::open_names().size(), 34u);
  // An unknown name is refused.
  EXPECT_EQ(policydb_black2_modify("Atlantis", 1), 0);
  EXPECT_EQ(policydb_black2_modify("guangdong", 0), 0);  // names are compared with case
  const std::string list = black_list();
  // Blocked regions are listed first, straight after TransparentProxy and ahead of Abroad, the
  // first row in table order.
  EXPECT_EQ(list.find("  \"TransparentProxy\":\"0\",\r\n  \"Guangdong\":\"1\",\r\n  \"Abroad\":\"0\",\r\n"), 0u) << list;
  EXPECT_NE(list.find("  \"Total\":\"36\"\r\n"), std::string::npos);
  // The white list exempts; the flag survives a reload.
  ASSERT_EQ(policydb_white2_modify("127.0.0.1\n"), 1);
  EXPECT_EQ(policydb_white2_IsHit_2(ip("127.0.0.1")), 1);
  EXPECT_EQ(policydb_white2_IsHit_2(ip("127.0.0.2")), 0);
  // After reload, both the block flag (written to the row, as the query below shows) and the white
  // text come back.
  ASSERT_EQ(t.reload(), 1);
  EXPECT_EQ(policydb_black2_CanBlock("127.0.0.1"), 1);
  EXPECT_EQ(policydb_white2_IsHit("127.0.0.1"), 1);
  EXPECT_EQ(t.sql("select block from wc_black2 where region='Guangdong'"), "1\n");
  ASSERT_EQ(policydb_black2_modify("Guangdong", 0), 1);
  EXPECT_EQ(policydb_black2_CanBlock("127.0.0.1"), 0);
  // An unblocked region is appended at the end of the open list, not back in table order.
  EXPECT_EQ(policydb::region::open_names().back(), "Guangdong");
  // The transparent-proxy switch is a setting, not a row.
  ASSERT_EQ(policydb_black2_modify("TransparentProxy", 1), 1);
  EXPECT_EQ(policydb_system_get_BlockTransparentProxyAccess(), 1);
  EXPECT_EQ(black_list().find("  \"TransparentProxy\":\"1\",\r\n"), 0u);
}

// make_places is never called, so no iplook table exists: even with Abroad blocked, an address
// resolves to no region and passes.
TEST(Region, NoLocationTableBlocksNobody) {
  Tree t;
  t.make_default_db();
  ASSERT_EQ(t.init(), 1);
  ASSERT_EQ(policydb_black2_modify("Abroad", 1), 1);
  EXPECT_EQ(policydb_black2_CanBlock("8.8.8.8"), 0);
}

// Every row blocked gives 35 + 16 = 51 blocked regions against room for 50. Extra15, the last one
// inserted, is refused with a logged error. Open1 stays the only open row.
TEST(Region, ArraysHoldFiftyEachAndAMoveIntoAFullOneUpdatesOnlyTheRow) {
  Tree t;
  t.make_default_db();
  ASSERT_EQ(t.init(), 1);
  std::string sql = "update wc_black2 set block=1;";
  for (int i = 0; i < 16; ++i) {
    sql += "insert into wc_black2(region, region_gbk, block) values('Extra" + std::to_string(i) + "', 'x', 1);";
  }
  sql += "insert into wc_black2(region, region_gbk, block) values('Open1', 'o', 0);";
  t.sql(sql);
  ASSERT_EQ(t.reload(), 1);
  EXPECT_NE(t.err().find("[zazudaza -> config] 'wc_black2'->array space not enough(region=Extra15)!\r\n"),
            std::string::npos)
      << t.err();
  EXPECT_EQ(policydb::region::blocked_names().size(), 50u);
  // The call succeeds and the row is updated, but with the blocked array full, Open1 stays in the
  // open array in memory.
  ASSERT_EQ(policydb_black2_modify("Open1", 1), 1);  // the blocked array is full
  EXPECT_EQ(policydb::region::open_names(), std::vector<std::string>{"Open1"});
  EXPECT_EQ(t.sql("select block from wc_black2 where region='Open1'"), "1\n");
}

// One complete white-list text, an address to probe, and whether that address must be listed.
struct WhiteCase {
  const char* text;
  const char* address;
  bool listed;
};

TEST(Region, WhiteListLinesAsOneTable) {
  Tree t;
  t.make_default_db();
  ASSERT_EQ(t.init(), 1);
  EXPECT_EQ(policydb_white2_IsHit("10.0.0.1"), 0);  // empty: no range, no lock
  const WhiteCase cases[] = {
      {"10.1.2.3/8", "10.0.0.1", true},
      {"10.1.2.3/8", "10.255.255.255", true},
      {"10.1.2.3/8", "11.0.0.0", false},
      {"192.168.1.7/32", "192.168.1.7", true},
      {"192.168.1.7/32", "192.168.1.8", false},
      {"1.2.3.4 - 1.2.3.9", "1.2.3.4", true},
      {"1.2.3.4 - 1.2.3.9", "1.2.3.9", true},
      {"1.2.3.4 - 1.2.3.9", "1.2.3.10", false},
      {"1.2.3.4#office", "1.2.3.4", true},
      {"1.2.3.4x", "1.2.3.4", false},
      {"  \t1.2.3.4  \r", "1.2.3.4", true},
      // An address before its block: the rest of the block is still listed.
      {"10.1.1.1\n10.0.0.0/8", "10.200.0.1", true},
      {"10.0.0.5 - 10.0.0.9\n10.0.0.1 - 10.0.0.6\n", "10.0.0.8", true},
  };
  for (const WhiteCase& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(policydb_white2_modify(c.text), 1);
    EXPECT_EQ(policydb_white2_IsHit(c.address), c.listed ? 1 : 0) << c.address;
  }
  // One byte over the 16384 limit is refused with a logged error; exactly 16384 is accepted.
  const std::string big(16385, '#');
  const std::string err = t.errors_of([&] { EXPECT_EQ(policydb_white2_modify(big.c_str()), 0); });
  EXPECT_EQ(err, "[zazudaza -> config] white2 text content length too big (>16384)!\r\n");
  EXPECT_EQ(policydb_white2_modify(std::string(16384, '#').c_str()), 1);
  // A null text is refused.
  EXPECT_EQ(policydb_white2_modify(nullptr), 0);
  wtb* w = wtb_make("", 256);
  ASSERT_EQ(policydb_white2_modify("#a \"b\"\r\n1.1.1.1\r\n"), 1);
  // The stored text comes back with quotes, CR and LF escaped as \", \r and \n.
  policydb_white2_getlist(w);
  EXPECT_EQ(std::string(wtb_GetTextString(w), static_cast<size_t>(wtb_GetTextLength(w))),
            "  \"White2ListContent\":\"#a \\\"b\\\"\\r\\n1.1.1.1\\r\\n\"");
  wtb_free(w);
  EXPECT_EQ(policydb_white2_IsHit("1.1.1.1"), 1);
}

// Random lines of overlapping ranges against a brute-force set of listed addresses.
TEST(Region, OverlappingWhiteLinesAgreeWithABruteForceSet) {
  // Each of 30 rounds builds 12 lines within offsets 0 to 511 above 10.0.0.0. Kinds are a single
  // address, a dash range up to 39 wide clipped at 511, or a /28 to /32 block. For example, offset
  // 300 with /28 gives size 16 and base 300 & ~15 = 288, listing offsets 288 to 303.
  Tree t;
  t.make_default_db();
  ASSERT_EQ(t.init(), 1);
  const uint32_t seed = 462;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 30; ++round) {
    std::string text;
    std::set<uint32_t> listed;  // last octet of 10.0.0.x and 10.0.1.x: 0..511
    for (int line = 0; line < 12; ++line) {
      const uint32_t a = rng() % 512;
      const int kind = static_cast<int>(rng() % 3);
      auto dotted = [](uint32_t n) { return "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256); };
      if (kind == 0) {
        text += dotted(a) + "\n";
        listed.insert(a);
      } else if (kind == 1) {
        const uint32_t b = std::min<uint32_t>(511, a + rng() % 40);
        text += dotted(a) + " - " + dotted(b) + "\n";
        for (uint32_t x = a; x <= b; ++x) listed.insert(x);
      } else {
        const int prefix = 28 + static_cast<int>(rng() % 5);
        const uint32_t size = 1u << (32 - prefix);
        text += dotted(a) + "/" + std::to_string(prefix) + "\n";
        for (uint32_t x = a & ~(size - 1); x < (a & ~(size - 1)) + size; ++x) listed.insert(x);
      }
    }
    ASSERT_EQ(policydb_white2_modify(text.c_str()), 1);
    // Offsets 512 to 519 lie past every line, so they must read as unlisted.
    for (uint32_t x = 0; x < 520; ++x) {
      ASSERT_EQ(policydb_white2_IsHit_2(ip("10.0.0.0") + x) == 1, listed.count(x) == 1) << text << " at " << x;
    }
    const auto ranges = policydb::region::white_ranges();
    // The stored ranges must be sorted and separated by at least one address, so overlapping or
    // touching lines have been merged.
    for (size_t i = 1; i < ranges.size(); ++i) ASSERT_GT(ranges[i].low, ranges[i - 1].high + 1);
  }
}

}  // namespace

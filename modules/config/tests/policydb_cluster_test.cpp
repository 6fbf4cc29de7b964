// The cluster settings through their exports over a database made by the sqlite3 CLI: rows read
// back by the CLI, the loader's reading of what another process wrote, and failing statements
// (a trigger raising abort) that must leave memory as it was.
#include <gtest/gtest.h>

#include <string>

#include "cu_malloc.h"
#include "policydb.h"
#include "policydb_test_env.h"

namespace policydb::test {
namespace {

// A copy the export handed out, as a text ("(null)" for NULL), freed here.
std::string taken(char* text) {
  // NULL is shown as "(null)", so an output left unset differs from one set to an empty text.
  std::string s = text ? text : "(null)";
  // Each copy is freed once, tagged with "test" and this line.
  if (text) _cu_free(text, "test", __LINE__);
  return s;
}

// Outputs start as NULL, so any the getter leaves alone read "(null)"; the parts are binding, auth
// and note joined by '|'.
std::string master() {
  char* b = nullptr;
  char* a = nullptr;
  char* n = nullptr;
  policydb_cluster_GetMaster(&b, &a, &n);
  return taken(b) + "|" + taken(a) + "|" + taken(n);
}

// Joins host, auth, ids and note with '|', in the getter's output order.
std::string slave() {
  char* h = nullptr;
  char* a = nullptr;
  char* i = nullptr;
  char* n = nullptr;
  policydb_cluster_GetSlave(&h, &a, &i, &n);
  return taken(h) + "|" + taken(a) + "|" + taken(i) + "|" + taken(n);
}

// Every test starts from the default database and an init that answered 1.
class ClusterSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    t.make_default_db();
    ASSERT_EQ(t.init(), 1);
  }
  Tree t;
};

TEST_F(ClusterSettings, LoaderCreatesBothTablesEmpty) {
  EXPECT_EQ(t.sql("select count(*) from wc_cmaster; select count(*) from wc_cslave"), "0\n0\n");
  EXPECT_EQ(master(), "(null)|(null)|(null)");
  EXPECT_EQ(slave(), "(null)|(null)|(null)|(null)");
}

// Each table holds one row: a later change rewrites it, so the CLI shows only the latest values; a
// NULL note is stored and read back as an empty text.
TEST_F(ClusterSettings, FirstChangeInsertsTheRowTheNextUpdatesIt) {
  ASSERT_EQ(policydb_cluster_ModifyMaster("127.0.0.1:9090", "pw", "first"), 1);
  EXPECT_EQ(t.sql("select binding, auth, note from wc_cmaster"), "127.0.0.1:9090|pw|first\n");
  ASSERT_EQ(policydb_cluster_ModifyMaster("9091", "pw2", nullptr), 1);
  EXPECT_EQ(t.sql("select binding, auth, note from wc_cmaster"), "9091|pw2|\n");
  EXPECT_EQ(master(), "9091|pw2|");

  ASSERT_EQ(policydb_cluster_ModifySlave("10.0.0.1:9090", "pw", "s1", nullptr), 1);
  ASSERT_EQ(policydb_cluster_ModifySlave("10.0.0.2:9090", "pw", "s2", "n"), 1);
  EXPECT_EQ(t.sql("select host, auth, ids, note from wc_cslave"), "10.0.0.2:9090|pw|s2|n\n");
  EXPECT_EQ(slave(), "10.0.0.2:9090|pw|s2|n");
}

// An empty binding or host is written as '' yet read back as unset, while empty auth, ids and
// notes come back as empty texts.
TEST_F(ClusterSettings, EmptyAddressIsStoredButReadAsUnset) {
  ASSERT_EQ(policydb_cluster_ModifyMaster("", "pw", ""), 1);
  EXPECT_EQ(t.sql("select quote(binding), auth from wc_cmaster"), "''|pw\n");
  EXPECT_EQ(master(), "(null)|pw|");
  ASSERT_EQ(policydb_cluster_ModifySlave("", "", "", nullptr), 1);
  EXPECT_EQ(slave(), "(null)|||");
}

// Host, auth and ids are each required; a NULL in any one of them answers 0 before any row is
// written, whereas a NULL note is accepted.
TEST_F(ClusterSettings, SlaveWithoutHostAuthOrIdsIsRefusedUntouched) {
  EXPECT_EQ(policydb_cluster_ModifySlave("h", "a", nullptr, "n"), 0);
  EXPECT_EQ(policydb_cluster_ModifySlave("h", nullptr, "i", "n"), 0);
  EXPECT_EQ(policydb_cluster_ModifySlave(nullptr, "a", "i", "n"), 0);
  EXPECT_EQ(t.sql("select count(*) from wc_cslave"), "0\n");
  EXPECT_EQ(slave(), "(null)|(null)|(null)|(null)");
}

// The text holds quotes, a semicolon and a comment marker; it must reach the row byte for byte and
// survive a reload.
TEST_F(ClusterSettings, QuotesAndBlanksRoundTrip) {
  const char* text = "it's \"quoted\"; drop table wc_cmaster; --";
  ASSERT_EQ(policydb_cluster_ModifyMaster("1.2.3.4:80", text, text), 1);
  EXPECT_EQ(t.sql("select auth from wc_cmaster"), std::string(text) + "\n");
  EXPECT_EQ(master(), std::string("1.2.3.4:80|") + text + "|" + text);
  ASSERT_EQ(t.reload(), 1);
  EXPECT_EQ(master(), std::string("1.2.3.4:80|") + text + "|" + text);
}

// Of the two master rows the first one inserted is loaded; a NULL cell reads as unset, unlike a
// NULL note passed to the setter, which reads as empty.
TEST_F(ClusterSettings, LoaderReadsTheFirstRowNullCellsUnset) {
  ASSERT_EQ(t.sql("insert into wc_cmaster values('', 'pw', NULL); insert into wc_cmaster values('x:1', 'b', 'c');"
                  "insert into wc_cslave values('m:9090', NULL, 'id', 'note')"),
            "");
  ASSERT_EQ(t.reload(), 1);
  EXPECT_EQ(master(), "(null)|pw|(null)");
  EXPECT_EQ(slave(), "m:9090|(null)|id|note");
}

// A NULL output pointer is skipped; a call with every output NULL must simply return.
TEST_F(ClusterSettings, GettersFillOnlyTheOutputsGiven) {
  ASSERT_EQ(policydb_cluster_ModifyMaster("b:1", "a", "n"), 1);
  char* auth = nullptr;
  policydb_cluster_GetMaster(nullptr, &auth, nullptr);
  EXPECT_EQ(taken(auth), "a");
  policydb_cluster_GetSlave(nullptr, nullptr, nullptr, nullptr);
}

// A statement the database refuses answers false with its line and leaves memory as it was.
struct TriggerCase {
  // SQL that makes one kind of statement on one table fail.
  const char* trigger;
  // True when the slave setter is the one called.
  bool slave;
  // The exact error line expected on the error stream.
  const char* line;
};
// Update triggers need a row already present so that the setter updates; insert triggers need an
// empty table.
const TriggerCase kTriggers[] = {
    {"create trigger t before update on wc_cmaster begin select raise(abort, 'no'); end", false,
     "[zazudaza -> config] update 'wc_cmaster' table error!\r\n"},
    {"create trigger t before insert on wc_cmaster begin select raise(abort, 'no'); end", false,
     "[zazudaza -> config] insert 'wc_cmaster' table error!\r\n"},
    {"create trigger t before update on wc_cslave begin select raise(abort, 'no'); end", true,
     "[zazudaza -> config] update 'wc_cslave' table error!\r\n"},
    {"create trigger t before insert on wc_cslave begin select raise(abort, 'no'); end", true,
     "[zazudaza -> config] insert 'wc_cslave' table error!\r\n"},
};

TEST_F(ClusterSettings, RefusedStatementAnswersFalseMemoryUnchanged) {
  for (const TriggerCase& c : kTriggers) {
    SCOPED_TRACE(c.trigger);
    // Drops the previous case's trigger and rows, so each case starts with no rows.
    ASSERT_EQ(t.sql("drop trigger if exists t; delete from wc_cmaster; delete from wc_cslave"), "");
    // Seeding rows first makes the next change an update; with no rows it is an insert.
    const bool update = std::string(c.trigger).find("update") != std::string::npos;
    if (update) {
      ASSERT_EQ(policydb_cluster_ModifyMaster("old:1", "old", "old"), 1);
      ASSERT_EQ(policydb_cluster_ModifySlave("old:1", "old", "old", "old"), 1);
    }
    const std::string before_master = master();
    const std::string before_slave = slave();
    ASSERT_EQ(t.sql(c.trigger), "");
    uint8_t answer = 1;
    // errors_of returns what was written to the error stream while the lambda ran.
    const std::string lines = t.errors_of([&] {
      answer = c.slave ? policydb_cluster_ModifySlave("new:2", "new", "new", "new")
                       : policydb_cluster_ModifyMaster("new:2", "new", "new");
    });
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(lines, c.line);
    // Both getters are compared in full, so the table that was not touched must also stay as it
    // was.
    EXPECT_EQ(master(), before_master);
    EXPECT_EQ(slave(), before_slave);
  }
}

// With no database file, init still answers 1, but every change answers 0 and leaves the settings
// unset.
TEST(ClusterSettingsWithoutDatabase, ChangesAnswerFalseAndNothingIsSet) {
  Tree t;  // no database file
  ASSERT_EQ(t.init(), 1);
  EXPECT_EQ(policydb_cluster_ModifyMaster("1:1", "a", "b"), 0);
  EXPECT_EQ(policydb_cluster_ModifySlave("1:1", "a", "b", "c"), 0);
  EXPECT_EQ(master(), "(null)|(null)|(null)");
  EXPECT_EQ(slave(), "(null)|(null)|(null)|(null)");
}

}  // namespace
}  // namespace policydb::test

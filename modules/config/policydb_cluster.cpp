// Cluster settings: the master's binding and password, the slave's master host, password and id.
// Changes write the one row first (update, else insert) and memory second; a failed statement
// leaves memory as it was.
//
// Locks: a change holds the database lock throughout and the cluster lock only while it replaces
// memory; reads take the cluster lock alone.
#include "policydb_cluster.h"

#include "cu_lib.h"
#include "cu_sem.h"
#include "policydb.h"
#include "policydb_internal.h"
#include "vor_kit.h"

#include <atomic>
#include <optional>
#include <string>

namespace policydb::cluster {

namespace {

using Text = std::optional<std::string>;

struct Settings {
  Text binding, master_auth, master_note;
  Text host, slave_auth, ids, slave_note;
};

struct Store {
  std::atomic<cu_sem*> lock{nullptr};
  Settings settings;
};

Store& store() {
  static Store s;
  return s;
}

class ClusterLock : public vor::SemLock {
 public:
  ClusterLock() : vor::SemLock(store().lock.load(std::memory_order_acquire)) {}
};

// A stored cell: none for SQL NULL; an address column also none when empty.
Text text_of(const char* cell, bool address) {
  if (!cell || (address && !*cell)) return std::nullopt;
  return std::string(cell);
}

Text given(const char* text, bool address) { return text_of(text ? text : "", address); }

// Reads the first row of a SELECT into the texts; false when the statement failed.
bool read_row(const char* select, Text* const* out, int columns, int address_column) {
  Result r = exec(select);
  if (!r) return false;
  if (rows(r.get()) < 1) return true;
  const char* cells[4] = {};
  for (int c = 0; c < columns; ++c) {
    if (!cell(r.get(), c, 0, &cells[c])) return true;
  }
  for (int c = 0; c < columns; ++c) *out[c] = text_of(cells[c], c == address_column);
  return true;
}

// One row's statements and messages.
struct Table {
  const char* update;
  const char* insert;
  const char* update_error;
  const char* insert_error;
};

constexpr Table kMaster = {
    "update wc_cmaster set binding='%s', auth='%s', note='%s'",
    "insert into wc_cmaster(binding, auth, note) values('%s', '%s', '%s')",
    "[zazudaza -> config] update 'wc_cmaster' table error!\r\n",
    "[zazudaza -> config] insert 'wc_cmaster' table error!\r\n",
};
constexpr Table kSlave = {
    "update wc_cslave set host='%s', auth='%s', ids='%s', note='%s'",
    "insert into wc_cslave(host, auth, ids, note) values('%s', '%s', '%s', '%s')",
    "[zazudaza -> config] update 'wc_cslave' table error!\r\n",
    "[zazudaza -> config] insert 'wc_cslave' table error!\r\n",
};

// Runs the update, and the insert when the update changed no row (the caller holds the database
// lock); true when a statement changed a row.
template <typename... Escaped>
bool store_row(const Table& table, const Escaped&... texts) {
  Result r = exec_format(table.update, texts.c_str()...);
  if (!r) {
    report_error("%s", table.update_error);
    return false;
  }
  if (rows(r.get()) > 0) return true;
  r = exec_format(table.insert, texts.c_str()...);
  if (!r) {
    report_error("%s", table.insert_error);
    return false;
  }
  return rows(r.get()) > 0;
}

// A new copy for the caller (freed with _cu_free), or NULL when unset.
void copy_out(const Text& text, char** out) {
  if (out) *out = text ? cu_strdup(text->c_str()) : nullptr;
}

}  // namespace

void load() {
  Store& s = store();
  if (!s.lock.load()) s.lock.store(cu_sem_malloc(), std::memory_order_release);
  if (!db()) return;
  Settings loaded;
  {
    DbLock db_lock;
    exec("create table if not exists wc_cmaster(binding varchar(128), auth varchar(128), note text)");
    exec("create table if not exists wc_cslave(host varchar(128), auth varchar(128), ids varchar(128), note text)");
    Text* master[] = {&loaded.binding, &loaded.master_auth, &loaded.master_note};
    if (!read_row("select binding, auth, note from wc_cmaster limit 1", master, 3, 0)) {
      report_error("[zazudaza -> config] read 'wc_cmaster' table error!\r\n");
    }
    Text* slave[] = {&loaded.host, &loaded.slave_auth, &loaded.ids, &loaded.slave_note};
    if (!read_row("select host, auth, ids, note from wc_cslave limit 1", slave, 4, 0)) {
      report_error("[zazudaza -> config] read 'wc_cslave' table error!\r\n");
    }
  }
  ClusterLock lock;
  s.settings = std::move(loaded);
}

void reset() {
  ClusterLock lock;
  store().settings = {};
}

}  // namespace policydb::cluster

using namespace policydb;
using namespace policydb::cluster;

uint8_t policydb_cluster_ModifyMaster(const char* binding, const char* auth, const char* note) {
  DbLock db_lock;
  if (!db_lock.held()) return 0;
  if (!store_row(kMaster, escape(binding), escape(auth), escape(note))) return 0;
  ClusterLock lock;
  Settings& s = store().settings;
  s.binding = given(binding, true);
  s.master_auth = given(auth, false);
  s.master_note = given(note, false);
  return 1;
}

uint8_t policydb_cluster_ModifySlave(const char* host, const char* auth, const char* ids, const char* note) {
  if (!host || !auth || !ids) return 0;
  DbLock db_lock;
  if (!db_lock.held()) return 0;
  if (!store_row(kSlave, escape(host), escape(auth), escape(ids), escape(note))) return 0;
  ClusterLock lock;
  Settings& s = store().settings;
  s.host = given(host, true);
  s.slave_auth = given(auth, false);
  s.ids = given(ids, false);
  s.slave_note = given(note, false);
  return 1;
}

void policydb_cluster_GetMaster(char** binding, char** auth, char** note) {
  ClusterLock lock;
  const Settings& s = store().settings;
  copy_out(s.binding, binding);
  copy_out(s.master_auth, auth);
  copy_out(s.master_note, note);
}

void policydb_cluster_GetSlave(char** host, char** auth, char** ids, char** note) {
  ClusterLock lock;
  const Settings& s = store().settings;
  copy_out(s.host, host);
  copy_out(s.slave_auth, auth);
  copy_out(s.ids, ids);
  copy_out(s.slave_note, note);
}

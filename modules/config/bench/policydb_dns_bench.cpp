// Costs of the DNS questions: a balance pick per balance type over 10,000 addresses (a tenth not
// usable: disabled, since checks would reach outside the loopback network), a redirect look-up
// among 100,000 records, each at 1 and 8 threads; and the load of those rows beside the sqlite3
// CLI reading the same rows. nameres is replaced by do-nothing calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "policydb.h"
#include "policydb_dns.h"
#include "policydb_test_env.h"

extern "C" {
bool nameres_set_MaxNumOfDNSCache(uint32_t) { return true; }
bool nameres_set_MinTTLOfDNSCache(uint32_t) { return true; }
bool nameres_set_MaxRetryingTimes(uint32_t) { return true; }
bool nameres_set_DNSType(uint32_t) { return true; }
bool nameres_set_DefaultRedirectIP(const char*) { return true; }
bool nameres_BindSetUp(void) { return true; }
#define UPSTREAM(n) \
  bool nameres_set_CustomUpstreamDNS##n(const char*) { return true; }
UPSTREAM(1) UPSTREAM(2) UPSTREAM(3) UPSTREAM(4) UPSTREAM(5) UPSTREAM(6) UPSTREAM(7) UPSTREAM(8)
#undef UPSTREAM
}

namespace {

using policydb::test::Tree;

std::unique_ptr<Tree> g_tree;

constexpr char kRows[] =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 99999) "
    "INSERT INTO nameres_redirect(domain, ip, ttl, enable, note) SELECT 'host' || i || '.example', '10.1.' || "
    "(i / 256 % 256) || '.' || (i % 256), 60, 1, 'note' FROM n; "
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 9999) "
    "INSERT INTO nameres_balance(ip, enable, checking, note) SELECT '10.2.' || (i / 256) || '.' || (i % 256), "
    "i % 10 != 0, 0, '' FROM n;";

// The store with its rows, made once for every benchmark.
Tree& tree() {
  if (!g_tree) {
    g_tree = std::make_unique<Tree>();
    g_tree->make_default_db();
    g_tree->init("[system]\ndisplay_console=0\n");  // creates the tables
    g_tree->sql(kRows);
    g_tree->reload();
  }
  return *g_tree;
}

void BM_BalanceHit(benchmark::State& state) {
  if (state.thread_index() == 0) {
    tree();
    policydb_dns_system_set_DNSRedirectBalanceType(static_cast<uint8_t>(state.range(0)));
  }
  uint32_t client = 0x0A000001u + static_cast<uint32_t>(state.thread_index()) * 7919u;
  const std::string text = "10.0.0." + std::to_string(state.thread_index());
  for (auto _ : state) {
    uint32_t picked = 0;
    benchmark::DoNotOptimize(policydb_dns_balance_Hit(client++, text.c_str(), &picked));
  }
}
BENCHMARK(BM_BalanceHit)->ArgName("type")->DenseRange(0, 3)->Threads(1)->Threads(8)->UseRealTime();

void BM_RedirectHit(benchmark::State& state) {
  if (state.thread_index() == 0) tree();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 12345u;
  char note[64];
  for (auto _ : state) {
    const std::string domain = "host" + std::to_string(i++ % 100000) + ".example";
    uint32_t ip = 0, ttl = 0;
    benchmark::DoNotOptimize(policydb_dns_redirect_hit(domain.c_str(), &ip, &ttl, nullptr, note, 63));
  }
}
BENCHMARK(BM_RedirectHit)->Threads(1)->Threads(8)->UseRealTime();

// The whole store loaded again (100,000 records, 10,000 addresses and every other family).
void BM_LoadRows(benchmark::State& state) {
  tree();
  for (auto _ : state) tree().reload();
}
BENCHMARK(BM_LoadRows)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sqlite3 CLI reading the same rows into nothing.
void BM_Sqlite3CliReadsTheRows(benchmark::State& state) {
  const std::string db = tree().db();
  for (auto _ : state) {
    vor::test::run_shell("sqlite3 " + policydb::test::quoted(db) +
                         " 'select domain, ip, ttl, enable, note from nameres_redirect order by wid limit 100000; "
                         "select ip, enable, checking, note from nameres_balance order by wid limit 10000' "
                         ">/dev/null");
  }
}
BENCHMARK(BM_Sqlite3CliReadsTheRows)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Costs of the per-request questions of IP location, region blocking and page-view counting:
// look-ups in 500,000 ranges (and the time to load them), the region test with 50 regions
// blocked and 1,000 white-list lines, and policydb_stat_IsHit with 0, 100 and 1,000 rules; at 1
// and 20 threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "policydb.h"
#include "policydb_stat.h"
#include "policydb_test_env.h"
#include "vor_tempdir.h"

#include <filesystem>

namespace {

using policydb::test::Tree;

constexpr int kRanges = 500000;
std::unique_ptr<Tree> g_tree;
std::string g_kind;  // what the tree in g_tree was made for; kept across a benchmark's runs

// One iplook.db of 500,000 disjoint ranges of 8,000 addresses each (district "d<i % 35>"), num
// the INTEGER PRIMARY KEY when indexed; made once and linked into every tree.
const std::string& iplook_file(bool indexed) {
  static vor::test::TempDir dir;
  static std::string files[2];
  std::string& file = files[indexed ? 1 : 0];
  if (!file.empty()) return file;
  const std::string csv = dir.file("rows.csv");
  if (!std::filesystem::exists(csv)) {
    std::ofstream out(csv);
    for (int i = 0; i < kRanges; ++i) {
      const uint64_t low = uint64_t(i) * 8000;
      out << i + 1 << ',' << low << ',' << low + 7999 << ",d" << i % 35 << ",n\n";
    }
  }
  file = dir.file(indexed ? "indexed.db" : "plain.db");
  policydb::test::run_shell("sqlite3 " + policydb::test::quoted(file) + " 'create table iplook(num integer" +
                            (indexed ? " primary key" : "") +
                            ", low integer, high integer, district text, note text)' '.mode csv' '.import " + csv +
                            " iplook'");
  return file;
}

// A store with the location file; after(tree) runs once it is loaded. Made once per kind.
template <typename After>
void use_tree(const std::string& kind, bool indexed, After after) {
  if (g_kind == kind) return;
  g_tree.reset();
  g_tree = std::make_unique<Tree>();
  g_tree->make_default_db();
  std::filesystem::remove(g_tree->db("iplook.db"));
  std::filesystem::create_symlink(iplook_file(indexed), g_tree->db("iplook.db"));
  g_tree->init("[system]\ndisplay_console=0\n");
  after(*g_tree);
  g_kind = kind;
}
void use_tree(const std::string& kind) {
  use_tree(kind, true, [](Tree&) {});
}

// Loading 500,000 ranges, num without an index (every page of 1,000 scans the table) and with one.
void BM_IplookLoad(benchmark::State& state) {
  const bool indexed = state.range(0) != 0;
  iplook_file(indexed);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    g_kind.clear();
    use_tree(indexed ? "load-indexed" : "load-plain", indexed, [](Tree&) {});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_IplookLoad)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IplookLookup(benchmark::State& state) {
  if (state.thread_index() == 0) use_tree("lookup");
  std::mt19937 rng(static_cast<uint32_t>(state.thread_index()));
  char area[16];
  for (auto _ : state) {
    const uint32_t a = rng() % (uint32_t(kRanges) * 8000u);
    char ip[16];
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    benchmark::DoNotOptimize(policydb_iplook_GetLocation(ip, area, 10, nullptr, 0));
  }
}
BENCHMARK(BM_IplookLookup)->Threads(1)->Threads(20)->UseRealTime();

// 50 regions blocked (the 35 seeded and 15 more, "d0" the last of them): the client's range is
// "d0", so every blocked region is compared and the 1,000 white-list lines are asked too.
void BM_RegionTest(benchmark::State& state) {
  if (state.thread_index() == 0) {
    use_tree("region", true, [](Tree& t) {
      std::string sql = "update wc_black2 set block=1;";
      for (int i = 0; i < 15; ++i) {
        sql += "insert into wc_black2(region, region_gbk, block) values('R" + std::to_string(i) + "', 'd" +
               std::to_string(i < 14 ? i + 1 : 0) + "', 1);";
      }
      t.sql(sql);
      t.reload();
      std::string text;
      for (int i = 0; i < 1000; ++i) text += "192.168." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
      policydb_white2_modify(text.c_str());
    });
  }
  const uint32_t client = 0;  // 0.0.0.0 lies in range 1 ("d0")
  for (auto _ : state) {
    benchmark::DoNotOptimize(policydb_black2_CanBlock_2(client) && !policydb_white2_IsHit_2(client));
  }
}
BENCHMARK(BM_RegionTest)->Threads(1)->Threads(20)->UseRealTime();

bool fake_address(int64_t, char* out, int32_t size) {
  std::snprintf(out, static_cast<size_t>(size), "%s", "10.1.2.3");
  return true;
}

void BM_StatIsHit(benchmark::State& state) {
  if (state.thread_index() == 0) {
    const int64_t rules = state.range(0);
    use_tree("stat" + std::to_string(rules), true, [rules](Tree&) {
      for (int64_t i = 1; i <= rules; ++i) {
        policydb_stat_append(("site/p" + std::to_string(i) + "/*").c_str(), 0, 0, nullptr, nullptr);
      }
    });
    policydb::stat::hooks().client_address = fake_address;
  }
  for (auto _ : state) benchmark::DoNotOptimize(policydb_stat_IsHit(1, "site/p1/x", 0));
}
BENCHMARK(BM_StatIsHit)->Arg(0)->Arg(100)->Arg(1000)->Threads(1)->Threads(20)->UseRealTime();

}  // namespace

/*
 * Creates the private dump folder and prunes old reports from it. keep_newest_reports groups .txt,
 * .dmp and .zip files by stem and dates each group by the modification time of its newest file. It
 * then removes whole groups, oldest first, until keep groups remain.
 */
#include "fp_dumpdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

namespace vor::faultpost {
namespace {

namespace fs = std::filesystem;

bool is_report_file(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".txt" || ext == ".dmp" || ext == ".zip";
}

// A file whose stat fails counts as time 0, so its report sorts as oldest.
time_t mtime_of(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_mtime : 0;
}

}  // namespace

// When mkdir reports EEXIST, the existing entry is accepted if it is a folder, with its
// permissions left unchanged.
bool make_dump_dir(const std::string& dir, std::string* why) {
  std::string reason;
  struct stat st {};
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    reason = strerror(errno);
  } else if (stat(dir.c_str(), &st) != 0) {
    reason = strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    reason = "not a folder";
  }
  if (why) *why = reason;
  return reason.empty();
}

void keep_newest_reports(const std::string& dir, size_t keep) {
  struct Report {
    time_t newest = 0;
    std::vector<fs::path> files;
  };
  std::map<std::string, Report> reports;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec) || !is_report_file(e.path())) continue;
    Report& r = reports[e.path().stem().string()];
    r.newest = std::max(r.newest, mtime_of(e.path()));
    r.files.push_back(e.path());
  }
  if (reports.size() <= keep) return;
  std::vector<std::pair<time_t, std::string>> order;
  for (const auto& [stem, r] : reports) order.emplace_back(r.newest, stem);
  std::sort(order.begin(), order.end());  // oldest first; same second: by name
  // Example: with 25 reports and keep 20, the condition i + 20 < 25 holds for i from 0 to 4, so
  // the five oldest are removed. Removal errors land in ec and are not reported.
  for (size_t i = 0; i + keep < order.size(); ++i)
    for (const auto& f : reports[order[i].second].files) fs::remove(f, ec);
}

}  // namespace vor::faultpost

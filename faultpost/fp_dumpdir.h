// The dump folder: its creation (private: dumps hold secrets) and the bounds that keep a crash
// loop from filling the disk.
#pragma once
#include <time.h>

#include <string>

namespace vor::faultpost {

constexpr size_t kKeptReports = 20;
constexpr int kRecentReportLimit = 5;
constexpr time_t kRecentWindowSeconds = 600;

// Makes the folder (0700) when missing; false when it is not a usable folder, with the reason
// in *why when given.
bool make_dump_dir(const std::string& dir, std::string* why = nullptr);

// Removes the files of all but the newest keep reports (a report: the files sharing one stem).
void keep_newest_reports(const std::string& dir, size_t keep);

// How many report texts in dir were written within window seconds before now.
int recent_report_texts(const std::string& dir, time_t now, time_t window);

}  // namespace vor::faultpost

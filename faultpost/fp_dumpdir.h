// The dump folder: its creation (private: dumps hold secrets) and the bounds that keep a crash
// loop from filling the disk.
#pragma once
#include <string>

namespace vor::faultpost {

constexpr size_t kKeptReports = 20;

// Makes the folder (0700) when missing; false when it is not a usable folder, with the reason
// in *why when given.
bool make_dump_dir(const std::string& dir, std::string* why = nullptr);

// Removes the files of all but the newest keep reports (a report: the files sharing one stem).
void keep_newest_reports(const std::string& dir, size_t keep);

}  // namespace vor::faultpost

// One run of the reporter: read the crashed process's record, write its report, signal it,
// upload the report and start the daemon again.
#pragma once
#include <string>
#include <vector>

#include "fp_upload.h"

namespace vor::faultpost {

struct RunOptions {
  std::string self_dir;  // folder of the reporter's executable
  UploadPolicy upload;
};

// The descriptor the crashed process waits on for the dump being written.
constexpr int kEventDescriptor = 3;
// How long the restart waits for the crashed process to be gone; past it, no restart (the old
// process still holds the lock and ports the new one needs).
constexpr int kExitWaitMs = 60000;

void run_faultpost(const std::vector<std::string>& args, const RunOptions& options);

// Folder of /proc/self/exe.
std::string own_folder();

// True when the crashed daemon is managed by systemd (which restarts it itself).
bool restarted_by_systemd(const std::string& daemon_cmdline);

}  // namespace vor::faultpost

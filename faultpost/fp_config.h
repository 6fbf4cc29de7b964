// ../config/faultpost.ini, section [faultpost].
#pragma once
#include <stdint.h>

#include <string>

namespace vor::faultpost {

struct Settings {
  std::string upload_endpoint;  // host[:port]; empty: no archive, no upload
  uint64_t dump_max_mib = 512;
};

// The settings of the file; defaults for what it lacks or when it cannot be read.
Settings read_settings(const std::string& path);

}  // namespace vor::faultpost

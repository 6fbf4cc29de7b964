/*
 * Reads an INI-style settings file line by line and keeps only keys that sit inside the
 * [faultpost] section. Blank lines and lines starting with ';' or '#' are skipped, keys and values
 * are trimmed of spaces, tabs and carriage returns, and a later duplicate key overwrites an
 * earlier one. A missing or unreadable file yields the default Settings.
 */
#include "fp_config.h"

#include <cstdlib>
#include <fstream>

namespace vor::faultpost {
namespace {

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

Settings read_settings(const std::string& path) {
  Settings s;
  std::ifstream in(path);
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      in_section = line == "[faultpost]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, eq));
    const std::string value = trimmed(line.substr(eq + 1));
    if (key == "upload_endpoint") {
      s.upload_endpoint = value;
    } else if (key == "dump_max_mib") {
      char* end = nullptr;
      const unsigned long long v = strtoull(value.c_str(), &end, 10);
      // The value counts only when every character is a digit after trimming: "256" sets 256,
      // while "256M" or an empty value leaves the default of 512.
      if (end != value.c_str() && *end == '\0') s.dump_max_mib = v;
    }
  }
  return s;
}

}  // namespace vor::faultpost

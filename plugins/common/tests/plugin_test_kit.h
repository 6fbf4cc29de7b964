// Test helpers for the plug-ins: heads from text, a recording Output, an ini in a temporary file.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_parser.h"
#include "plugin_common.h"
#include "vor_tempdir.h"

namespace vor::plugins::test {

struct ParserFree {
  void operator()(http_parser* p) const { http_parser_free(p); }
};
using Head = std::unique_ptr<http_parser, ParserFree>;

// A parsed head from its lines (each ending in "\r\n"); the blank line is added.
inline Head make_head(const std::string& text) {
  Head head(http_parser_make());
  const std::string whole = text + "\r\n";
  http_parser_parse(head.get(), whole.data(), static_cast<int32_t>(whole.size()));
  http_parser_buildIndex(head.get());
  return head;
}

inline std::string text_of(http_parser* head) {
  return std::string(http_parser_GetStr(head), static_cast<size_t>(http_parser_GetLen(head)));
}

class RecordingOutput : public Output {
 public:
  void console(const std::string& line) override { add(out_, line); }
  void console_err(const std::string& line) override { add(err_, line); }
  void edge_error(const std::string& line) override { add(edge_, line); }
  std::vector<std::string> out() const { return get(out_); }
  std::vector<std::string> err() const { return get(err_); }
  std::vector<std::string> edge() const { return get(edge_); }

 private:
  void add(std::vector<std::string>& to, const std::string& line) {
    std::lock_guard<std::mutex> held(mu_);
    to.push_back(line);
  }
  std::vector<std::string> get(const std::vector<std::string>& from) const {
    std::lock_guard<std::mutex> held(mu_);
    return from;
  }
  mutable std::mutex mu_;
  std::vector<std::string> out_, err_, edge_;
};

// An ini text in a temporary folder as name, removed with the object.
class IniFile {
 public:
  explicit IniFile(const std::string& text, const std::string& name = "plugin.ini") : path_(dir_.file(name)) {
    write(path_, text);
  }
  static void write(const std::string& path, const std::string& text) { vor::test::write_file(path, text); }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  vor::test::TempDir dir_;
  std::string path_;
};

}  // namespace vor::plugins::test

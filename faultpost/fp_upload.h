// The report archive and its upload as a multipart form.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fp_record.h"

namespace vor::faultpost {

// Letters, digits and "-._~" stay; a blank becomes "+"; any other byte "%XX".
std::string url_encode(const std::string& text);

// The form as the upload sends it: head (fields and the file part's head), the archive's bytes,
// then tail (the part's end and the closing line).
struct MultipartForm {
  std::string head;
  std::string tail;
};
MultipartForm build_form(const CrashRecord& record, const std::string& archive_path);
extern const char kFormContentType[];

// Packs the files that can be opened into a new zip; false only when it cannot be created.
bool zip_files(const std::string& archive, const std::vector<std::string>& files);

// POSTs head + the file's bytes + tail to url; true when a response was read to its end.
bool http_post_file(const std::string& url, const MultipartForm& form, const std::string& file);

struct UploadPolicy {
  int attempts = 3;
  std::chrono::milliseconds wait_after_failure{5000};
};

// Zips extra files, report text and dump, uploads them (a few attempts) and deletes the
// archive whatever happened; true when an attempt succeeded.
bool upload_report(const std::string& endpoint, const CrashRecord& record,
                   const std::string& base_name, const UploadPolicy& policy = {});

std::string upload_url(const std::string& endpoint);

}  // namespace vor::faultpost

/*
 * Packs a report's files into a zip archive and posts it as multipart form data. upload_report
 * zips the record's extra files with the .txt and .dmp. build_form makes the form fields and
 * file-part header as head and the closing delimiter as tail. http_post_file streams head, the
 * archive from disk and tail through feed_body, with the total length set in advance. The archive
 * is deleted after the last attempt, whether it was sent or not.
 */
#include "fp_upload.h"

#include <curl/curl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace vor::faultpost {
namespace {

constexpr char kDelimiter[] = "-----------------------------1981023eabcd1234";

std::string field_part(const char* name, const std::string& value) {
  return std::string(kDelimiter) + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"\r\n\r\n" + value + "\r\n";
}

std::string file_name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One entry, dated with the file's last access in UTC, written in pieces (dumps are large).
void add_entry(zipFile zip, const std::string& path) {
  FILE* in = fopen(path.c_str(), "rb");
  // A file that cannot be opened is left out of the archive without error.
  if (!in) return;
  struct stat st {};
  zip_fileinfo info{};
  if (fstat(fileno(in), &st) == 0) {
    struct tm tm {};
    gmtime_r(&st.st_atime, &tm);
    // minizip takes the month from 0 to 11 like tm_mon, and the full year, hence the 1900 added.
    info.tmz_date = {static_cast<uInt>(tm.tm_sec), static_cast<uInt>(tm.tm_min),
                     static_cast<uInt>(tm.tm_hour), static_cast<uInt>(tm.tm_mday),
                     static_cast<uInt>(tm.tm_mon), static_cast<uInt>(tm.tm_year + 1900)};
  }
  if (zipOpenNewFileInZip(zip, file_name_of(path).c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                          Z_DEFLATED, Z_DEFAULT_COMPRESSION) == ZIP_OK) {
    char chunk[1 << 16];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, in)) > 0;)
      if (zipWriteInFileInZip(zip, chunk, static_cast<unsigned>(n)) != ZIP_OK) break;
    zipCloseFileInZip(zip);
  }
  fclose(in);
}

// Feeds head, the archive from disk, then tail to libcurl.
struct BodySource {
  const MultipartForm* form;
  FILE* file;
  size_t head_sent = 0, tail_sent = 0;
};

size_t feed_body(char* out, size_t size, size_t count, void* user) {
  auto* src = static_cast<BodySource*>(user);
  const size_t room = size * count;
  const std::string& head = src->form->head;
  // Each call fills at most room bytes: first the rest of head, then file bytes, then tail;
  // answering 0 once the tail is spent ends the body for libcurl.
  if (src->head_sent < head.size()) {
    const size_t n = std::min(room, head.size() - src->head_sent);
    memcpy(out, head.data() + src->head_sent, n);
    src->head_sent += n;
    return n;
  }
  if (src->file) {
    const size_t n = fread(out, 1, room, src->file);
    if (n > 0) return n;
    // A read error aborts the transfer; end of file moves on to the tail.
    if (ferror(src->file)) return CURL_READFUNC_ABORT;
    src->file = nullptr;
  }
  const std::string& tail = src->form->tail;
  const size_t n = std::min(room, tail.size() - src->tail_sent);
  memcpy(out, tail.data() + src->tail_sent, n);
  src->tail_sent += n;
  return n;
}

size_t collect_response(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

const char kFormContentType[] =
    "Content-Type: multipart/form-data; boundary=---------------------------1981023eabcd1234";

std::string url_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Unreserved characters pass, a space becomes '+', and every other byte becomes %XX in
    // upper-case hex: "a b/c" gives "a+b%2Fc".
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

MultipartForm build_form(const CrashRecord& record, const std::string& archive_path) {
  MultipartForm form;
  // Field order: product key, version, version detail, report id, then type, which is "crash" for
  // 0 and "deadlock" for any other value.
  form.head = field_part("product_key", record.product_key) +
              field_part("product_ver", record.product_version) +
              field_part("product_ver_detail", record.product_version_detail) +
              field_part("report_id", std::to_string(record.report_id)) +
              field_part("type", record.type == 0 ? "crash" : "deadlock");
  form.head += std::string(kDelimiter) +
               "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
               url_encode(archive_path) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // The tail ends the file part and the whole form with the delimiter followed by "--".
  form.tail = std::string("\r\n") + kDelimiter + "--\r\n";
  return form;
}

bool zip_files(const std::string& archive, const std::vector<std::string>& files) {
  zipFile zip = zipOpen(archive.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return false;
  for (const auto& f : files) add_entry(zip, f);
  zipClose(zip, nullptr);
  // True once the archive opened, even if some entries were left out.
  return true;
}

bool http_post_file(const std::string& url, const MultipartForm& form, const std::string& file) {
  FILE* in = fopen(file.c_str(), "rb");
  if (!in) return false;
  struct stat st {};
  if (fstat(fileno(in), &st) != 0) {
    fclose(in);
    return false;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    fclose(in);
    return false;
  }
  BodySource src{&form, in};
  std::string response;
  curl_slist* headers = curl_slist_append(nullptr, kFormContentType);
  // An empty Expect header stops libcurl from sending Expect: 100-continue and waiting for the
  // server's answer before the body.
  headers = curl_slist_append(headers, "Expect:");
  const curl_off_t total =
      static_cast<curl_off_t>(form.head.size() + form.tail.size()) + st.st_size;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, feed_body);
  curl_easy_setopt(curl, CURLOPT_READDATA, &src);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, total);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_response);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  // NOSIGNAL keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // No CURLOPT_PROXY: libcurl then follows the machine's proxy environment (http_proxy,
  // all_proxy, no_proxy).
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // A peer that stalls below 1 byte/s for 60 s is given up on.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  fclose(in);
  return ok;
}

std::string upload_url(const std::string& endpoint) {
  return "http://" + endpoint + "/faultpost/uploaddumpfile.php";
}

bool upload_report(const std::string& endpoint, const CrashRecord& record,
                   const std::string& base_name, const UploadPolicy& policy) {
  const std::string archive = base_name + ".zip";
  std::vector<std::string> files = record.extra_files;
  files.push_back(base_name + ".txt");
  files.push_back(base_name + ".dmp");
  bool sent = false;
  if (zip_files(archive, files)) {
    const MultipartForm form = build_form(record, archive);
    // Up to policy.attempts posts, with the wait after each failure, the last one included; zero
    // attempts send nothing and answer false.
    for (int attempt = 0; attempt < policy.attempts && !sent; ++attempt) {
      sent = http_post_file(upload_url(endpoint), form, archive);
      if (!sent) std::this_thread::sleep_for(policy.wait_after_failure);
    }
  }
  unlink(archive.c_str());
  return sent;
}

}  // namespace vor::faultpost

// For the extraction tests: tar.gz and zip archives built in memory with
// libarchive's writer (member names stored exactly as given, hostile ones
// included), and a listing of what landed on disk. The Windows build has no
// libarchive: there it builds zips of files and folders with the test zip
// writer, the form of the Windows downloads.
#pragma once

#ifdef _WIN32
#include "zip/zip_builder.h"
#else
#include <archive.h>
#include <archive_entry.h>
#endif
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace hostingtest {

struct archiveMember {
  enum class kind { file, dir, symlink, hardlink };
  std::string name;
  std::string data;  // file contents
  kind type = kind::file;
  std::string link;  // target of a symlink or hard link

  static archiveMember file(std::string name, std::string data) { return {std::move(name), std::move(data)}; }
  static archiveMember dir(std::string name) { return {std::move(name), "", kind::dir}; }
  static archiveMember symlink(std::string name, std::string target) {
    return {std::move(name), "", kind::symlink, std::move(target)};
  }
  static archiveMember hardlink(std::string name, std::string target) {
    return {std::move(name), "", kind::hardlink, std::move(target)};
  }
};

enum class archiveFormat { tgz, zip };

#ifdef _WIN32
inline std::string buildArchive(archiveFormat format, const std::vector<archiveMember>& members) {
  if (format != archiveFormat::zip) ADD_FAILURE() << "only zip archives are built on Windows";
  std::vector<ziptest::entry> entries;
  for (const archiveMember& m : members) {
    if (m.type == archiveMember::kind::file) {
      entries.push_back(ziptest::entry::deflated(m.name, m.data));
    } else if (m.type == archiveMember::kind::dir) {
      entries.push_back(ziptest::entry::stored(m.name.ends_with('/') ? m.name : m.name + "/", ""));
    } else {
      ADD_FAILURE() << m.name << ": links are not built on Windows";
    }
  }
  return ziptest::buildZip(entries);
}
#else
inline std::string buildArchive(archiveFormat format, const std::vector<archiveMember>& members) {
  std::string out;
  archive* a = archive_write_new();
  if (format == archiveFormat::tgz) {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_set_format_zip(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  auto onWrite = [](archive*, void* ud, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(a, &out, nullptr, onWrite, nullptr, nullptr) != ARCHIVE_OK) {
    ADD_FAILURE() << "archive_write_open2: " << archive_error_string(a);
  }
  for (const archiveMember& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    switch (m.type) {
      case archiveMember::kind::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case archiveMember::kind::dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case archiveMember::kind::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      case archiveMember::kind::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.link.c_str());
        archive_entry_set_size(e, 0);
        break;
    }
    if (archive_write_header(a, e) < ARCHIVE_WARN) ADD_FAILURE() << m.name << ": " << archive_error_string(a);
    if (!m.data.empty() && archive_write_data(a, m.data.data(), m.data.size()) < 0) {
      ADD_FAILURE() << m.name << ": " << archive_error_string(a);
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}
#endif

// Every path under `root`, relative, with "@" after symbolic links and "/"
// after folders; links are not followed.
inline std::set<std::string> listTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root, ec).generic_string();
    auto st = it->symlink_status(ec);
    if (fs::is_symlink(st)) rel += "@";
    if (fs::is_directory(st)) rel += "/";
    out.insert(rel);
  }
  return out;
}

}  // namespace hostingtest

/*
 * Produces gzip-compressed packages with libarchive, plus the shell script that plays the program
 * inside them. One builder lets libarchive write a complete tar from a list of entries; the other
 * lays out a single tar header by hand, so that the declared size and the data present can
 * disagree. Both write into a fixed buffer, which has to be large enough, and then cut it to the
 * bytes used.
 */
#pragma once
// Builds .tar.gz update packages in memory for tests, including hostile ones.
#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/bytes.hpp"

namespace brindlex::update_notice::testing {

struct Entry {
  // Passed on unchanged, so a test can use a name such as ../x that leaves the target directory.
  std::string name;
  enum Kind { file, dir, symlink, hardlink, fifo } kind = file;
  std::string content;  // file content, or the link target
  int mode = 0644;
};

inline vantor::Bytes build_package(const std::vector<Entry>& entries) {
  vantor::Bytes out(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* ent = archive_entry_new();
    archive_entry_set_pathname(ent, e.name.c_str());
    archive_entry_set_perm(ent, e.mode);
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(ent, AE_IFREG);
        // The tar header precedes the data and states its length, so the size must be set before
        // the header is written.
        archive_entry_set_size(ent, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::dir: archive_entry_set_filetype(ent, AE_IFDIR); break;
      case Entry::symlink:
        archive_entry_set_filetype(ent, AE_IFLNK);
        archive_entry_set_symlink(ent, e.content.c_str());
        break;
      case Entry::hardlink:
        archive_entry_set_filetype(ent, AE_IFREG);
        archive_entry_set_hardlink(ent, e.content.c_str());
        break;
      case Entry::fifo: archive_entry_set_filetype(ent, AE_IFIFO); break;
    }
    archive_write_header(a, ent);
    if (e.kind == Entry::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ent);
  }
  // Closing flushes the remaining compressed data and so still changes `used`; the resize has to
  // come after it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A .tar.gz holding one file's header, which declares `size` bytes, and none of its
// data: what an unpacker sees first of a small package that would unpack to far more.
inline vantor::Bytes header_only_package(const std::string& name, std::uint64_t size) {
  std::array<char, 512> h{};  // a ustar header
  std::snprintf(h.data(), 100, "%s", name.c_str());
  std::snprintf(h.data() + 100, 8, "%07o", 0644u);
  std::snprintf(h.data() + 108, 8, "%07o", 0u);
  std::snprintf(h.data() + 116, 8, "%07o", 0u);
  // Eleven octal digits and a NUL: 1 GiB becomes 10000000000, and sizes from 8 GiB up do not fit.
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0u);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  // The checksum is defined over the header with its own field filled with spaces, so this must
  // precede the sum.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';

  vantor::Bytes out(1 << 16);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // Raw format only compresses the bytes given; a tar format would wrap the handmade header in
  // another one.
  archive_write_set_format_raw(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* ent = archive_entry_new();
  archive_entry_set_pathname(ent, "package");
  archive_entry_set_filetype(ent, AE_IFREG);
  archive_entry_set_size(ent, static_cast<la_int64_t>(h.size()));
  archive_write_header(a, ent);
  archive_write_data(a, h.data(), h.size());
  archive_entry_free(ent);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Ignores its arguments, so `--version` prints this line too.
inline std::string version_script(const std::string& version) {
  return "#!/bin/sh\necho \"brindlex-desktop " + version + " (engine " + version + ")\"\n";
}

}  // namespace brindlex::update_notice::testing

#pragma once
// What must hold on any disk a power cut leaves, checked by starting the receiver again
// on it: rows against their files, what the sender was told, and the drop's end.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disk_log.hpp"
#include "receiver_life.hpp"

namespace vantor::testing::powercut {

inline std::string read(const std::string& p) { return read_file(p); }

// Every failure of one image, said in a line.
struct Findings {
  std::vector<std::string> lines;
  void add(const std::string& s) { lines.push_back(s); }
};

// The receiver's rows against the disk, before anything is mended.
inline void check_claims(Life& life, const std::vector<FileSpec>& files, const std::vector<Told>& before,
                         Findings& out) {
  for (const auto& r : life.rows()) {
    const std::size_t i = r.transfer_id[0] - 1u;
    // A transfer the sender was told failed promises nothing.
    if (i >= files.size() || before[i].cancelled) continue;
    const auto& want = files[i].content;
    if (r.state == IncomingState::completed && (!r.final_path || read(*r.final_path) != want))
      out.add(files[i].name + ": the row says completed, its file is not at its name");
    const bool partial = r.state == IncomingState::receiving || r.state == IncomingState::paused;
    // Placed by its recorded intent, the verifying row not yet on disk.
    const bool placed = r.final_path && r.received_offset == want.size() && read(*r.final_path) == want;
    if (partial && r.received_offset > 0 && !placed && r.part_path) {
      const std::string held = r.part_path ? read(*r.part_path) : std::string();
      if (held.size() < r.received_offset || held.compare(0, r.received_offset, want, 0, r.received_offset) != 0)
        out.add(files[i].name + ": the row claims " + std::to_string(r.received_offset) + " bytes, its part file holds " +
                std::to_string(held.size()));
    }
  }
}

// After the restart's reconcile: what the sender was told still holds.
inline void check_told(Life& life, const std::vector<FileSpec>& files, const std::vector<Told>& before, Findings& out) {
  auto rows = life.rows();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const IncomingTransferRow* row = nullptr;
    for (const auto& r : rows)
      if (r.transfer_id == id16(static_cast<std::uint8_t>(i + 1))) row = &r;
    const auto& t = before[i];
    if (t.cancelled) continue;
    if (row && row->state == IncomingState::failed) out.add(files[i].name + ": failed at restart");
    if (row && row->state == IncomingState::completed &&
        (!row->final_path || read(*row->final_path) != files[i].content))
      out.add(files[i].name + ": completed, but its file is not what was sent");
    if (t.fin && (!row || row->state != IncomingState::completed))
      out.add(files[i].name + ": the sender was told it completed, the row is not");
    // A file received whole in one go is acknowledged once its bytes are on disk, while
    // its part file's name waits for its placement's folder flush: a cut in between
    // takes it up from the start, below that acknowledgement (the sender accepts a lower
    // offset; nothing is lost).
    const bool whole_at_once = t.first_ack == files[i].content.size();
    if (t.acked > 0 && !t.fin && !whole_at_once) {
      const bool held = row && (row->state == IncomingState::completed ||
                                (row->received_offset >= t.acked && row->part_path &&
                                 read(*row->part_path).compare(0, t.acked, files[i].content, 0, t.acked) == 0));
      if (!held)
        out.add(files[i].name + ": " + std::to_string(t.acked) + " bytes were acknowledged, " +
                std::to_string(row ? row->received_offset : 0) + " are held");
    }
  }
}

// What the folder held before the drop: a file of someone else's at each offered name,
// when the drop's names are taken.
inline std::string taken_content(const std::string& name) { return "someone else's " + name; }

// The drop goes on and ends: each file exactly once, byte for byte (at "name (1).ext"
// when its name was taken, the file there before left as it was).
inline void check_finish(Life& life, const Site& site, const std::vector<FileSpec>& files, Findings& out,
                         bool names_taken) {
  std::vector<Told> told(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) life.wait(life.send_file(files, i, 3, told));
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!told[i].fin) out.add(files[i].name + ": the resumed drop did not complete it");
  std::map<std::string, std::string> want;
  for (const auto& f : files) {
    if (!names_taken) {
      want[f.name] = f.content;
      continue;
    }
    want[f.name] = taken_content(f.name);
    want[transfer::fs::final_name_candidate(f.name, 1)] = f.content;
  }
  for (const auto& e : std::filesystem::directory_iterator(site.in)) {
    const std::string name = e.path().filename().string();
    // A part file that a lost row no longer names is left to the sweep of stale ones.
    if (transfer::fs::parse_staging_name(name)) continue;
    const auto it = want.find(name);
    if (it == want.end()) {
      out.add("an extra file in the folder: " + name);
      continue;
    }
    if (read(e.path().string()) != it->second) out.add(name + ": not what it should hold");
    want.erase(it);
  }
  for (const auto& [n, content] : want) out.add(n + ": missing from the folder");
}


// What the sender had been told before ops[cut].
inline std::vector<Told> told_before(const std::vector<Op>& ops, std::size_t cut, std::size_t files) {
  std::vector<Told> before(files);
  for (std::size_t i = 0; i < cut && i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (op.kind != Op::Kind::told || op.ino >= files) continue;
    if (op.data == "fin") before[op.ino].fin = true;
    else if (op.data == "cancel") before[op.ino].cancelled = true;
    else {
      if (before[op.ino].first_ack == 0) before[op.ino].first_ack = op.offset;
      before[op.ino].acked = std::max(before[op.ino].acked, op.offset);
    }
  }
  return before;
}

// Writes the image and starts the receiver on it: every finding, none when it holds.
inline std::vector<std::string> check_image(Site& site, const Image& img, const std::vector<FileSpec>& files,
                                            const std::vector<Told>& before, bool finish, bool names_taken = false) {
  write_image(site.tmp.path, img);
  Findings found;
  {
    auto opened = state::open_state_db(site.state, key_of(7));
    if (!opened) {
      found.add("state.db does not open: " + opened.error().fmt());
      return found.lines;
    }
    if (query_text(opened->connection, "PRAGMA integrity_check") != "ok") {
      found.add("state.db fails its check");
      return found.lines;
    }
  }
  Life life(site, transfer::fs::os_file_hook());
  check_claims(life, files, before, found);
  std::vector<Told> ignored(files.size());
  life.reconcile(ignored);
  check_told(life, files, before, found);
  if (finish) check_finish(life, site, files, found, names_taken);
  return found.lines;
}

}  // namespace vantor::testing::powercut

#include "transfer/dir_flush.hpp"

namespace vantor::transfer::fs {

int SharedFlush::flush(const std::string& dir) {
  std::unique_lock held(mutex_);
  Dir& d = dirs_[dir];  // stays in place while this caller counts among its users
  ++d.users;
  const std::uint64_t ticket = ++d.asked;
  int err = 0;
  while (d.done < ticket) {
    if (d.running) {
      changed_.wait(held);
      continue;
    }
    d.running = true;
    const std::uint64_t covers = d.asked;  // everyone who asked before this flush starts
    held.unlock();
    err = fn_(dir);
    held.lock();
    d.running = false;
    if (err == 0 && covers > d.done) d.done = covers;
    changed_.notify_all();
    if (err != 0) break;  // the others run a flush of their own
  }
  if (--d.users == 0) dirs_.erase(dir);
  return err;
}

std::size_t SharedFlush::callers(const std::string& dir) {
  std::lock_guard held(mutex_);
  auto it = dirs_.find(dir);
  return it == dirs_.end() ? 0 : it->second.users;
}

}  // namespace vantor::transfer::fs

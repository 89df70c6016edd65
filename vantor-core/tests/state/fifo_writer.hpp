#pragma once
// A FIFO whose writer thread connects once a reader opens it, writes its content and
// closes. Code that still opens the FIFO blocking is released and reads the content, so
// a test of "never blocks on a FIFO" fails instead of hanging.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace vantor::testing {

class FifoWriter {
 public:
  FifoWriter(std::filesystem::path path, std::string content) : path_(std::move(path)) {
    ::signal(SIGPIPE, SIG_IGN);  // a reader that left early makes the write fail, not the test
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    if (!made_) return;
    writer_ = std::thread([p = path_, content = std::move(content)] {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      [[maybe_unused]] auto n = ::write(fd, content.data(), content.size());
      ::close(fd);
    });
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;
  ~FifoWriter() {
    if (!made_) return;
    // Whatever the code under test did, a reader now lets the writer finish.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (fd >= 0) ::close(fd);
  }
  bool made() const { return made_; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
  std::thread writer_;
};

}  // namespace vantor::testing

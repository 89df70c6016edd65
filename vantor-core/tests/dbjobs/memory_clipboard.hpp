#pragma once
// A clipboard backend for tests: answers read with whatever the test set, or throws
// as a backend that failed half-way would. Nothing else of it is used here.
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "clipboard/backend.hpp"

namespace vantor::testing {

class MemoryClipboard final : public clipboard::ClipboardBackend {
 public:
  explicit MemoryClipboard(clipboard::TextRead current) : current_(std::move(current)) {}

  std::optional<clipboard::BackendCapabilities> capabilities() const override {
    return clipboard::BackendCapabilities{true, false, true, clipboard::WatchMode::eventDriven, std::nullopt};
  }
  void start(std::shared_ptr<clipboard::ClipboardSubscriber>, bool) override {}
  void set_enabled(bool) override {}
  bool write(std::string_view) override { return false; }
  clipboard::TextRead read() override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (fail_) throw std::runtime_error("clipboard owner vanished");
    return current_;
  }
  bool write_private(std::string_view) override { return false; }
  void clear_if(const std::array<std::uint8_t, 32>&) override {}
  void stop() override {}

  void fail_reads() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  int reads() const { return reads_.load(); }

 private:
  std::mutex mu_;
  clipboard::TextRead current_;
  bool fail_ = false;
  std::atomic<int> reads_{0};
};

}  // namespace vantor::testing

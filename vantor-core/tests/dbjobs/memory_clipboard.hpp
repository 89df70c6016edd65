#pragma once
// A clipboard backend for tests: answers get_text with whatever the test set, or
// throws as a backend that failed half-way would.
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "clipboard/backend.hpp"

namespace vantor::testing {

class MemoryClipboard final : public clipboard::ClipboardBackend {
 public:
  explicit MemoryClipboard(clipboard::TextRead current) : current_(std::move(current)) {}

  // Applies received text, change notifications, no reason it would not work.
  std::uint64_t capabilities() const override { return 1u | (1ull << 24) | (255ull << 32); }
  clipboard::TextRead get_text() override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (fail_) throw std::runtime_error("clipboard owner vanished");
    return current_;
  }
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

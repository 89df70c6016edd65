#pragma once
// The rehash of a resumed part file: a thread of its own ("brindlex-rehash") follows the
// writer up to a watermark the receiver raises after every write, so that at the end
// the verification only waits for the digest instead of reading the whole file again.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "transfer/fs.hpp"

namespace vantor::transfer::fs {

constexpr std::size_t HASH_READ_BLOCK = 1'048'576;

class Rehash {
 public:
  struct Result {
    std::array<std::uint8_t, 32> digest{};
    std::uint64_t hashed = 0;
  };

  // None for a limit of 0, a handle that cannot be duplicated, or no thread.
  static std::shared_ptr<Rehash> start(HookFile& part_file, std::uint64_t limit, std::uint64_t available);

  // Raises the watermark (never lowers it).
  void advance(std::uint64_t written);
  // Abandons the rehash and waits for its thread to finish.
  void close();
  // Blocks until the thread has finished; none when it failed.
  std::optional<Result> wait();

  enum class Status : std::uint8_t { pending, done, failed };

 private:
  static void run(std::shared_ptr<Rehash> self, std::unique_ptr<HookFile> file, std::uint64_t limit);
  void publish(Status s, const Result& r);

  std::mutex mu_;
  std::condition_variable cv_;
  Status status_ = Status::pending;
  Result result_;
  std::uint64_t watermark_ = 0;
  bool closed_ = false;
};

}  // namespace vantor::transfer::fs

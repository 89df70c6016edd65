#pragma once
// An in-memory duplex byte stream pair for tests and fixtures. Each direction buffers
// at most `capacity` bytes, so a writer waits until the reader has taken some: the
// back-pressure is real. shutdown() (or destroying one end) gives the other end the
// end of the stream once it has read what was buffered; writing towards an end that
// was destroyed fails with IoKind::broken_pipe.
#include <cstddef>
#include <memory>
#include <utility>

#include "rt/byte_stream.hpp"
#include "rt/runtime.hpp"

namespace vantor::rt {

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memory_stream_pair(const Executor& ex,
                                                                                      std::size_t capacity);

}  // namespace vantor::rt

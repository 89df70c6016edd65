#pragma once
// How often a row that waits on the other side is asked about, on either half. A row at
// rest (paused by a person, an offer waiting for its person, refused until something
// changes) has no probe at all: only these rows cost a message, and they cost fewer the
// longer the other side stays silent. A probe is dropped when its row stops waiting or
// its peer's session goes, so the next wait, or the next session, asks at once.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "transfer/hooks.hpp"

namespace vantor::transfer::engine {

constexpr auto REDRIVE_FIRST_GAP = std::chrono::seconds(10);
constexpr auto REDRIVE_MAX_GAP = std::chrono::minutes(10);
// A peer's word held in memory because state.db refused its record is written again
// this soon by the pass.
constexpr auto REDRIVE_RETRY = std::chrono::seconds(2);

struct RedriveProbe {
  Instant next_at{};   // the next ask, no earlier
  std::chrono::steady_clock::duration gap = REDRIVE_FIRST_GAP;  // between that ask and the one after
  std::int64_t mark = 0;  // what the row was when the probe began: another value starts afresh

  static RedriveProbe first_at(Instant at, std::int64_t mark) {
    RedriveProbe p;
    p.next_at = at;
    p.mark = mark;
    return p;
  }
  bool due(Instant now) const { return now >= next_at; }
  // Asked at `now`: the next gap doubles, up to the cap.
  void asked(Instant now) {
    next_at = now + gap;
    gap = std::min<std::chrono::steady_clock::duration>(gap * 2, REDRIVE_MAX_GAP);
  }
};

}  // namespace vantor::transfer::engine

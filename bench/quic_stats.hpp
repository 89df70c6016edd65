/*
 * Formats a snapshot of connection counters as a single newline-ended line of key=value fields,
 * working out the per-send and per-flush averages on the way. The key names and their order are a
 * text format shared with the reader, so a change here has to be matched there.
 */
#pragma once
// One line of a QUIC connection's statistics, printed by the throughput benchmarks and
// read back by bench_transfer_throughput.
#include <cstdio>
#include <string>

#include "transport/quic_testing.hpp"

namespace bench {

inline std::string stats_line(const vantor::transport::quic::ConnectionStats& s) {
  char out[512];
  // A connection that has sent nothing gives 0 instead of a division by zero; 900 datagrams in 100
  // send calls give 9.0.
  const double per_send = s.send_calls ? static_cast<double>(s.datagrams) / static_cast<double>(s.send_calls) : 0.0;
  const double sends_per_wake = s.flushes ? static_cast<double>(s.send_calls) / static_cast<double>(s.flushes) : 0.0;
  const double paced = s.flushes ? static_cast<double>(s.paced_stops) / static_cast<double>(s.flushes) : 0.0;
  std::snprintf(out, sizeof out,
                "cwnd=%llu srtt_ms=%.3f min_rtt_ms=%.3f delivery_MBps=%.1f packet=%zu datagrams_per_send=%.1f "
                "sends_per_wake=%.2f paced_stop_share=%.2f partial_writes=%llu/%llu window_stops=%llu "
                "flow_stops=%llu\n",
                static_cast<unsigned long long>(s.cwnd), s.smoothed_rtt_ms, s.min_rtt_ms, s.delivery_rate / 1e6,
                s.packet_size, per_send, sends_per_wake, paced, static_cast<unsigned long long>(s.partial_writes),
                static_cast<unsigned long long>(s.stream_writes), static_cast<unsigned long long>(s.window_stops),
                static_cast<unsigned long long>(s.flow_stops));
  return out;
}

}  // namespace bench

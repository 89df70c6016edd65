#pragma once
// Both halves of one transfer, each on its own state.db, joined by two real session
// channels per link (the session layer's stream rules decide what is delivered, what is
// stale and what may be sent), and driven by a seeded schedule: the people on both sides
// accept, pause, resume and cancel; frames of the current session and of a second one
// arrive in any interleaving; the engines' tasks (runner records, checkpoints,
// verifications, stream batches, maintenance ticks with the re-drive pass) run in any
// order; either state.db refuses writes for a while and the receiver's disk runs short;
// a session is cut with its frames lost, each side learning so in its own time (the
// receiver may go on holding a stream that no longer carries anything), and a new one
// comes up; answers to status questions are repeated.
// Like the accept-order harness, it plays the engine's part: a record's offers are opened
// on the current session and bound by a later job, and an offer the hub refuses while a
// stream of the transfer is open goes to offer_met_open_stream; a session that comes up
// is resynchronised on both sides as their hubs do.
//
// A schedule passes when, once the people stop and the disks recover, both rows come to
// rest agreeing (both finished alike, or both waiting on a person), and when everyone
// then lets the transfer go, the file arrives; and when no DATA ever went on a stream
// the receiver had not accepted, and no session was closed for a protocol fault.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "receiver/receiver_fixture.hpp"
#include "sender_fixture.hpp"
#include "session/channel.hpp"
#include "transfer/store_jobs.hpp"

namespace vantor::transfer::sender::testing {

namespace rx = transfer::receiver;
namespace ch = session::channel;
using transfer::store::IncomingState;

struct Frame {
  std::uint32_t stream = 0;
  bool flag = false;
  ps::Message message;
};

// One session: the sender's end and the receiver's end, each with the id its own engine
// gives the session, and the frames on their way in each direction.
struct Link {
  std::uint64_t tx_sid = 0, rx_sid = 0;
  std::optional<ch::Channel> tx, rx;
  std::deque<Frame> to_rx, to_tx;
  // Cut: nothing more crosses. Each side keeps the session until it learns of the cut.
  bool cut = false, tx_gone = false, rx_gone = false;
};

struct ExplorerOutcome {
  bool ok = true;
  std::string why;
  std::string trace;
};

// The two halves and their stores, kept from one schedule to the next: each schedule
// sends a transfer of its own over sessions of its own, and whatever one leaves behind
// in either half is met by the next.
struct ExplorerWorld {
  SenderFixture tx;
  ::vantor::testing::ReceiverFixture rxf;
  std::uint64_t next_session = 100;
};

class ScheduleExplorer {
 public:
  ScheduleExplorer(ExplorerWorld& world, std::uint64_t seed)
      : seed_(seed), rng_(seed), lost_batches_(seed), world_(world), tx(world.tx), rxf(world.rxf) {}
  ~ScheduleExplorer() {
    // Its sessions end with it.
    for (const auto& l : links_) {
      if (!l.tx_gone) (void)session_lost(tx.s, tx.a, l.tx_sid, {});
      if (!l.rx_gone) (void)rx::detach_session(rxf.rs, l.rx_sid);
    }
    if (tx_refusing_) refuse(true, false);
    if (rx_refusing_) refuse(false, false);
    rxf.space->free = UINT64_MAX / 2;
  }

  ExplorerOutcome run() {
    setup();
    if (!failed()) wander();
    if (!failed()) quiesce("after the schedule");
    if (!failed()) check_rest();
    if (!failed()) quiesce("after everyone let it go", true);
    if (!failed()) check_done();
    ExplorerOutcome out;
    out.ok = !failed();
    out.why = why_.empty() ? why_ : "seed " + std::to_string(seed_) + ": " + why_;
    std::ostringstream t;
    for (const auto& line : trace_) t << "  " << line << "\n";
    out.trace = t.str();
    return out;
  }

 private:
  using Clock = std::chrono::steady_clock;

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  std::mt19937_64 lost_batches_;  // its own, so that the other choices of a seed stay as they were
  ExplorerWorld& world_;
  SenderFixture& tx;
  ::vantor::testing::ReceiverFixture& rxf;
  TransferId id{};
  std::uint64_t size_ = 0;
  std::deque<Link> links_;
  std::size_t current_ = 0;
  std::deque<Effects> tx_records_, rx_records_;
  std::deque<transfer::engine::DurabilityItem> checkpoints_;
  std::deque<transfer::fs::PromotionRequest> verifications_;
  bool wake_ = false;
  bool tx_refusing_ = false, rx_refusing_ = false, refusals_noted_ = false;
  std::set<std::pair<std::size_t, std::uint32_t>> accepted_;  // (link, stream) the receiver took data on
  std::chrono::milliseconds since_space_check_{0};
  bool trouble_ = false, letting_go_ = false;
  std::string why_;
  std::deque<std::string> trace_;

  bool failed() const { return !why_.empty(); }
  void fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
  }
  void note(std::string s) {
    trace_.push_back(std::move(s));
    if (trace_.size() > 200) trace_.pop_front();
  }
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  ch::ChannelConfig config(bool responder) {
    ch::ChannelConfig c;
    c.platform = 6;
    c.name = responder ? "rx" : "tx";
    c.client = "explorer";
    c.start = tx.t0;
    c.responder = responder;
    return c;
  }
  ::vantor::clock::Timestamp stamp() const {
    return {static_cast<std::uint64_t>(tx.clock->ms), tx.t0 + std::chrono::milliseconds(tx.clock->ms)};
  }

  void open_link() {
    Link l;
    l.tx_sid = world_.next_session++;
    l.rx_sid = world_.next_session++;
    auto [a, a_out] = ch::Channel::create(config(false), stamp());
    auto [b, b_out] = ch::Channel::create(config(true), stamp());
    for (auto& act : b_out) {
      auto& s = std::get<ch::action::Send>(act);
      (void)a.recv(stamp(), std::move(s.message), s.stream_id, s.flag);
    }
    for (auto& act : a_out) {
      auto& s = std::get<ch::action::Send>(act);
      (void)b.recv(stamp(), std::move(s.message), s.stream_id, s.flag);
    }
    if (a.phase() != ch::Phase::Ready || b.phase() != ch::Phase::Ready) fail("the session did not come up");
    l.tx.emplace(std::move(a));
    l.rx.emplace(std::move(b));
    PeerLimits limits;
    limits.max_message_size = 4096 + 32;  // chunks of 4096 bytes
    limits.max_streams = 4;
    limits.window = 3 * 4096;
    limits.resume_allowed = true;
    tx.s.peer_sessions.register_session(tx.a, l.tx_sid, limits);
    rxf.rs.streams.insert(l.rx_sid, limits);
    links_.push_back(std::move(l));
  }

  void setup() {
    rxf.set_mode(chance(0.5) ? "ask" : "auto");
    static constexpr std::uint64_t SIZES[] = {0, 100, 4096, 3 * 4096 + 5, 7 * 4096};
    size_ = SIZES[pick(std::size(SIZES))];
    id = tx.queued(tx.a, tx.source("f" + std::to_string(seed_) + ".bin", size_));
    open_link();
    open_link();
    current_ = pick(2);
    Effects fx;
    if (auto r = pump_queue(tx.s, tx.a, now(), false, fx); !r) return fail("first pump: " + r.error().fmt());
    tx_records_.push_back(std::move(fx));
    note("setup: size " + std::to_string(size_) + ", mode " + (rxf.count("SELECT accept_mode = 'auto' FROM peers WHERE peer_id = '" + rxf.peer + "'") ? "auto" : "ask"));
  }

  Instant now() const { return tx.t0 + std::chrono::milliseconds(tx.clock->ms - 1'000'000); }

  // --- the engines' runners ---
  std::optional<std::size_t> link_of_tx(std::uint64_t sid) const {
    for (std::size_t i = 0; i < links_.size(); ++i)
      if (links_[i].tx_sid == sid) return i;
    return std::nullopt;
  }
  std::optional<std::size_t> link_of_rx(std::uint64_t sid) const {
    for (std::size_t i = 0; i < links_.size(); ++i)
      if (links_[i].rx_sid == sid) return i;
    return std::nullopt;
  }

  static std::string name_of(const ps::Message& m) {
    switch (ps::type_of(m)) {
      case ps::MSG_ERROR: return "ERROR " + std::to_string(std::get<ps::ErrorMessage>(m).code);
      case ps::MSG_TRANSFER_OFFER: return "OFFER";
      case ps::MSG_TRANSFER_ACCEPT: {
        const auto& a = std::get<ps::TransferAccept>(m);
        return a.accepted() ? "ACCEPT " + std::to_string(*a.offset) : "ACCEPT waiting";
      }
      case ps::MSG_TRANSFER_DATA: return "DATA " + std::to_string(std::get<ps::TransferData>(m).offset);
      case ps::MSG_TRANSFER_FIN: return "FIN";
      case ps::MSG_TRANSFER_CANCEL: return "CANCEL " + std::to_string(std::get<ps::TransferCancel>(m).code);
      case ps::MSG_TRANSFER_STATUS: {
        const auto& st = std::get<ps::TransferStatus>(m);
        return st.known ? "STATUS " + std::to_string(st.known->state) : "STATUS?";
      }
      case ps::MSG_TRANSFER_RESUME: return "RESUME";
      case ps::MSG_TRANSFER_PAUSE: return "PAUSE";
      default: return "message " + std::to_string(ps::type_of(m));
    }
  }

  void send_from_tx(std::size_t link, std::uint32_t stream, bool flag, ps::Message m) {
    auto& l = links_[link];
    const bool data = std::holds_alternative<ps::TransferData>(m);
    if (data && !accepted_.count({link, stream}))
      fail("DATA on stream " + std::to_string(stream) + " of link " + std::to_string(link) +
           ", which the receiver never accepted");
    const std::string what = name_of(m);
    if (l.cut) {
      note("tx sends " + what + " on " + std::to_string(link) + "/" + std::to_string(stream) + " -- lost, the session is cut");
      return;
    }
    auto word = control_word(m, stream);
    auto sent = l.tx->send(stamp(), stream, flag, std::move(m));
    note("tx sends " + what + " on " + std::to_string(link) + "/" + std::to_string(stream) + (flag ? " (end)" : "") +
         (sent ? "" : " -- refused by the session"));
    if (sent) l.to_rx.push_back(Frame{sent->stream_id, sent->flag, std::move(sent->message)});
    if (!sent && word) send_from_tx(link, 0, false, std::move(*word));  // as the runner does
  }
  // A pause or cancel on a data stream: the runner sends it again on the control
  // stream when the session refuses the data stream.
  static std::optional<ps::Message> control_word(const ps::Message& m, std::uint32_t stream) {
    if (stream == 0) return std::nullopt;
    if (const auto* c = std::get_if<ps::TransferCancel>(&m)) return ps::Message(*c);
    if (const auto* p = std::get_if<ps::TransferPause>(&m)) return ps::Message(*p);
    return std::nullopt;
  }
  void send_from_rx(std::size_t link, std::uint32_t stream, bool flag, ps::Message m) {
    auto& l = links_[link];
    if (auto* a = std::get_if<ps::TransferAccept>(&m); a && a->accepted()) accepted_.insert({link, stream});
    const std::string what = name_of(m);
    if (l.cut) {
      note("rx sends " + what + " on " + std::to_string(link) + "/" + std::to_string(stream) + " -- lost, the session is cut");
      return;
    }
    auto word = control_word(m, stream);
    auto sent = l.rx->send(stamp(), stream, flag, std::move(m));
    note("rx sends " + what + " on " + std::to_string(link) + "/" + std::to_string(stream) + (flag ? " (end)" : "") +
         (sent ? "" : " -- refused by the session"));
    if (sent) l.to_tx.push_back(Frame{sent->stream_id, sent->flag, std::move(sent->message)});
    if (!sent && word) send_from_rx(link, 0, false, std::move(*word));
  }

  void apply_tx(Effects fx) {
    if (fx.write_refused) refusals_noted_ = true;
    for (auto& out : fx.outbox) {
      if (auto* sk = std::get_if<StreamKey>(&out.target)) {
        if (auto l = link_of_tx(sk->session_id)) send_from_tx(*l, sk->stream_id, out.end_stream, std::move(out.message));
      } else if (auto l = peer_link(true)) {
        send_from_tx(*l, 0, false, std::move(out.message));
      } else {
        note("tx has no session for " + name_of(out.message) + " -- lost");
      }
    }
    if (!fx.session_closes.empty()) fail("the sender closed a session for a protocol fault");
    for (auto& offer : fx.stream_offers) {
      bool open_elsewhere = false;
      for (auto& l : links_)
        for (const auto& t : l.tx->open_transfers())
          open_elsewhere = open_elsewhere || (!l.tx_gone && t == offer.transfer_id);
      if (open_elsewhere) {
        note("hub refuses the offer: a stream of the transfer is open");
        auto got = offer_met_open_stream(tx.s, offer.transfer_id, offer.generation);
        if (!got) {
          if (!refused(got.error())) return fail("offer_met_open_stream: " + got.error().fmt());
          refusals_noted_ = true;
          continue;
        }
        wake_ = true;
        tx_records_.push_back(std::move(*got));
        continue;
      }
      const auto at = peer_link(true);
      if (!at) {
        // The hub offers only on a session it holds: with none, the entry goes as with a
        // lost session, and the row waits for the next one.
        note("hub has no session for the offer");
        auto got = session_lost(tx.s, tx.a, 0, {offer.transfer_id});
        if (!got) return fail("session_lost: " + got.error().fmt());
        tx_records_.push_back(std::move(*got));
        continue;
      }
      auto& l = links_[*at];
      auto stream = l.tx->streams().open_local();
      if (!stream) return fail("stream ids used up");
      send_from_tx(*at, *stream, false, ps::Message(engine::offer_message(offer)));
      auto bound = bind_offer(tx.s, offer.transfer_id, offer.generation, StreamKey{l.tx_sid, *stream});
      if (!bound) {
        if (!refused(bound.error())) return fail("bind_offer: " + bound.error().fmt());
        refusals_noted_ = true;
        continue;
      }
      wake_ = true;
      tx_records_.push_back(std::move(*bound));
    }
  }

  void apply_rx(Effects fx) {
    if (fx.write_refused) refusals_noted_ = true;
    for (auto& out : fx.outbox) {
      if (auto* sk = std::get_if<StreamKey>(&out.target)) {
        if (auto l = link_of_rx(sk->session_id)) send_from_rx(*l, sk->stream_id, out.end_stream, std::move(out.message));
      } else if (auto l = peer_link(false)) {
        send_from_rx(*l, 0, false, std::move(out.message));
      } else {
        note("rx has no session for " + name_of(out.message) + " -- lost");
      }
    }
    if (!fx.session_closes.empty()) fail("the receiver closed a session for a protocol fault");
    for (auto& d : fx.receive_progress) checkpoints_.push_back(std::move(d));
    for (auto& v : fx.verifications) verifications_.push_back(std::move(v));
  }

  static bool refused(const ::vantor::engine::EngineError& e) {
    const auto* db = e.db_error();
    return db && db->write_refused();
  }
  // A job's result as the engine takes it: Effects queued, an error dropped (a refused
  // write noted for the settling pass).
  void take_tx(EResult<Effects> r, const char* what) {
    if (r) return tx_records_.push_back(std::move(*r));
    if (refused(r.error())) {
      refusals_noted_ = true;
      return;
    }
    note(std::string("tx job failed: ") + what + ": " + r.error().fmt());
  }
  void take_rx(rx::R<Effects> r, const char* what) {
    if (r) return rx_records_.push_back(std::move(*r));
    if (refused(r.error())) {
      refusals_noted_ = true;
      return;
    }
    note(std::string("rx job failed: ") + what + ": " + r.error().fmt());
  }

  // --- the routing on each device ---
  void deliver_to_rx(std::size_t link) {
    auto& l = links_[link];
    Frame f = std::move(l.to_rx.front());
    l.to_rx.pop_front();
    repeat_status(f, l.to_rx);
    note("rx gets " + name_of(f.message) + " on " + std::to_string(link) + "/" + std::to_string(f.stream));
    for (auto& a : l.rx->recv(stamp(), std::move(f.message), f.stream, f.flag)) {
      if (std::holds_alternative<ch::action::Close>(a)) return fail("the receiver's session closed on a frame");
      auto* d = std::get_if<ch::action::Deliver>(&a);
      if (!d) continue;
      const StreamKey key{l.rx_sid, d->stream_id};
      const auto key_or_none = d->stream_id == 0 ? std::nullopt : std::optional<StreamKey>(key);
      auto& m = d->message;
      if (std::holds_alternative<ps::TransferFin>(m) && d->flag) continue;  // the sender's FIN: not ours here
      if (d->event == 2 && !transfer::engine::heard_on_closed_stream(m, d->flag)) continue;
      auto& rs = rxf.rs;
      if (auto* o = std::get_if<ps::TransferOffer>(&m)) {
        auto got = rx::on_offer(rs, rxf.t0, rxf.peer, key, *o);
        if (!got && !refused(got.error())) return fail("on_offer: " + got.error().fmt());
        if (!got) {
          refusals_noted_ = true;
          take_rx(rx::fail_stream(rs, key, o->transfer_id), "fail stream");
        } else {
          take_rx(std::move(got), "offer");
        }
      } else if (auto* data = std::get_if<ps::TransferData>(&m)) {
        auto got = rx::on_data(rs, rxf.t0, key, *data);
        if (got && rx_refusing_ && std::bernoulli_distribution(0.3)(lost_batches_)) {
          // Its batch is refused after it ran: what it handed on is lost, and the
          // routing parks the stream.
          note("  rx's batch with this DATA is refused");
          refusals_noted_ = true;
          take_rx(rx::park_lost_stream(rs, key), "park lost stream");
        } else if (!got) {
          if (refused(got.error())) refusals_noted_ = true;
          take_rx(rx::fail_stream(rs, key, std::nullopt), "fail stream");
        } else {
          take_rx(std::move(got), "data");
        }
      } else if (auto* fin = std::get_if<ps::TransferFin>(&m)) {
        auto got = rx::on_fin(rs, key, *fin);
        if (!got) {
          if (refused(got.error())) refusals_noted_ = true;
          take_rx(rx::fail_stream(rs, key, fin->transfer_id), "fail stream");
        } else {
          take_rx(std::move(got), "fin");
        }
      } else if (auto* c = std::get_if<ps::TransferCancel>(&m)) {
        take_rx(rx::on_cancel(rs, rxf.peer, key_or_none, *c), "cancel");
      } else if (auto* p = std::get_if<ps::TransferPause>(&m)) {
        take_rx(rx::on_sender_pause(rs, rxf.peer, key_or_none, p->transfer_id), "pause");
      } else if (auto* st = std::get_if<ps::TransferStatus>(&m)) {
        if (st->known) {
          take_rx(rx::on_status(rs, rxf.peer, st->transfer_id, st->known->state), "status");
        } else {
          auto row = rx::load_for_message(rs, rxf.peer, st->transfer_id);
          if (!row) continue;
          Effects fx;
          ps::TransferStatus answer;
          answer.transfer_id = st->transfer_id;
          answer.known = *row ? ps::TransferStatus::Known{(*row)->code, (*row)->offset} : ps::TransferStatus::Known{0, {}};
          fx.send_to_peer(rxf.peer, ps::Message(std::move(answer)));
          rx_records_.push_back(std::move(fx));
        }
      }
    }
  }

  void deliver_to_tx(std::size_t link) {
    auto& l = links_[link];
    Frame f = std::move(l.to_tx.front());
    l.to_tx.pop_front();
    repeat_status(f, l.to_tx);
    note("tx gets " + name_of(f.message) + " on " + std::to_string(link) + "/" + std::to_string(f.stream));
    for (auto& a : l.tx->recv(stamp(), std::move(f.message), f.stream, f.flag)) {
      if (std::holds_alternative<ch::action::Close>(a)) return fail("the sender's session closed on a frame");
      auto* d = std::get_if<ch::action::Deliver>(&a);
      if (!d) continue;
      const StreamKey key{l.tx_sid, d->stream_id};
      const auto key_or_none = d->stream_id == 0 ? std::nullopt : std::optional<StreamKey>(key);
      auto& m = d->message;
      auto& s = tx.s;
      if (auto* fin = std::get_if<ps::TransferFin>(&m); fin && d->flag) {
        take_tx(on_fin(s, now(), tx.a, fin->transfer_id), "fin");
        continue;
      }
      if (d->event == 2 && !transfer::engine::heard_on_closed_stream(m, d->flag)) continue;
      if (auto* err = std::get_if<ps::ErrorMessage>(&m)) {
        if (d->stream_id != 0) take_tx(on_peer_error(s, now(), tx.a, key, err->code), "error");
      } else if (auto* acc = std::get_if<ps::TransferAccept>(&m)) {
        take_tx(on_answer(s, now(), tx.a, key, *acc), "answer");
        wake_ = true;
      } else if (auto* c = std::get_if<ps::TransferCancel>(&m)) {
        take_tx(on_peer_cancel(s, now(), tx.a, key_or_none, *c), "cancel");
      } else if (auto* r = std::get_if<ps::TransferResume>(&m)) {
        take_tx(on_receiver_resume(s, now(), tx.a, r->transfer_id), "resume");
        wake_ = true;
      } else if (auto* p = std::get_if<ps::TransferPause>(&m)) {
        take_tx(on_receiver_pause(s, tx.a, key_or_none, p->transfer_id), "pause");
      } else if (auto* st = std::get_if<ps::TransferStatus>(&m)) {
        if (st->known) {
          take_tx(on_status(s, now(), tx.a, st->transfer_id, st->known->state), "status");
          wake_ = true;
        } else {
          auto row = load_for_message(s, tx.a, st->transfer_id);
          if (!row) continue;
          Effects fx;
          ps::TransferStatus answer;
          answer.transfer_id = st->transfer_id;
          answer.known = *row ? ps::TransferStatus::Known{(*row)->code, (*row)->offset} : ps::TransferStatus::Known{0, {}};
          fx.send_to_peer(tx.a, ps::Message(std::move(answer)));
          tx_records_.push_back(std::move(fx));
        }
      }
    }
  }

  // --- the engines' tasks ---
  void stream_batch() {
    wake_ = false;
    for (const auto& sid : tx.s.in_flight.streaming_ids()) {
      auto plan = read_chunk(tx.s, sid);
      if (!plan) {
        if (refused(plan.error())) refusals_noted_ = true;
        continue;
      }
      if (auto* req = std::get_if<ReadRequest>(&*plan)) {
        auto bytes = fs::read_exact_at(*req->file, req->offset, req->lengths);
        const auto generation = req->generation;
        ReadResult result;
        if (bytes) result = std::move(*bytes);
        auto emitted = apply_chunk_read(tx.s, std::move(*req), std::move(result));
        tx.s.in_flight.end_read(sid, generation);
        if (emitted && !emitted->outbox.empty()) wake_ = true;  // the task goes on
        take_tx(std::move(emitted), "emit");
      } else if (auto* done = std::get_if<Emitted>(&*plan)) {
        tx.s.in_flight.end_read(sid, done->generation);
        tx_records_.push_back(std::move(done->effects));
      }
    }
  }

  void checkpoint() {
    auto item = std::move(checkpoints_.front());
    checkpoints_.pop_front();
    auto outcome = transfer::engine::sync_part_file(item);
    const StreamKey key = item.stream;
    const auto tid = item.transfer_id;
    auto got = rx::checkpoint(rxf.rs, std::move(item), outcome);
    if (!got) {
      if (refused(got.error())) refusals_noted_ = true;
      take_rx(rx::fail_stream(rxf.rs, key, tid), "fail stream");
      return;
    }
    take_rx(std::move(got), "checkpoint");
  }

  void verification() {
    auto req = std::move(verifications_.front());
    verifications_.pop_front();
    auto outcome = transfer::fs::promote(req);
    const rx::TransferKey key{req.peer_id, req.transfer_id};
    auto got = rx::finish_verification(rxf.rs, std::move(req), std::move(outcome));
    if (!got) {
      // Lost with its record: the entry goes and the settling pass verifies again.
      if (const auto* ls = rxf.rs.streams.find(key); ls && ls->closing) rxf.rs.streams.erase(key);
    }
    take_rx(std::move(got), "verification");
  }

  void tick(std::chrono::milliseconds dt) {
    tx.clock->ms += dt.count();
    rxf.clock->now += dt.count();
    rxf.t0 += dt;
    since_space_check_ += dt;
    note("tick +" + std::to_string(dt.count()) + " ms");
    take_rx(rx::start_due_work(rxf.rs, rxf.t0), "due work");
    take_tx(sweep_offers(tx.s, now()), "sweep");
    take_tx(redrive(tx.s, now()), "redrive");
    wake_ = true;
    std::set<std::string> connected;
    if (peer_link(false)) connected.insert(rxf.peer);
    take_rx(rx::redrive(rxf.rs, rxf.t0, connected), "redrive");
    if (since_space_check_ >= std::chrono::seconds(60)) {
      since_space_check_ = {};
      take_rx(rx::recheck_space(rxf.rs), "space");
    }
    if (refusals_noted_ && !tx_refusing_ && !rx_refusing_) {
      // The settling pass after refused writes, once both stores take writes again.
      auto probe = rx::write_probe(rxf.rs);
      if (probe) {
        refusals_noted_ = false;
        take_rx(rx::settle_undriven(rxf.rs), "settle");
        take_tx(settle_undriven(tx.s, now()), "settle");
      }
    }
  }

  // --- lost sessions ---
  // The session a side sends its peer messages on: the current one while that side
  // holds it, else the newest it holds; none when it holds none.
  std::optional<std::size_t> peer_link(bool sender) const {
    auto held = [&](std::size_t i) { return !(sender ? links_[i].tx_gone : links_[i].rx_gone); };
    if (current_ < links_.size() && held(current_)) return current_;
    for (std::size_t i = links_.size(); i-- > 0;)
      if (held(i)) return i;
    return std::nullopt;
  }
  static constexpr std::size_t MAX_LINKS = 5;

  void cut_link(std::size_t i) {
    auto& l = links_[i];
    l.cut = true;
    note("link " + std::to_string(i) + " is cut, " + std::to_string(l.to_rx.size() + l.to_tx.size()) +
         " frames lost");
    l.to_rx.clear();
    l.to_tx.clear();
    if (current_ == i) switch_link();
  }
  // Both sides send their peer messages on a session that carries them, while one does.
  void switch_link() {
    std::vector<std::size_t> up;
    for (std::size_t i = 0; i < links_.size(); ++i)
      if (!links_[i].cut) up.push_back(i);
    if (!up.empty()) current_ = up[pick(up.size())];
  }
  void tx_learns_cut(std::size_t i) {
    auto& l = links_[i];
    l.tx_gone = true;
    note("tx learns link " + std::to_string(i) + " is gone");
    take_tx(session_lost(tx.s, tx.a, l.tx_sid, l.tx->open_transfers()), "session lost");
    wake_ = true;
  }
  void rx_learns_cut(std::size_t i) {
    links_[i].rx_gone = true;
    note("rx learns link " + std::to_string(i) + " is gone");
    take_rx(rx::detach_session(rxf.rs, links_[i].rx_sid), "detach");
  }
  void new_link() {
    open_link();
    current_ = links_.size() - 1;
    note("link " + std::to_string(current_) + " comes up");
    resync_on_new_session();
    // A session that comes up is a reason to look again at what waits on the peer.
    take_tx(redrive(tx.s, now()), "redrive");
    wake_ = true;
  }
  // What each side's hub repeats over a session that became the peer's current one:
  // the sender's cancellations and re-offers, the receiver's requests to resume, each
  // leaving out the transfers still streaming on a session that side holds.
  void resync_on_new_session() {
    std::set<TransferId> tx_live, rx_live;
    for (const auto& l : links_) {
      if (!l.tx_gone)
        for (const auto& t : l.tx->open_transfers()) tx_live.insert(t);
      if (!l.rx_gone)
        for (const auto& t : l.rx->open_transfers()) rx_live.insert(t);
    }
    if (auto got = resync_peer(tx.s, tx.a, now(), tx_live)) {
      for (const auto& [tid, code] : got->cancels)
        send_from_tx(current_, 0, false, ps::Message(ps::TransferCancel{tid, code, std::nullopt}));
      Effects offers;
      offers.stream_offers = std::move(got->offers);
      tx_records_.push_back(std::move(offers));
    } else if (refused(got.error())) {
      refusals_noted_ = true;
    }
    take_tx(transfer::engine::take_pending_effects(tx.s), "pending");
    if (auto got = rx::list_for_peer(rxf.rs, rxf.peer, rx_live)) {
      for (const auto& tid : *got) send_from_rx(current_, 0, false, ps::Message(ps::TransferResume{tid}));
    } else if (refused(got.error())) {
      refusals_noted_ = true;
    }
  }

  // A status question or answer heard twice: asked again before the first answer came.
  template <class Queue>
  void repeat_status(const Frame& f, Queue& queue) {
    if (!trouble_ || f.stream != 0 || !std::holds_alternative<ps::TransferStatus>(f.message) || !chance(0.15)) return;
    queue.push_front(Frame{f.stream, f.flag, ps::Message(std::get<ps::TransferStatus>(f.message))});
    note("  heard again");
  }

  // The steps of lost sessions that are due or may happen now.
  void lost_session_steps(std::vector<std::function<void()>>& can, bool trouble) {
    for (std::size_t i = 0; i < links_.size(); ++i) {
      const auto& l = links_[i];
      if (trouble && !l.cut && links_.size() < MAX_LINKS && chance(0.006)) can.push_back([this, i] { cut_link(i); });
      // The sender learns of a cut soon; the receiver may hold its stream until the end
      // of the schedule, as when its side of the session has not timed out yet.
      if (l.cut && !l.tx_gone && (!trouble || chance(0.2))) can.push_back([this, i] { tx_learns_cut(i); });
      if (l.cut && !l.rx_gone && (letting_go_ || (trouble && chance(0.05))))
        can.push_back([this, i] { rx_learns_cut(i); });
    }
    bool any_up = false;
    for (const auto& l : links_) any_up = any_up || !l.cut;
    if (!any_up && links_.size() < MAX_LINKS + 2 && (!trouble || chance(0.1))) can.push_back([this] { new_link(); });
  }

  // --- what the people do ---
  void person() {
    auto& rs = rxf.rs;
    const std::uint64_t which = pick(8);
    static const char* NAMES[] = {"tx pauses", "tx resumes", "tx cancels", "rx accepts",
                                  "rx pauses", "rx resumes", "rx cancels", "both pause at once"};
    note(NAMES[which]);
    switch (which) {
      case 0: return take_person_tx(pause(tx.s, tx.a, id));
      case 1: return take_person_tx(resume(tx.s, now(), tx.a, id));
      case 2: return take_person_tx(cancel(tx.s, now(), tx.a, id));
      case 3: return take_person_rx(rx::accept(rs, rxf.peer, id, (rxf.dir.path / "received").string()));
      case 4: return take_person_rx(rx::pause(rs, rxf.peer, id));
      case 5: return take_person_rx(rx::resume(rs, rxf.peer, id));
      case 6: return take_person_rx(rx::cancel(rs, rxf.peer, id));
      default: {
        // Each PAUSE meets a stream the other side has ended.
        take_person_tx(pause(tx.s, tx.a, id));
        return take_person_rx(rx::pause(rs, rxf.peer, id));
      }
    }
  }
  void take_person_tx(EResult<Effects> r) {
    note("  -> " + state_text());
    if (r) {
      wake_ = true;
      return tx_records_.push_back(std::move(*r));
    }
    if (refused(r.error())) refusals_noted_ = true;
    note("  refused: " + r.error().fmt());
  }
  void take_person_rx(rx::R<Effects> r) {
    if (r) return rx_records_.push_back(std::move(*r));
    if (refused(r.error())) refusals_noted_ = true;
    note("  refused: " + r.error().fmt());
  }

  void refuse(bool sender, bool on) {
    const std::string sql = std::string("PRAGMA query_only = ") + (on ? "ON" : "OFF");
    if (sender) {
      auto held = tx.s.db.lock();
      ::vantor::testing::exec((**held).connection, sql);
      tx_refusing_ = on;
    } else {
      rxf.exec(sql);
      rx_refusing_ = on;
    }
    note(std::string(sender ? "tx" : "rx") + " state.db " + (on ? "refuses writes" : "takes writes again"));
  }

  // --- the schedule ---
  // One step of whatever is due, chosen at random; false when nothing is.
  bool step(bool people, bool trouble) {
    trouble_ = trouble;
    std::vector<std::function<void()>> can;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (!links_[i].to_rx.empty()) can.push_back([this, i] { deliver_to_rx(i); });
      if (!links_[i].to_tx.empty()) can.push_back([this, i] { deliver_to_tx(i); });
    }
    if (!tx_records_.empty())
      can.push_back([this] {
        auto fx = std::move(tx_records_.front());
        tx_records_.pop_front();
        apply_tx(std::move(fx));
      });
    if (!rx_records_.empty())
      can.push_back([this] {
        auto fx = std::move(rx_records_.front());
        rx_records_.pop_front();
        apply_rx(std::move(fx));
      });
    if (!checkpoints_.empty()) can.push_back([this] { checkpoint(); });
    if (!verifications_.empty()) can.push_back([this] { verification(); });
    if (wake_) can.push_back([this] { stream_batch(); });
    const bool busy = !can.empty();
    if (people && chance(0.15)) can.push_back([this] { person(); });
    if (trouble && chance(0.04)) can.push_back([this] { refuse(chance(0.5), true); });
    if (trouble && chance(0.03)) can.push_back([this] { rxf.space->free = chance(0.5) ? 10 : UINT64_MAX / 2; });
    if (trouble && chance(0.05)) can.push_back([this] { switch_link(); });
    lost_session_steps(can, trouble);
    if (tx_refusing_ && chance(0.1)) can.push_back([this] { refuse(true, false); });
    if (rx_refusing_ && chance(0.1)) can.push_back([this] { refuse(false, false); });
    if (!busy || chance(0.05))
      can.push_back([this, trouble] { tick(std::chrono::milliseconds((trouble ? 200 : 3000) + pick(12'000))); });
    can[pick(can.size())]();
    return busy;
  }

  void wander() {
    const std::uint64_t steps = 20 + pick(140);
    for (std::uint64_t i = 0; i < steps && !failed(); ++i) step(true, true);
  }

  // No more people and no more trouble: everything due is done and time passes, until
  // the rows have not changed for a while (bounded).
  // Letting go, the people also accept or resume whatever comes to hold on the way.
  void quiesce(const char* when, bool letting_go = false) {
    letting_go_ = letting_go;
    if (tx_refusing_) refuse(true, false);
    if (rx_refusing_) refuse(false, false);
    rxf.space->free = UINT64_MAX / 2;
    std::string last;
    int same = 0;
    for (int i = 0; i < 4000 && !failed(); ++i) {
      if (step(false, false)) continue;
      if (letting_go && release()) continue;
      const std::string now_state = state_text();
      same = now_state == last ? same + 1 : 0;
      last = now_state;
      if (same >= 8) return;  // eight idle ticks, each of seconds, and nothing moved
    }
    if (!failed()) fail(std::string("the halves never came to rest ") + when + ": " + state_text());
  }

  OutgoingTransferRow out_row() { return tx.row(id); }
  std::optional<transfer::store::IncomingTransferRow> in_row() {
    auto r = rx::load(rxf.db, rxf.peer, id);
    return r && *r ? std::optional(**r) : std::nullopt;
  }
  std::string state_text() {
    const auto o = out_row();
    std::ostringstream s;
    s << "sender " << int(o.state) << (o.sender_paused ? " sender-paused" : "") << (o.receiver_paused ? " receiver-paused" : "")
      << " acked " << o.acked_offset << (tx.s.in_flight.contains(id) ? " in flight" : "");
    if (auto i = in_row()) {
      s << "; receiver " << int(i->state) << (i->sender_paused ? " sender-paused" : "")
        << (i->receiver_pause_reason ? (*i->receiver_pause_reason == transfer::store::ReceiverPauseReason::user ? " user-paused" : " space-paused") : "")
        << " at " << i->received_offset << (rxf.rs.streams.contains(rx::TransferKey{rxf.peer, id}) ? " live" : "");
    } else {
      s << "; receiver has no row";
    }
    return s.str();
  }

  static bool ended(OutgoingState s) { return s == OutgoingState::cancelled || s == OutgoingState::failed; }
  static bool ended(IncomingState s) { return s == IncomingState::cancelled || s == IncomingState::failed; }

  // At rest the two agree: both finished alike, or both wait on a person.
  void check_rest() {
    const auto o = out_row();
    const auto i = in_row();
    const std::string st = state_text();
    if (!i) {
      // Never admitted, or ended before the receiver kept it.
      if (!store::is_terminal(o.state) && !o.sender_paused) fail("the receiver has no row, the sender waits: " + st);
      return;
    }
    if (store::is_terminal(o.state) || store::is_terminal(i->state)) {
      const bool agree = (o.state == OutgoingState::completed && i->state == IncomingState::completed) ||
                         (ended(o.state) && ended(i->state));
      if (!agree) fail("finished apart: " + st);
      return;
    }
    const bool rx_waits_person = i->state == IncomingState::pending_accept || i->receiver_pause_reason;
    const bool tx_waits_person = o.sender_paused;
    if (!rx_waits_person && !tx_waits_person) fail("both wait with nobody to act: " + st);
    if (tx_waits_person && !(i->state == IncomingState::paused || i->state == IncomingState::pending_accept))
      fail("the sender's person paused it and the receiver does not know: " + st);
    if (tx_waits_person && i->state == IncomingState::paused && !i->sender_paused)
      fail("the sender's person paused it and the receiver holds it as not the sender's pause: " + st);
    if (rx_waits_person && !tx_waits_person && i->state == IncomingState::paused &&
        !(o.state == OutgoingState::paused && o.receiver_paused))
      fail("the receiver's person paused it and the sender does not know: " + st);
    if (i->state == IncomingState::pending_accept && !tx_waits_person && o.state != OutgoingState::pending_accept)
      fail("the receiver asks its person, the sender does not wait for it: " + st);
  }

  // Everyone lets it go: the people resume or accept what they hold. True when one did.
  bool release() {
    bool acted = false;
    const auto o = out_row();
    if (o.sender_paused) {
      note("tx lets it go");
      take_person_tx(resume(tx.s, now(), tx.a, id));
      acted = true;
    }
    if (auto i = in_row()) {
      if (i->state == IncomingState::pending_accept) {
        note("rx lets it go");
        take_person_rx(rx::accept(rxf.rs, rxf.peer, id, (rxf.dir.path / "received").string()));
        acted = true;
      } else if (i->state == IncomingState::paused && i->receiver_pause_reason) {
        note("rx lets it go");
        take_person_rx(rx::resume(rxf.rs, rxf.peer, id));
        acted = true;
      }
    }
    return acted;
  }

  void check_done() {
    const auto o = out_row();
    const auto i = in_row();
    const std::string st = state_text();
    if (ended(o.state) && (!i || ended(i->state))) return;  // cancelled on the way: both know
    if (o.state != OutgoingState::completed || !i || i->state != IncomingState::completed)
      return fail("let go, it did not arrive: " + st);
    if (!i->final_path) return fail("completed without a file");
    std::ifstream f(*i->final_path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string want(size_, '\0');
    for (std::size_t k = 0; k < size_; ++k) want[k] = static_cast<char>((k * 7 + 3) & 0xFF);
    if (got != want) fail("the file arrived with other bytes");
  }
};

}  // namespace vantor::transfer::sender::testing

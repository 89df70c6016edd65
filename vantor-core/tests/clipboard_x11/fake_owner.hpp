#pragma once
// Another program owning the CLIPBOARD selection, with the misbehaviour a test asks
// for: never answering, refusing, or handing its text over in slow INCR chunks. It
// also watches who takes the selection (XFixes), so a test can see writes that
// should never have happened. Its own thread serves its connection; close() ends it
// before a test kills the server (Xlib's default handler would end the process).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor::clipboard::testing {

class FakeOwner {
 public:
  enum class Mode { silent, refuse, incr };

  FakeOwner(const std::string& display, Mode mode, std::string text = {},
            std::chrono::milliseconds chunk_delay = std::chrono::milliseconds(0), std::size_t chunk_size = 1)
      : mode_(mode), text_(std::move(text)), chunk_delay_(chunk_delay), chunk_size_(chunk_size) {
    XInitThreads();
    // Answers that reach a requestor that gave up meanwhile fail with BadWindow.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    int ev = 0, err = 0;
    XFixesQueryExtension(dpy_, &ev, &err);
    fixes_event_ = ev;
    XFixesSelectSelectionInput(dpy_, win_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
    owns_ = XGetSelectionOwner(dpy_, clipboard_) == win_;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeOwner() { close(); }
  FakeOwner(const FakeOwner&) = delete;
  FakeOwner& operator=(const FakeOwner&) = delete;

  bool ok() const { return dpy_ && owns_; }
  void close() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

  // Waits (bounded) until `n` conversion requests have arrived / `n` chunks went out.
  bool wait_requests(int n) { return wait([&] { return requests_ >= n; }); }
  bool wait_chunks(int n) { return wait([&] { return chunks_ >= n; }); }
  // ... until the requestor has asked for `n` INCR chunks.
  bool wait_asked(int n) { return wait([&] { return asked_ >= n; }); }
  // How often a window other than ours took the selection since we did.
  int taken_by_others() {
    std::lock_guard l(mu_);
    return taken_by_others_;
  }
  // Refuses from now on, whatever the mode was, requests held unanswered included.
  void start_refusing() { refuse_now_ = true; }
  // Events sent so far have been handled.
  bool settle() {
    const int target = ++sync_wanted_;
    return wait([&] { return sync_done_ >= target; });
  }

 private:
  template <class P>
  bool wait(P pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), pred);
  }
  void bump(int& counter) {
    {
      std::lock_guard l(mu_);
      ++counter;
    }
    cv_.notify_all();
  }

  void serve() {
    while (!quit_) {
      const int wanted = sync_wanted_;
      XSync(dpy_, False);
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      if (incr_due_ && std::chrono::steady_clock::now() >= next_chunk_at_) send_chunk();
      if (refuse_now_) {
        for (const auto& req : held_) answer(req, None);
        held_.clear();
      }
      {
        std::lock_guard l(mu_);
        sync_done_ = wanted;
      }
      cv_.notify_all();
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }

  void handle(const XEvent& ev) {
    if (ev.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (n.owner != win_ && n.owner != None) bump(taken_by_others_);
      return;
    }
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && incr_requestor_ == ev.xproperty.window &&
        incr_property_ == ev.xproperty.atom) {
      incr_due_ = true;  // the requestor took the last chunk: the next one, after the delay
      next_chunk_at_ = std::chrono::steady_clock::now() + chunk_delay_;
      bump(asked_);
      return;
    }
    if (ev.type != SelectionRequest) return;
    const XSelectionRequestEvent& req = ev.xselectionrequest;
    bump(requests_);
    if (mode_ == Mode::silent && !refuse_now_) {
      held_.push_back(req);
      return;
    }
    Atom property = None;
    if (mode_ == Mode::incr && !refuse_now_) {
      if (req.target == targets_) {
        long list[] = {static_cast<long>(targets_), static_cast<long>(utf8_)};
        XChangeProperty(dpy_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
        property = req.property;
      } else if (req.target == utf8_) {
        long size = static_cast<long>(text_.size());
        XSelectInput(dpy_, req.requestor, PropertyChangeMask);
        XChangeProperty(dpy_, req.requestor, req.property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        incr_requestor_ = req.requestor;
        incr_property_ = req.property;
        offset_ = 0;
        property = req.property;
      }
    }
    answer(req, property);
  }

  void answer(const XSelectionRequestEvent& req, Atom property) {
    XSelectionEvent a{};
    a.type = SelectionNotify;
    a.requestor = req.requestor;
    a.selection = req.selection;
    a.target = req.target;
    a.time = req.time;
    a.property = property;
    XEvent out{};
    out.xselection = a;
    XSendEvent(dpy_, req.requestor, False, NoEventMask, &out);
    XFlush(dpy_);
  }

  void send_chunk() {
    incr_due_ = false;
    const std::size_t n = std::min(chunk_size_, text_.size() - offset_);
    XChangeProperty(dpy_, incr_requestor_, incr_property_, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text_.data() + offset_), static_cast<int>(n));
    XFlush(dpy_);
    offset_ += n;
    if (n == 0) incr_requestor_ = None;  // the empty chunk ends the transfer
    bump(chunks_);
  }

  Mode mode_;
  std::string text_;
  std::chrono::milliseconds chunk_delay_;
  std::size_t chunk_size_;
  Display* dpy_ = nullptr;
  Window win_ = None;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, incr_ = None;
  int fixes_event_ = 0;
  bool owns_ = false;

  // The serving thread's own.
  Window incr_requestor_ = None;
  Atom incr_property_ = None;
  std::size_t offset_ = 0;
  bool incr_due_ = false;
  std::chrono::steady_clock::time_point next_chunk_at_{};
  std::vector<XSelectionRequestEvent> held_;  // silent: never answered until refusing

  std::atomic<bool> quit_{false};
  std::atomic<bool> refuse_now_{false};
  std::atomic<int> sync_wanted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0, chunks_ = 0, asked_ = 0, taken_by_others_ = 0, sync_done_ = 0;
  std::thread thread_;
};

}  // namespace vantor::clipboard::testing

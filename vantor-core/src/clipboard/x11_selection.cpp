// Reading the CLIPBOARD selection from another program (conversion, INCR transfers,
// limits, the password hint) and serving our own.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>

#include "clipboard/x11_clipboard.hpp"
#include "clipboard/x11_internal.hpp"

namespace vantor::clipboard::x11::detail {

namespace {

// Handles queued events before sleeping on the socket, since Xlib may already have read events
// that the descriptor no longer signals. Events that do not match are consumed and not put back.
// `out` is overwritten by each one, so it is meaningful only when true comes back.
template <class Match>
bool wait_event(Connection& c, Match match, XEvent& out, Deadline deadline) {
  Display* d = c.display();
  for (;;) {
    while (!c.broken() && XPending(d) > 0) {
      XNextEvent(d, &out);
      if (match(out)) return true;
    }
    if (c.broken()) return false;
    if (!wait_readable(c.fd(), deadline)) return false;
  }
}

// Frees what XGetWindowProperty returned.
struct XData {
  unsigned char* p = nullptr;
  ~XData() {
    if (p) XFree(p);
  }
};

// One XGetWindowProperty reply. It is filled by reference and should not be copied: a copy would
// pass the same pointer to XFree twice.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long bytes_after = 0;
  XData data;
};

// The length counts 32-bit units whatever the format. A length of 0 transfers no data but reports
// the full size in bytes_after, which the callers use as a probe. With `remove` set, the server
// deletes the property only if the read reached its end.
bool get_property(Connection& c, Atom prop, long length_units, bool remove, Property& out) {
  return XGetWindowProperty(c.display(), c.window(), prop, 0, length_units, remove ? True : False, AnyPropertyType,
                            &out.type, &out.format, &out.items, &out.bytes_after, &out.data.p) == Success &&
         !c.broken();
}

// Xlib returns format 32 items as C longs, so on a 64-bit system 3 atoms take 24 bytes in memory
// although the server counts 12.
std::size_t byte_size(const Property& p) {
  const std::size_t unit = p.format == 32 ? sizeof(long) : static_cast<std::size_t>(p.format / 8);
  return p.items * unit;
}

// `refused` also covers a timeout and a failed property read. read_text checks the connection and
// the deadline again to tell these apart.
enum class Fetched : std::uint8_t { ok, refused, too_large };
struct Fetch {
  Fetched status = Fetched::refused;
  std::string bytes;  // format 8 data, or the raw longs of format 32
  Atom type = None;
};

// An INCR transfer: chunks arrive as new values of our property until an empty one.
Fetch fetch_incr(Connection& c, std::uint64_t limit, Deadline deadline) {
  Fetch out;
  out.status = Fetched::ok;
  Display* d = c.display();
  const Atom prop = c.atoms().property;
  XDeleteProperty(d, c.window(), prop);  // tells the owner to send the first chunk
  XFlush(d);
  for (;;) {
    XEvent ev;
    // Our own deletions raise PropertyNotify too, with state PropertyDelete, so the state has to
    // be checked. The notify for the INCR announcement normally precedes SelectionNotify and was
    // consumed while fetch waited.
    auto is_new_value = [&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == c.window() && e.xproperty.atom == prop &&
             e.xproperty.state == PropertyNewValue;
    };
    if (!wait_event(c, is_new_value, ev, deadline)) {
      wipe(out.bytes);
      return Fetch{};
    }
    // Probe first, so that the size of a chunk is known before its data is transferred.
    Property chunk;
    if (!get_property(c, prop, 0, false, chunk)) return Fetch{};
    const std::uint64_t size = chunk.bytes_after;
    // With a limit of 100 and 90 bytes collected, a chunk of 20 stops the transfer here.
    if (out.bytes.size() + size > limit) {
      // Stop here: the rest is never read. The owner gives up on its own.
      XDeleteProperty(d, c.window(), prop);
      wipe(out.bytes);
      return Fetch{Fetched::too_large, {}, None};
    }
    Property whole;
    if (!get_property(c, prop, static_cast<long>((size + 3) / 4), true, whole)) return Fetch{};  // deletes: next chunk
    XFlush(d);
    // The empty chunk ends the transfer. It has already been deleted by the read above, and `type`
    // stays that of the last chunk with data.
    if (byte_size(whole) == 0) return out;
    out.type = whole.type;
    // The limit is passed on again because the size in memory can exceed the probed one: 40 bytes
    // of format 32 become 80 bytes of 8-byte longs.
    const bool fits =
        append_chunk(out.bytes, std::string_view(reinterpret_cast<const char*>(whole.data.p), byte_size(whole)), limit);
    // XFree does not clear memory, and the chunk may hold a password.
    secure_zero(whole.data.p, byte_size(whole));
    if (!fits) {
      XDeleteProperty(d, c.window(), prop);
      return Fetch{Fetched::too_large, {}, None};
    }
  }
}

// Asks the owner to convert the selection to `target` and takes the answer, at most
// `limit` bytes of it.
Fetch fetch(Connection& c, Atom target, std::uint64_t limit, Deadline deadline) {
  Display* d = c.display();
  const Atom prop = c.atoms().property;
  // Removes any leftover value, so that what is read later is not the answer to an earlier
  // conversion.
  XDeleteProperty(d, c.window(), prop);
  XConvertSelection(d, c.atoms().clipboard, target, prop, c.window(), CurrentTime);
  XFlush(d);
  XEvent ev;
  // Comparing the target skips a late answer to an earlier request for a different target.
  auto is_answer = [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == c.window() && e.xselection.target == target;
  };
  if (!wait_event(c, is_answer, ev, deadline)) return Fetch{};
  // A property of None is how an owner refuses a conversion.
  if (ev.xselection.property == None) return Fetch{};
  Property head;
  if (!get_property(c, prop, 0, false, head)) return Fetch{};
  if (head.type == c.atoms().incr) {
    Property announced;
    // One unit holds the announced size. The property is left in place, because deleting it is the
    // signal that fetch_incr gives to start. A negative size turns into a huge unsigned value and
    // counts as too large.
    if (!get_property(c, prop, 1, false, announced)) return Fetch{};
    // The owner's lower bound of the size decides before any data is read.
    if (announced.format == 32 && announced.items == 1 &&
        static_cast<std::uint64_t>(*reinterpret_cast<const long*>(announced.data.p)) > limit) {
      XDeleteProperty(d, c.window(), prop);
      XFlush(d);
      return Fetch{Fetched::too_large, {}, None};
    }
    return fetch_incr(c, limit, deadline);
  }
  if (head.bytes_after > limit) {
    XDeleteProperty(d, c.window(), prop);
    XFlush(d);
    return Fetch{Fetched::too_large, {}, None};
  }
  Property whole;
  // Rounds up to whole units: 5 bytes need 2 units. Rounding down would leave a remainder, and the
  // property would then not be deleted.
  if (!get_property(c, prop, static_cast<long>((head.bytes_after + 3) / 4), true, whole)) return Fetch{};
  Fetch out{Fetched::ok, std::string(reinterpret_cast<const char*>(whole.data.p), byte_size(whole)), whole.type};
  if (whole.data.p) secure_zero(whole.data.p, byte_size(whole));
  return out;
}

// A failed request and an empty list both give an empty vector, which read_text takes as "unknown"
// and not as "no text". The limit of 65536 bytes leaves room for 16384 atoms at 4 bytes each.
std::vector<Atom> targets_of(Connection& c, Deadline deadline) {
  auto got = fetch(c, c.atoms().targets, 64 * 1024, deadline);
  if (got.status != Fetched::ok) return {};
  return decode_atom_list(got.bytes);
}

bool has(const std::vector<Atom>& atoms, Atom a) { return std::find(atoms.begin(), atoms.end(), a) != atoms.end(); }

}  // namespace

TextRead read_text(Connection& c, bool private_checks, Deadline deadline) {
  const Atoms& a = c.atoms();
  // Cut short, as opposed to answered: the owner may well hold text.
  const auto cut = [&] { return c.broken() || std::chrono::steady_clock::now() >= deadline; };
  const Window owner = XGetSelectionOwner(c.display(), a.clipboard);
  // Checked before the owner, since None from a broken connection does not mean that the clipboard
  // is empty.
  if (c.broken()) return Unreadable{};
  if (owner == None) return NoText{};
  const auto targets = targets_of(c, deadline);
  if (cut()) return Unreadable{};
  // The hint is read before the text, so text marked as secret is not requested at all.
  if (private_checks && has(targets, a.hint)) {
    auto hint = fetch(c, a.hint, 64, deadline);
    if (hint.status == Fetched::ok && hint.bytes == PASSWORD_HINT_SECRET) return NoText{};
    if (cut()) return Unreadable{};
  }
  const bool offers_utf8 = targets.empty() || has(targets, a.utf8);
  Fetch got = offers_utf8 ? fetch(c, a.utf8, MAX_RAW_TEXT_BYTES, deadline) : Fetch{};
  bool latin1 = false;
  // STRING is tried only after UTF-8 was refused or not offered. A text that is too large or a cut
  // connection does not lead to a second attempt.
  if (got.status == Fetched::refused && !cut() && (targets.empty() || has(targets, a.string))) {
    got = fetch(c, a.string, MAX_RAW_TEXT_BYTES, deadline);
    latin1 = true;
  }
  if (got.status == Fetched::too_large) return TooLarge{MAX_RAW_TEXT_BYTES};
  if (got.status != Fetched::ok) return cut() ? TextRead(Unreadable{}) : TextRead(NoText{});
  return decode_text(std::move(got.bytes), latin1);
}

Owned::~Owned() { wipe(text); }

// Every path ends in the SelectionNotify below. A request that cannot be met keeps property None,
// which tells the requestor it was refused instead of leaving it to wait.
void serve_request(Connection& c, const XSelectionRequestEvent& req, const std::optional<Owned>& owned) {
  Display* d = c.display();
  const Atoms& a = c.atoms();
  XSelectionEvent answer{};
  answer.type = SelectionNotify;
  answer.display = d;
  answer.requestor = req.requestor;
  answer.selection = req.selection;
  answer.target = req.target;
  answer.time = req.time;
  answer.property = None;
  // Clients from before ICCCM 2 name no property: the target is used instead.
  const Atom prop = req.property == None ? req.target : req.property;
  const auto put_text = [&](Atom type, const std::string& bytes) {
    if (bytes.size() > c.max_property_bytes()) return;  // too big for one request: refused
    XChangeProperty(d, req.requestor, prop, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    answer.property = prop;
  };
  if (req.selection == a.clipboard) {
    if (req.target == a.targets) {
      // Xlib expects format 32 data as an array of C longs, even where a long has 64 bits. With
      // nothing owned, the list names only TARGETS itself.
      std::vector<long> list{static_cast<long>(a.targets)};
      if (owned) {
        list.push_back(static_cast<long>(a.utf8));
        list.push_back(static_cast<long>(a.string));
        if (owned->is_private) list.push_back(static_cast<long>(a.hint));
      }
      XChangeProperty(d, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      answer.property = prop;
    } else if (owned && req.target == a.utf8) {
      put_text(a.utf8, owned->text);
    } else if (owned && req.target == a.string) {
      // Without a Latin-1 form of the text, the request is refused.
      if (auto l1 = utf8_to_latin1(owned->text)) {
        put_text(a.string, *l1);
        wipe(*l1);
      }
    } else if (owned && owned->is_private && req.target == a.hint) {
      put_text(a.utf8, PASSWORD_HINT_SECRET);
    }
  }
  XEvent ev{};
  ev.xselection = answer;
  // With an empty event mask the server delivers the event to the client that created the
  // requestor window.
  XSendEvent(d, req.requestor, False, NoEventMask, &ev);
  XFlush(d);
}

}  // namespace vantor::clipboard::x11::detail

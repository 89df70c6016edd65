// Copying the invitation's link through the bridge onto a real X clipboard (a private
// Xvfb): marked private, readable by other programs, and gone when the pairing ends.
#include <optional>

#include "../../../vantor-core/tests/clipboard_x11/xvfb.hpp"
#include "engine_bridge/bridge.hpp"
#include "engine_bridge/dispatch.hpp"
#include "engine_bridge/host.hpp"
#include "engine_bridge/ids.hpp"
#include "support.hpp"

namespace brindlex::engine_bridge::testing {
namespace {

namespace rt = vantor::rt;
namespace xt = vantor::clipboard::testing;

template <class T>
T run(rt::Runtime& r, boost::asio::awaitable<T> task) {
  return rt::block_on(r, std::move(task));
}

TEST(CopyLink, PutsTheLinkOnTheClipboardPrivatelyUntilThePairingEnds) {
  if (!xt::on_path("Xvfb") || !xt::on_path("xclip")) GTEST_SKIP() << "Xvfb and xclip are needed";
  xt::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  // The X11 backend reads the display from the process environment.
  ::setenv("DISPLAY", x.display().c_str(), 1);
  BridgeEnv env;
  auto config = env.host_config();
  config.system_clipboard = true;
  rt::Runtime r{2, 2};
  auto sink = std::make_shared<RecordingSink>();
  auto host = spawn_host(r, config, sink);
  ASSERT_TRUE(sink->wait_state(running_embedded));

  auto invited = run(r, host.bridge->pairing_call(req::Invite{}));
  ASSERT_TRUE(invited);
  const auto inv = std::get<InviteAnswer>(*invited);
  EXPECT_TRUE(inv.can_copy);
  const auto handle = *parse_handle(inv.handle);
  ASSERT_TRUE(run(r, host.bridge->pairing_call(req::CopyLink{handle})));

  // Another program reads the link (its QR drawing is the invitation's) and sees the
  // password-manager marker.
  auto pasted = xt::xclip_paste(x.display());
  ASSERT_TRUE(pasted);
  auto drawn = pairing::qr_drawing(*pasted);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->path, inv.qr_path);
  auto targets = xt::xclip_paste(x.display(), "TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("x-kde-passwordManagerHint"), std::string::npos);

  // A handle that is not the last invitation cannot be copied.
  auto other = handle;
  other[0] ^= 1;
  EXPECT_EQ(run(r, host.bridge->pairing_call(req::CopyLink{other})).error().kind,
            PairingCommandError::Kind::copy_unavailable);

  // Cancelling the pairing takes the link off the clipboard.
  ASSERT_TRUE(run(r, host.bridge->pairing_call(req::Cancel{handle})));
  bool cleared = false;
  for (int i = 0; i < 500 && !cleared; ++i) {
    auto now = xt::xclip_paste(x.display());
    cleared = !now || now->empty();
    if (!cleared) ::usleep(10000);
  }
  EXPECT_TRUE(cleared);
  EXPECT_EQ(run(r, host.bridge->pairing_call(req::CopyLink{handle})).error().kind,
            PairingCommandError::Kind::copy_unavailable);
  run(r, host.bridge->shutdown());
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace brindlex::engine_bridge::testing

// A machine without a session bus (headless use): the OS store cannot be reached and
// the selection says what to do instead. Its own executable, since the process's bus
// address is fixed on first use.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "keystore_os/os_store.hpp"
#include "state/temp_dir.hpp"

namespace vantor::keystore_os {
namespace {

TEST(NoSessionBus, SelectionReportsTheStoreUnreachable) {
  testing::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path / "no-bus").string()).c_str(), 1);
  auto r = select_key_store(config::KeyStoreKind::os, dir.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), state::StateErrc::KeyStoreUnreachable);
  const std::string text = r.error().fmt();
  EXPECT_EQ(text.rfind("OS key store unreachable: Couldn't access platform storage: ", 0), 0u) << text;
  EXPECT_NE(text.find("; for headless use set BRINDLEX_KEY_STORE=file"), std::string::npos) << text;

  // The key file needs no bus at all.
  auto file = select_key_store(config::KeyStoreKind::file, dir.path);
  ASSERT_TRUE(file);
  EXPECT_FALSE((*file)->is_os_store());
}

}  // namespace
}  // namespace vantor::keystore_os

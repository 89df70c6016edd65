// The endpoint's name, and what binding does with whatever is already at the path.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "ipc/endpoint.hpp"
#include "ipc/peer_identity.hpp"
#include "ipc_support.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::ipc::testing {
namespace {

using endpoint::EndpointError;
using vantor::testing::TempDir;

endpoint::Lookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Endpoint, SuffixRule) {
  TempDir run;
  const std::string dir = run.path.string();
  struct Case {
    const char* name;
    std::optional<std::string> suffix;
    std::optional<std::string> file;  // none: refused
  };
  const Case cases[] = {
      {"unset", std::nullopt, "brindlex.sock"},
      {"a dash", "-", "brindlex--.sock"},
      {"an underscore", "_", "brindlex-_.sock"},
      {"32 letters", std::string(32, 'a'), "brindlex-" + std::string(32, 'a') + ".sock"},
      {"33 letters", std::string(33, 'a'), std::nullopt},
      {"empty", "", std::nullopt},
      {"a blank", "a b", std::nullopt},
      {"a dot", "a.b", std::nullopt},
      {"a slash", "../x", std::nullopt},
      {"a non-ASCII letter", "\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars{{"XDG_RUNTIME_DIR", dir}};
    if (c.suffix) vars["BRINDLEX_PIPE_SUFFIX"] = *c.suffix;
    auto ep = endpoint::pipe_name(env(vars));
    if (!c.file) {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().kind, EndpointError::Kind::invalid);
      EXPECT_EQ(ep.error().text, "BRINDLEX_PIPE_SUFFIX must be 1 to 32 characters of A-Z a-z 0-9 _ -");
    } else {
      ASSERT_TRUE(ep);
      EXPECT_EQ(ep->name, dir + "/" + *c.file);
    }
  }
}

TEST(Endpoint, RuntimeDirMustBePrivateAbsoluteAndOurs) {
  TempDir run;
  const std::string fallback = "/tmp/brindlex-" + std::to_string(::geteuid()) + "/brindlex.sock";
  auto name_with = [](std::string xdg) { return endpoint::pipe_name(env({{"XDG_RUNTIME_DIR", std::move(xdg)}}))->name; };
  EXPECT_EQ(name_with(run.path.string()), run.path.string() + "/brindlex.sock");
  EXPECT_EQ(endpoint::pipe_name(env({}))->name, fallback);
  EXPECT_EQ(name_with("relative/dir"), fallback);
  ::chmod(run.path.c_str(), 0755);
  EXPECT_EQ(name_with(run.path.string()), fallback);
}

struct Bound {
  TempDir run;
  rt::Runtime rt{1, 1};
  endpoint::Endpoint ep{(run.path / "brindlex.sock").string()};
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

TEST(Endpoint, SocketIsPrivateAndGoesWithTheListener) {
  Bound b;
  {
    auto l = endpoint::create_listener(b.rt.executor(), b.ep);
    ASSERT_TRUE(l) << l.error().display();
    EXPECT_TRUE(S_ISSOCK(mode_of(b.ep.name)));
    EXPECT_EQ(mode_of(b.ep.name) & 07777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(b.ep.name));
}

TEST(Endpoint, LiveSocketIsNotTakenOver) {
  Bound b;
  auto first = endpoint::create_listener(b.rt.executor(), b.ep);
  ASSERT_TRUE(first);
  auto second = endpoint::create_listener(b.rt.executor(), b.ep);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, EndpointError::Kind::not_owned);
  EXPECT_EQ(second.error().text, "the pipe " + b.ep.name + " exists already; another process may be squatting on it");
  // The first still accepts.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, b.ep.name.c_str());
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

TEST(Endpoint, StaleSocketOfACrashedEngineIsReplaced) {
  Bound b;
  // A socket bound and closed without unlinking: what a killed engine leaves.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, b.ep.name.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  auto l = endpoint::create_listener(b.rt.executor(), b.ep);
  ASSERT_TRUE(l) << l.error().display();
  EXPECT_EQ(mode_of(b.ep.name) & 07777, 0600u);
}

TEST(Endpoint, AnythingElseAtThePathIsRefusedAndLeftAlone) {
  const char* kinds[] = {"regular file", "link to a stale socket", "directory"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    Bound b;
    const std::string other = (b.run.path / "other.sock").string();
    if (std::string(kind) == "regular file") {
      vantor::testing::write_file(b.ep.name, "keep me");
    } else if (std::string(kind) == "directory") {
      std::filesystem::create_directory(b.ep.name);
    } else {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, other.c_str());
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(s);
      std::filesystem::create_symlink(other, b.ep.name);
    }
    const mode_t before = mode_of(b.ep.name);
    auto l = endpoint::create_listener(b.rt.executor(), b.ep);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, EndpointError::Kind::not_owned);
    EXPECT_EQ(mode_of(b.ep.name), before);
    if (std::string(kind) == "regular file") {
      EXPECT_EQ(vantor::testing::read_file(b.ep.name), "keep me");
    }
    if (std::string(kind) == "link to a stale socket") {
      EXPECT_TRUE(std::filesystem::exists(other));
    }
  }
}

TEST(Endpoint, ClientOpenTellsMissingFromRefused) {
  Bound b;
  auto missing = rt::block_on(b.rt, endpoint::open_client(b.ep));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, endpoint::OpenError::Kind::missing);

  auto l = endpoint::create_listener(b.rt.executor(), b.ep);
  ASSERT_TRUE(l);
  auto open = rt::block_on(b.rt, endpoint::open_client(b.ep));
  EXPECT_TRUE(open);
}

}  // namespace
}  // namespace vantor::ipc::testing

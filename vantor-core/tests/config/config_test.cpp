/*
 * Checks how environment variables, TOML text and command overrides become the program's settings,
 * and how a key store choice is written into the config file. The tests build up from parts to the
 * whole: finding paths, parsing text, reading a file, merging with overrides, then load, which
 * starts from an environment alone. Environments are in-memory maps, and tests that touch the disk
 * work in a temporary folder deleted when it goes out of scope. Refusals are mostly compared with
 * their exact message, so rewording an error means changing the tables here too.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "config/config.hpp"
#include "state/fifo_writer.hpp"
#include "util/log.hpp"

namespace vantor::config {
namespace {

namespace fs = std::filesystem;

// Serves variables from a fixed map, so a case neither reads nor changes the environment of the
// test process and cases cannot affect each other.
class MapEnv final : public EnvSource {
 public:
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> v) : vars_(v) {}
  std::optional<std::string> get(std::string_view name) const override {
    // The map is keyed by std::string, so the view is copied for the lookup. An absent name gives
    // nullopt, while a variable set to "" gives an empty string. The path cases rely on that
    // difference: an empty APPDATA is an error, an absent one lets HOME decide.
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// A folder of its own for one test. mkdtemp writes the final name over the X's, so the template
// has to be a writable array and not a string literal. On destruction remove_all deletes symbolic
// links themselves without following them, so what a link points at outside the folder is
// untouched.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/lstate-config-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(Paths, Resolution) {
  struct Case {
    const char* name;
    MapEnv env;
    std::string config, state;  // empty: the error below
  };
  // The rows fix the order of precedence: Windows variables, then XDG, then HOME. A bad value is
  // treated differently by kind. A relative or empty XDG variable is skipped and HOME is used, but
  // an empty or relative APPDATA is an error even with a good HOME. "C:\\x" counts as relative
  // here because it does not start with a slash.
  const Case cases[] = {
      {"windows variables win", {{"APPDATA", "/a"}, {"LOCALAPPDATA", "/l"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}},
       "/a/brindlex/config.toml", "/l/brindlex"},
      {"xdg variables", {{"XDG_CONFIG_HOME", "/x/c"}, {"XDG_DATA_HOME", "/x/d"}, {"HOME", "/h"}},
       "/x/c/brindlex/config.toml", "/x/d/brindlex"},
      {"home defaults", {{"HOME", "/h"}}, "/h/.config/brindlex/config.toml", "/h/.local/share/brindlex"},
      {"relative xdg ignored", {{"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.config/brindlex/config.toml", "/h/.local/share/brindlex"},
      {"empty windows variables", {{"APPDATA", ""}, {"LOCALAPPDATA", ""}, {"HOME", "/h"}}, "", ""},
      {"relative windows variables", {{"APPDATA", "a"}, {"LOCALAPPDATA", "C:\\x"}, {"HOME", "/h"}}, "", ""},
      {"nothing at all", {}, "", ""},
      {"relative home", {{"HOME", "h"}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cp = config_path(c.env);
    auto sd = default_state_dir(c.env);
    // The error names the Windows variable whatever the cause: HOME = "h" with nothing else set
    // still expects "APPDATA is not set". An ASSERT that fails leaves the whole test, which keeps
    // the lines after it from using a result that holds no value.
    if (c.config.empty()) {
      ASSERT_FALSE(cp);
      EXPECT_EQ(cp.error().message, "APPDATA is not set");
      ASSERT_FALSE(sd);
      EXPECT_EQ(sd.error().message, "LOCALAPPDATA is not set");
    } else {
      ASSERT_TRUE(cp);
      EXPECT_EQ(cp->string(), c.config);
      ASSERT_TRUE(sd);
      EXPECT_EQ(sd->string(), c.state);
    }
  }
}

// A path that is not UTF-8 could not be stored in a row without naming another file.
TEST(Paths, RefusesVariablesThatAreNotUtf8) {
  // The byte 0xff cannot occur in UTF-8. Both lookups fall back to HOME here, so both must refuse
  // and name it.
  const MapEnv bad_home{{"HOME", "/h\xff"}};
  auto cp = config_path(bad_home);
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().message, "HOME is not valid UTF-8");
  auto sd = default_state_dir(bad_home);
  ASSERT_FALSE(sd);
  EXPECT_EQ(sd.error().message, "HOME is not valid UTF-8");

  // Each lookup judges just the variable it uses. The state folder comes from XDG_DATA_HOME and is
  // refused, with no fallback to the good HOME, while the config path does not depend on that
  // variable and still resolves.
  const MapEnv bad_data{{"XDG_DATA_HOME", "/d\xfe\xfe"}, {"HOME", "/h"}};
  sd = default_state_dir(bad_data);
  ASSERT_FALSE(sd);
  EXPECT_EQ(sd.error().message, "XDG_DATA_HOME is not valid UTF-8");
  cp = config_path(bad_data);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->string(), "/h/.config/brindlex/config.toml");

  // 0xc3 opens a two-byte sequence that is cut off at the end of the string, so the value is
  // invalid although each byte could occur in UTF-8.
  const MapEnv bad_local{{"LOCALAPPDATA", "/l\xc3"}, {"HOME", "/h"}};
  sd = default_state_dir(bad_local);
  ASSERT_FALSE(sd);
  EXPECT_EQ(sd.error().message, "LOCALAPPDATA is not valid UTF-8");
}

TEST(Paths, ProtectedDirectories) {
  TempDir t;
  const fs::path home = t.path / "home";
  // `.localx` begins with the same letters as `.local` but is a separate folder; it is there to be
  // allowed.
  for (const char* sub : {".config/autostart", ".local/share", ".local/state", ".localx", "Downloads"})
    fs::create_directories(home / sub);
  fs::create_directories(t.path / "cfg");
  fs::create_directory_symlink(home, t.path / "home-link");
  // This link sits in an allowed folder but leads into `.config`, so its row passes only if links
  // are resolved before the comparison.
  fs::create_directory_symlink(home / ".config", home / "Downloads" / "cfg-link");
  // XDG_CONFIG_HOME points at `cfg`, yet the rows also expect `.config` under home to be refused:
  // the variable adds a protected folder and does not replace the usual one.
  const MapEnv env{{"HOME", home.string()}, {"XDG_CONFIG_HOME", (t.path / "cfg").string()}};
  struct Case {
    fs::path dir;
    bool refused;
  };
  // Home is protected only as itself, so Downloads inside it is allowed. The config, share and
  // state folders are protected with what lies below them, even where the path does not exist yet,
  // as with `not-yet/deeper`. `Downloads/..` is home by another spelling. Folders above a
  // protected one, such as `.local` or the temporary folder, are allowed.
  const Case cases[] = {
      {home, true},
      {home.string() + "/", true},
      {t.path / "home-link", true},
      {home / "Downloads" / "..", true},
      {home / ".config", true},
      {home / ".config" / "autostart", true},
      {home / ".config" / "not-yet" / "deeper", true},
      {home / ".local" / "share", true},
      {home / ".local" / "state", true},
      {t.path / "cfg", true},
      {t.path / "cfg" / "x", true},
      {home / "Downloads" / "cfg-link", true},
      {home / "Downloads", false},
      {home / ".local", false},
      {home / ".localx", false},
      {t.path, false},
      {t.path / "elsewhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_protected_dir(env, c.dir), c.refused) << c.dir;
  // Without HOME only the variables name folders.
  const MapEnv no_home{{"XDG_STATE_HOME", (t.path / "st").string()}};
  // `st` was never created: a folder named by a variable is protected before it exists.
  EXPECT_TRUE(is_protected_dir(no_home, t.path / "st" / "a"));
  EXPECT_FALSE(is_protected_dir(no_home, home));
}

// Parses text without touching the disk. The name "c.toml" serves only as the path reported in
// errors, which the refusal test compares.
Result<FileOptions, ConfigError> parse_text(std::string_view text) { return parse("c.toml", as_bytes(text)); }

TEST(Parse, AcceptsKnownKeys) {
  auto o = parse_text("listen = \"127.0.0.1:4000\"\nkey_store = \"file\"\ndiscovery = false\nclipboard = true\n");
  ASSERT_TRUE(o) << o.error().message;
  ASSERT_TRUE(o->listen);
  EXPECT_EQ(o->listen->to_string(), "127.0.0.1:4000");
  EXPECT_EQ(o->key_store, KeyStoreKind::file);
  EXPECT_EQ(o->discovery, false);
  EXPECT_EQ(o->clipboard, true);

  // 65535 is the highest port that fits, and an IPv6 address needs brackets to keep its colons
  // apart from the port's.
  auto v6 = parse_text("listen = \"[::1]:65535\"");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->listen->is_v6);
  EXPECT_EQ(v6->listen->to_string(), "[::1]:65535");

  auto empty = parse_text("");
  ASSERT_TRUE(empty);
  // Keys that are not in the text stay unset instead of getting a default, so resolve can later
  // tell "not given" from "given as false".
  EXPECT_FALSE(empty->listen || empty->key_store || empty->discovery || empty->clipboard);
}

TEST(Parse, RefusesWithTheFirstFailedCheck) {
  struct Case { const char* name; std::string text; std::string message; };
  // Longer than the 48 characters of a key that an error shows; the expected text puts the dots
  // after the closing quote.
  const std::string sixty(60, 'k');
  // Each row gives the one message expected, and some would fit two. In "sorted", `zz` comes first
  // in the text and is unknown, but `clipboard` is reported, since keys are checked in name order.
  // The byte order mark is a literal of its own because a hex escape takes in every hex digit
  // after it: "\xBFd" would swallow the `d` of `discovery`. "::1:80" is refused because without
  // brackets it is itself a whole IPv6 address.
  const Case cases[] = {
      {"byte order mark", "\xEF\xBB\xBF" "discovery = true", "starts with a byte order mark"},
      {"invalid utf-8", "discovery = \"\xC3\x28\"", "is not valid UTF-8"},
      {"secret word, any case", "Token = 1", "key \"Token\": config.toml must not contain secrets"},
      {"secret inside a word", "relay_token = \"x\"", "key \"relay_token\": config.toml must not contain secrets"},
      {"password upper", "PassWord = true", "key \"PassWord\": config.toml must not contain secrets"},
      {"secret word before run-time setting", "incoming_dir_secret = 1",
       "key \"incoming_dir_secret\": config.toml must not contain secrets"},
      {"sorted: clipboard before zz", "zz = 1\nclipboard = \"yes\"", "key \"clipboard\": must be true or false"},
      {"listen not string", "listen = 4000", "key \"listen\": must be a string"},
      {"listen no port", "listen = \"127.0.0.1\"", "key \"listen\": must be a socket address, ip:port"},
      {"listen bare v6", "listen = \"::1:80\"", "key \"listen\": must be a socket address, ip:port"},
      {"listen port too big", "listen = \"1.2.3.4:65536\"", "key \"listen\": must be a socket address, ip:port"},
      {"listen host name", "listen = \"localhost:80\"", "key \"listen\": must be a socket address, ip:port"},
      {"key_store capitals", "key_store = \"FILE\"", "key \"key_store\": must be \"os\" or \"file\""},
      {"key_store number", "key_store = 1", "key \"key_store\": must be a string"},
      {"discovery string", "discovery = \"true\"", "key \"discovery\": must be true or false"},
      {"run-time setting", "max_clipboard_size = 5",
       "key \"max_clipboard_size\": a run-time setting: change it with `brindlex config set`"},
      {"unknown", "colour = \"red\"", "key \"colour\": is not a known key"},
      {"unknown table", "[relay]\nurl = \"x\"", "key \"relay\": is not a known key"},
      {"quoted key escapes", "\"a\\tb\\\"c\" = 1", "key \"a\\tb\\\"c\": is not a known key"},
      // Format (soft hyphen, bidi override), separator, unassigned, private use and
      // non-breaking space: none of them shows, so each is written as its code.
      {"quoted key escapes what does not print",
       "\"a\u00adb\u202ec\u2029d\U000e0001e\ue000f\u00a0g\u0378h\" = 1",
       "key \"a\\u{ad}b\\u{202e}c\\u{2029}d\\u{e0001}e\\u{e000}f\\u{a0}g\\u{378}h\": is not a known key"},
      {"quoted key keeps what prints", "\"caf\u00e9 \u6587 x\u0301\" = 1",
       "key \"caf\u00e9 \u6587 x\u0301\": is not a known key"},
      {"long key cut", sixty + " = 1", "key \"" + std::string(48, 'k') + "\"...: is not a known key"},
      {"duplicate key", "discovery = true\ndiscovery = false", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_text(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, "c.toml");
    // An empty message stands for a TOML syntax error, whose position is left open here. rfind
    // with start 0 can match only at the beginning, so a result of 0 means the text starts with
    // these words.
    if (c.message.empty())
      EXPECT_EQ(r.error().message.rfind("is not valid TOML", 0), 0u) << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Parse, TomlErrorPosition) {
  // Lines and columns count from 1: in "ccc = @" the stray character is the seventh of the third
  // line.
  auto r = parse_text("a = 1\nb = 2\nccc = @\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "is not valid TOML at line 3, column 7");
}

TEST(Parse, SizeLimit) {
  // A single comment line padded to exactly the limit. It stays valid TOML at any length, so the
  // extra byte added below can fail only because of the size.
  std::string at_limit = "# ";
  at_limit.resize(MAX_CONFIG_BYTES, 'x');
  EXPECT_TRUE(parse_text(at_limit));
  std::string over = at_limit + "x";
  auto r = parse_text(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "is larger than 64 KiB");
}

TEST(ReadConfigFile, MissingUnreadableAndOversized) {
  TempDir t;
  // A missing file is not an error: it reads as a file that sets nothing.
  auto missing = read_config_file(t.path / "config.toml");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->discovery);

  auto dir = read_config_file(t.path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "cannot be read (is a directory)");
  EXPECT_EQ(dir.error().path, t.path.string());

  const auto big = t.path / "big.toml";
  // Again one long comment, so its syntax gives no other reason to refuse it.
  std::ofstream(big) << std::string(MAX_CONFIG_BYTES + 10, '#');
  auto r = read_config_file(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "is larger than 64 KiB");

  const auto good = t.path / "good.toml";
  std::ofstream(good) << "clipboard = false\n";
  auto g = read_config_file(good);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->clipboard, false);
}

TEST(ReadConfigFile, OnlyARegularFileIsRead) {
  TempDir t;
  const auto fifo = t.path / "config.toml";
  // Declared outside the block so that the result outlives the writer and is checked after the
  // writer is gone.
  std::optional<Result<FileOptions, ConfigError>> r;
  {
    // The pipe offers valid config text, so the refusal has to come from the kind of file and not
    // from what it holds.
    testing::FifoWriter writer(fifo, "clipboard = false\n");
    ASSERT_TRUE(writer.made());
    r = read_config_file(fifo);
  }
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "cannot be read (not a regular file)");

  // A link to a regular file is followed.
  std::ofstream(t.path / "real.toml") << "discovery = false\n";
  fs::create_symlink(t.path / "real.toml", t.path / "linked.toml");
  auto linked = read_config_file(t.path / "linked.toml");
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(linked->discovery, false);
}

TEST(Resolve, KeyStoreChoice) {
  // `env` is a plain string because a variable can hold anything, while the other two sources are
  // already valid kinds. `chosen` separates a store that someone picked from the same store used
  // by default: both the first and the fourth row give `os`, but only the fourth counts as chosen.
  struct Case {
    const char* name;
    std::optional<KeyStoreKind> file, override_kind;
    std::optional<std::string> env;
    KeyStoreKind want;
    bool chosen;
  };
  using K = KeyStoreKind;
  // The order is override, environment, file, then `os`. A source that loses is not validated:
  // with an override present, "bogus" in the environment causes no error.
  const Case cases[] = {
      {"nothing", {}, {}, {}, K::os, false},
      {"empty env counts as unset", {}, {}, "", K::os, false},
      {"env file", {}, {}, "file", K::file, true},
      {"env os", {}, {}, "os", K::os, true},
      {"file's choice", K::file, {}, {}, K::file, true},
      {"env wins over file", K::file, {}, "os", K::os, true},
      {"override wins over env", {}, K::file, "os", K::file, true},
      {"override wins over a bad env", {}, K::os, "bogus", K::os, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileOptions f;
    f.key_store = c.file;
    Overrides o;
    o.key_store = c.override_kind;
    o.env_key_store = c.env;
    auto r = resolve(f, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key_store, c.want);
    EXPECT_EQ(r->key_store_chosen, c.chosen);
  }
  // The value must match exactly, without trimming or ignoring case. A bad value is an error and
  // does not quietly fall back to the default, which could open a different store from the one
  // meant.
  for (const char* bad : {"File", " file", "FILE", "os ", "\xff"}) {
    SCOPED_TRACE(bad);
    Overrides o;
    o.env_key_store = bad;
    auto r = resolve({}, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), state::StateErrc::Io);
    EXPECT_EQ(r.error().fmt(), "I/O error: key store must be `os` or `file`");
  }
}

TEST(Resolve, FlagsAndListen) {
  FileOptions f;
  f.discovery = false;
  f.listen = SocketAddress::parse("10.0.0.1:1");
  Overrides o;
  // The file says nothing about the clipboard, so the flag alone turns it off. Discovery is off
  // through the file alone, with no flag set.
  o.no_clipboard = true;
  auto r = resolve(f, o);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->discovery);
  EXPECT_FALSE(r->clipboard);
  EXPECT_EQ(r->listen, f.listen);
  o.listen = SocketAddress::parse("[::]:2");
  o.no_discovery = true;
  // The file now turns discovery on, so the false below can come only from the flag.
  f.discovery = true;
  r = resolve(f, o);
  EXPECT_FALSE(r->discovery);
  EXPECT_EQ(r->listen->to_string(), "[::]:2");
}

TEST(Load, FromEnvironment) {
  TempDir t;
  fs::create_directories(t.path / "brindlex");
  std::ofstream(t.path / "brindlex" / "config.toml") << "key_store = \"file\"\ndiscovery = false\n";
  // HOME leads nowhere, so the values below can come only from the file under XDG_CONFIG_HOME. The
  // clipboard is not in that file and shows the default, on.
  MapEnv env{{"XDG_CONFIG_HOME", t.path.string()}, {"HOME", "/nonexistent"}};
  auto c = load(env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->key_store, KeyStoreKind::file);
  EXPECT_TRUE(c->key_store_chosen);
  EXPECT_FALSE(c->discovery);
  EXPECT_TRUE(c->clipboard);

  // The same file still says "file", so getting `os` shows that load passes the environment's
  // choice on to resolve.
  MapEnv env_os{{"XDG_CONFIG_HOME", t.path.string()}, {"BRINDLEX_KEY_STORE", "os"}};
  EXPECT_EQ(load(env_os)->key_store, KeyStoreKind::os);

  // This home folder is never created. With no file to read, load succeeds with the defaults, and
  // the store counts as not chosen.
  MapEnv none{{"HOME", (t.path / "empty-home").string()}};
  auto d = load(none);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->key_store, KeyStoreKind::os);
  EXPECT_FALSE(d->key_store_chosen);
  EXPECT_TRUE(d->discovery && d->clipboard && !d->listen);

  auto no_path = load(MapEnv{{"APPDATA", "rel"}});
  ASSERT_FALSE(no_path);
  // The error is a variant: a path that cannot be worked out gives PathError, while bad content,
  // as below, gives ConfigError with the file's path.
  ASSERT_TRUE(std::holds_alternative<PathError>(no_path.error()));

  // Opening the stream empties the file first, so this replaces the earlier valid text.
  std::ofstream(t.path / "brindlex" / "config.toml") << "secret_sauce = 1\n";
  auto bad = load(env);
  ASSERT_FALSE(bad);
  const auto* ce = std::get_if<ConfigError>(&bad.error());
  ASSERT_TRUE(ce);
  EXPECT_EQ(to_text(*ce), (t.path / "brindlex" / "config.toml").string() +
                              ": key \"secret_sauce\": config.toml must not contain secrets");
}

// Returns the bytes as they are. A file that cannot be opened gives an empty string, not a
// failure.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriteKeyStoreFile, ChoosesTheKeyFileAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file, nor its folder
    std::string after;                  // empty: refused, the file unchanged
    std::string why;
  };
  // The new line goes at the top. In TOML a key after a table header belongs to that table, so the
  // first line is the one place where it stays a top-level key whatever follows. It also leaves a
  // last line without a line break, as in the second row, untouched.
  const Case cases[] = {
      {"no file yet", std::nullopt, "key_store = \"file\"\n", ""},
      {"other options kept", "listen = \"127.0.0.1:0\"\n# mine\ndiscovery = false",
       "key_store = \"file\"\nlisten = \"127.0.0.1:0\"\n# mine\ndiscovery = false", ""},
      {"already names a store", "key_store = \"os\"\n", "", "already names a key store"},
      {"not valid", "clipboard = 3\n", "", "key \"clipboard\": must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const auto path = t.path / "brindlex" / "config.toml";
    // Without earlier text the folder is missing too, so the write has to create both.
    if (c.before) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << *c.before;
    }
    auto r = write_key_store_file(path);
    if (c.after.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.why);
      // A refusal must leave the file byte for byte as it was.
      EXPECT_EQ(read_all(path), *c.before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_all(path), c.after);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    // Reads the result back through load, which shows that the line is valid where it was put and
    // takes effect.
    MapEnv env{{"XDG_CONFIG_HOME", t.path.string()}};
    auto loaded = load(env);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->key_store, KeyStoreKind::file);
  }
}

// The expected messages call this id `nobody`, so as root the test needs a system that gives it
// that name, and none to 54321.
constexpr uid_t NOBODY = 65534;

// config.toml as people keep it: linked from a dotfiles folder, locked against change,
// or readable by others. The link stays, its target gets the line, the mode stays.
TEST(WriteKeyStoreFile, WritesThroughLinksKeepsTheModeAndLeavesAReadOnlyFileAlone) {
  struct Case {
    const char* name;
    const char* link;     // config.toml is a link with this target (relative to the config folder); null: a file
    const char* target;   // the file that holds the text, relative to the temp folder; null: no file
    mode_t mode;          // the target's mode before and, when written, after
    const char* why;      // null: written
    uid_t owner = 0;      // 0: the file is ours; else another account owns it
  };
  // "ABS" is a marker replaced by the target's absolute path, which is known only once the
  // temporary folder exists. The read-only file of another account fits both refusals; its row
  // expects the one about the owner.
  const Case cases[] = {
      {"plain file readable by all", nullptr, "brindlex/config.toml", 0644, nullptr},
      {"relative link", "../dotfiles/brindlex.toml", "dotfiles/brindlex.toml", 0640, nullptr},
      {"absolute link", "ABS", "dotfiles/brindlex.toml", 0600, nullptr},
      {"link to a link", "../dotfiles/hop", "dotfiles/brindlex.toml", 0600, nullptr},
      {"link to no file yet", "../dotfiles/brindlex.toml", nullptr, 0600, nullptr},
      {"read-only file", nullptr, "brindlex/config.toml", 0444, "is read-only, so it was left unchanged"},
      {"link to a read-only file", "../dotfiles/brindlex.toml", "dotfiles/brindlex.toml", 0400,
       "is read-only, so it was left unchanged"},
      // Writable by its owner, who is not us: a replacement would be ours, not theirs.
      {"another account's file", nullptr, "brindlex/config.toml", 0644,
       "belongs to the account nobody, so it was left unchanged", NOBODY},
      {"link to another account's file", "../dotfiles/brindlex.toml", "dotfiles/brindlex.toml", 0664,
       "belongs to the account nobody, so it was left unchanged", NOBODY},
      {"another account's read-only file", nullptr, "brindlex/config.toml", 0444,
       "belongs to the account nobody, so it was left unchanged", NOBODY},
      {"a file of an account the system does not name", nullptr, "brindlex/config.toml", 0644,
       "belongs to the account with user id 54321, so it was left unchanged", 54321},
  };
  const std::string before = "discovery = false\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const auto path = t.path / "brindlex" / "config.toml";
    fs::create_directories(path.parent_path());
    fs::create_directories(t.path / "dotfiles");
    // Without a target this is still the place the link points at, where the write is expected to
    // create the file.
    const auto target = t.path / (c.target ? c.target : "dotfiles/brindlex.toml");
    if (c.target) {
      // The text goes in before the mode is set, since a 0444 file could not then be opened for
      // writing without root. chmod sets the exact mode, which the umask could otherwise narrow.
      std::ofstream(target) << before;
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
      // A group of -1 leaves the group as it is.
      if (c.owner != 0 && ::chown(target.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
        ASSERT_NE(::geteuid(), 0u);
        continue;  // only root can give a file away; without it this case cannot be set up
      }
    }
    if (c.link) {
      const std::string link = c.link;
      if (link == "ABS") {
        fs::create_symlink(target, path);
      } else if (link == "../dotfiles/hop") {
        // Two steps, each relative to the folder its link is in: `hop` means
        // `dotfiles/brindlex.toml`. Resolved from the config folder instead, it would name
        // `brindlex/brindlex.toml`.
        fs::create_symlink("brindlex.toml", t.path / "dotfiles/hop");
        fs::create_symlink(link, path);
      } else {
        fs::create_symlink(link, path);
      }
    }
    auto r = write_key_store_file(path);
    // Root may open a 0444 file for writing, so when the test runs as root the read-only refusal
    // has to come from looking at the mode, not from a failed open.
    if (c.why) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.why);
      EXPECT_EQ(read_all(target), before);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(read_all(target), "key_store = \"file\"\n" + (c.target ? before : ""));
    }
    // Replacing the path itself by a rename would turn the link into a plain file and leave the
    // linked one without the line.
    EXPECT_EQ(fs::is_symlink(path), c.link != nullptr);
    // stat follows links, so this is the mode of the file that holds the text. The mask drops the
    // file type and keeps the permission bits.
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // A temporary file could be left beside the target or beside the link, so both places are
    // checked.
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  }
}

}  // namespace
}  // namespace vantor::config

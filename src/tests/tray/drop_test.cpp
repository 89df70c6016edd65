/*
 * Checks how dropped paths are announced and stored, and how a received file is revealed. Host
 * stands in for the application: emit_transfer_drop() leaves its result in the shared Staging slot
 * and reports it through emit(), and the tests read both sides. The paths point into a real
 * temporary directory, since what exists on disk decides the counts.
 */
#include "tray/drop.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "send_flow/temp_dir.hpp"
#include "transfer_ui/reveal.hpp"

namespace brindlex::tray {
namespace {
using namespace brindlex::testing;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

struct Host : DropHost {
  std::shared_ptr<Staging> slot = std::make_shared<Staging>();
  Lines events;
  std::shared_ptr<Staging> staging() override { return slot; }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    events.push_back(std::string(event) + " " + payload.dump());
  }
};

struct DropTest : ::testing::Test {
  TempDir dir;
  Host app;
  fs::path file(const char* name) {
    std::ofstream(dir.path / name) << "x";
    return dir.path / name;
  }
  fs::path folder(const char* name) {
    fs::create_directory(dir.path / name);
    return dir.path / name;
  }
};

TEST_F(DropTest, SortsPathsIntoFilesAndFolders) {
  emit_transfer_drop(app, {folder("a"), folder("b"), folder("c")});
  EXPECT_EQ(app.events, Lines{"transfer-drop {\"dropId\":1,\"files\":0,\"folders\":3}"});
  ASSERT_TRUE(**app.slot->drop.lock());
  EXPECT_TRUE((**app.slot->drop.lock())->files.empty()) << "a drop without files is stored all the same";

  // Neither the missing path nor the link with a missing target counts as a file or a folder, so
  // three paths give files 1 and folders 0.
  fs::create_symlink(dir.path / "missing", dir.path / "dangling");
  emit_transfer_drop(app, {file("one.txt"), dir.path / "gone.txt", dir.path / "dangling"});
  EXPECT_EQ(app.events.back(), "transfer-drop {\"dropId\":2,\"files\":1,\"folders\":0}");
  EXPECT_EQ((**app.slot->drop.lock())->files, std::vector<fs::path>{dir.path / "one.txt"});
}

TEST_F(DropTest, NewestDropWinsAndIdsAreShared) {
  app.slot->take_id();  // a folder staged in between takes an id of the same sequence
  // take_id() used 1, so these drops get 2 and 3, and the second replaces the first.
  emit_transfer_drop(app, {file("a.txt")});
  emit_transfer_drop(app, {file("b.txt")});
  EXPECT_EQ((**app.slot->drop.lock())->id, 3u);
  EXPECT_EQ((**app.slot->drop.lock())->files, std::vector<fs::path>{dir.path / "b.txt"});
  // With the slot's lock poisoned the drop still takes the next id, 4, and is announced.
  app.slot->drop.mutex().poison();
  emit_transfer_drop(app, {file("c.txt")});
  EXPECT_EQ(app.events.back(), "transfer-drop {\"dropId\":4,\"files\":1,\"folders\":0}") << "still announced";
}

struct Revealer : transfer_ui::FileRevealer {
  bool works = true;
  std::vector<fs::path> asked;
  bool show_item(const fs::path& f) override {
    asked.push_back(f);
    return works;
  }
};

TEST_F(DropTest, RevealAsksTheFileManagerOnlyForFilesThatExist) {
  Revealer fm;
  using TE = transfer_ui::TransferCommandError;
  auto gone = transfer_ui::reveal_file(dir.path / "deleted.bin", fm);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), TE::refused("E_NOT_FOUND"));
  EXPECT_TRUE(fm.asked.empty());
  const auto f = file("got.bin");
  EXPECT_TRUE(transfer_ui::reveal_file(f, fm));
  // A refusal by the file manager becomes a local error. asked then holds f twice, because both
  // calls for it got through while the missing file did not.
  fm.works = false;
  EXPECT_EQ(transfer_ui::reveal_file(f, fm).error().kind, TE::Kind::local);
  EXPECT_EQ(fm.asked, (std::vector<fs::path>{f, f}));
}

}  // namespace
}  // namespace brindlex::tray

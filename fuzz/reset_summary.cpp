// The device reset reads a state.db that may be damaged or foreign (see stored_db.hpp)
// before it removes anything: its classification and its summary must take any rows,
// and a summary lists each search directory once.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "state/inspect.hpp"
#include "stored_db.hpp"

using namespace vantor;
namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "fuzz-reset-summary-XXXXXX").string();
    check(::mkdtemp(t.data()) != nullptr);
    return fs::path(t);
  }();
  return dir;
}

}  // namespace

// Each run prepares a few dozen statements; with ASan's default 256 MB quarantine every
// run touches fresh pages, which costs more than the run. 16 MB still holds many runs'
// worth of freed memory.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto columns = fuzz_stored::real_columns();
  // The writer stays open from run to run; the reset's reads open the file themselves.
  static store::Connection writer = [] {
    check(columns.size() == std::size(fuzz_stored::TABLES));
    auto c = store::Connection::open((work_dir() / "state.db").string(), store::OpenMode::read_write_create);
    check(c && c->exec_batch("PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF;") &&
          fuzz_stored::create(*c, columns));
    return std::move(*c);
  }();
  fuzz_stored::Reader in(data, size);
  if (!fuzz_stored::fill(writer, columns, in)) return 0;
  (void)state::inspect_state_db(work_dir());
  if (auto s = state::read_reset_summary(work_dir())) {
    for (std::size_t i = 0; i < s->search_dirs.size(); ++i)
      for (std::size_t j = i + 1; j < s->search_dirs.size(); ++j)
        check(s->search_dirs[i].path.compare(s->search_dirs[j].path) != 0);
  }
  return 0;
}

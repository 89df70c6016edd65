// Linked into the targets that take milliseconds per input. libFuzzer's power schedule
// counts every feature as rare until one of them has been seen 255 times, and until
// then it compares each feature a run hit with every rare one. With thousands of
// features that bookkeeping costs more than the run itself (the relay exchange: ~30 ms
// against ~3 ms), and it lasts the first few hundred runs: a whole CTest run, most of a
// 20 s one. Rarity judged over 16 sightings ends that phase after a few dozen runs. The
// flag goes in front of the command line's own, so one given there still wins.
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char flag[] = "-entropic_feature_frequency_threshold=16";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (args.empty() ? 0 : 1), flag);
  args.push_back(nullptr);
  *argv = args.data();
  *argc = static_cast<int>(args.size()) - 1;
  return 0;
}

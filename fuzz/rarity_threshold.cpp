// Linked into the targets that hit many thousands of features per input. libFuzzer's
// power schedule counts every feature as rare until one of them has been seen 255
// times, and until then it compares each feature a run hit with every rare one: for
// ~20,000 features that is ~30 ms of bookkeeping per input against ~3 ms of the
// target's own, and it lasts the first few hundred runs, a whole CTest run and more.
// Rarity judged over 16 sightings ends that phase after a few dozen runs. The flag goes
// in front of the command line's own, so one given there still wins.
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

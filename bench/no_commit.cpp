// libtolvar-bench-no-commit: preloaded into a program (LD_PRELOAD), makes
// fsync and fdatasync return at once without writing anything to disk.
// scripts/bench --crashmail runs Tolvar with it beside the plain run, to
// show how much of a copy's time is the commits its unlocks make.
extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }

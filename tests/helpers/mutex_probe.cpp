// Second process for the named-mutex tests: opens or creates the mutex named
// on the command line and exits 1 when it already existed, 0 when it created it.
#include <cstdio>

#include "foundation/sync_win.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Basalt::Mutex mutex(argv[1]);
  if (!mutex.handle()) return 3;
  return mutex.AlreadyExisted() ? 1 : 0;
}

// Shared main for every test exe.
#include <gmock/gmock.h>

#ifdef _WIN32
#include <objbase.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // The product runs in the multithreaded apartment; tests do the same.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
#endif
  testing::InitGoogleMock(&argc, argv);
  const int rc = RUN_ALL_TESTS();
#ifdef _WIN32
  CoUninitialize();
#endif
  return rc;
}

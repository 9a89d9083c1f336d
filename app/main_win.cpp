// Process entry point.
#include "app/downloadstubapp.h"
#include "foundation/trace.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int showCommand) {
  InitTraceLog();  // first, and outside every guard
  return DownloadStubMain(instance, commandLine, showCommand);
}

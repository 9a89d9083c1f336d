// The controls of the main dialog that the installer workflow reports to,
// and the logon restart entry whose removal the product installer is told
// about. Made by the main dialog when it starts the workflow and kept by it.
#pragma once
#include <cstdint>

class RunKey;

struct ProgressControls {
  uint32_t statusTextId = 1023;   // the status text and byte line
  uint32_t progressBarId = 1022;
  RunKey* runKey = nullptr;       // the application's; not owned
};

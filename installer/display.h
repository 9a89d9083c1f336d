// The message boxes the install handler library may show over the main
// window. Its slot order is part of the contract with that separately built
// library: new operations go after the destructor, never before it.
//
// Called on the installer job's thread; the application sends one window
// message per call and waits for the user's answer.
#pragma once
#include <cstdint>

class IDisplay {
 public:
  // Shows `text` under `title` with the buttons and icon of `kind` (0
  // warning, 1 error, 2 retry error; see ui/appmessages.h) and waits until
  // the user answers. `result` receives the button: 1 OK, 2 Cancel, 4 Retry.
  // Returns 0.
  virtual int32_t ShowMessage(const wchar_t* title, const wchar_t* text, int32_t kind, int32_t* result) = 0;
  // Reserved: takes five values, does nothing, returns 0.
  virtual int32_t Reserved(int32_t, int32_t, int32_t, int32_t, int32_t) = 0;
  virtual ~IDisplay() = default;
};

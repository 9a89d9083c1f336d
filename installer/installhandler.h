// The contract with a separately built install-handler library: the object it
// makes and the two exports that make and destroy it. The slot order and the
// calling convention are binary; a library built elsewhere relies on them, so
// nothing here may be reordered, inserted or removed.
#pragma once
#include <cstdint>

#include "config/data.h"
#include "foundation/win.h"

// The message-box service the library may call; defined with the application.
class IDisplay;

// Laid out like a COM interface, but not reference-counted and never queried:
// the first three slots are kept for the layout and never called. The object
// is destroyed only through the library's DeleteInstallHandler, inside the
// module that allocated it, so the destructor is not part of the table.
class IInstallHandler {
 public:
  virtual int32_t DS_STDCALL QueryInterface(const void* interfaceId, void** object) = 0;
  virtual uint32_t DS_STDCALL AddRef() = 0;
  virtual uint32_t DS_STDCALL Release() = 0;

  // Once, right after creation. `settings` holds a copy of every product
  // setting and stays valid until after CloseHandler; `display` shows message
  // boxes over `window`, the main window. The result is not used.
  virtual int32_t DS_STDCALL InitHandler(IData* settings, IDisplay* display, HWND window) = 0;
  // Before the installer is downloaded: 0 lets the installation go on.
  virtual int32_t DS_STDCALL PreInstall() = 0;
  // After the installer has been downloaded: 0 lets the installation go on.
  virtual int32_t DS_STDCALL PostDownload() = 0;
  // At the end of the job, before the handler is destroyed. The result is not used.
  virtual int32_t DS_STDCALL CloseHandler() = 0;

 protected:
  ~IInstallHandler() = default;
};

// The library's exports, looked up by these undecorated names.
constexpr const char kCreateInstallHandlerExport[] = "CreateInstallHandler";
constexpr const char kDeleteInstallHandlerExport[] = "DeleteInstallHandler";

// Stores a new handler in *handler (null when it cannot make one). The
// result is not used.
using CreateInstallHandlerFunction = int32_t(DS_STDCALL*)(IInstallHandler** handler);
// Destroys a handler made by CreateInstallHandler. Optional.
using DeleteInstallHandlerFunction = void(DS_STDCALL*)(IInstallHandler* handler);

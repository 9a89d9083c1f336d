// The installer workflow's interface towards the application: progress,
// status texts, error boxes, the retry question, the end of the workflow and
// the language strings. The application implements it by sending or posting
// one window message per call to its main window; the downloader job asks
// its retry question through it.
//
// Called on worker threads. Laid out in the COM style (query, add-reference
// and release first) but not reference-counted: the application object
// lives for the whole process.
#pragma once
#include <cstdint>

struct HWND__;  // the Windows window handle's type, without the Windows headers

class IStatusUpdate {
 public:
  virtual int32_t QueryInterface(const void* iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  // Progress bar `control`: range 0..maximum (16 bits), a step forward, back to 0.
  virtual void SetProgressRange(uint32_t control, uint32_t maximum) = 0;
  virtual void StepProgress(uint32_t control, uint32_t step) = 0;
  virtual void ResetProgress(uint32_t control) = 0;
  // The text of status control `control`; the text is copied.
  virtual void SetStatusText(uint32_t control, const wchar_t* text) = 0;
  // Shows language string `stringId` as an error and waits until it is closed.
  virtual void ShowError(int32_t stringId) = 0;
  // Asks the user whether to retry after download error `error` (a DM_ERR
  // code) and waits for the answer: true for Retry.
  virtual bool AskRetry(int32_t error) = 0;
  // The window the messages go to.
  virtual HWND__* GetWindow() = 0;
  // The workflow has ended: 0 done, 1 stopped or cancelled (the logon
  // restart entry goes), anything else an error.
  virtual void FinishInstall(int32_t code) = 0;
  // The byte line of status control `control`.
  virtual void SetProgressBytes(uint32_t control, uint64_t total, uint64_t done) = 0;
  // Language string `id` into `buffer` when it fits in `capacity` units with
  // its terminator: 0; otherwise the string's length (nothing copied).
  virtual int32_t CopyString(int32_t id, wchar_t* buffer, uint32_t capacity) = 0;
  virtual ~IStatusUpdate() = default;
};

// Shows nothing, and declines every retry: the base of status interfaces
// without a window (tools, tests), which override what they need.
class QuietStatusUpdate : public IStatusUpdate {
 public:
  int32_t QueryInterface(const void*, void**) override { return 0; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 0; }
  void SetProgressRange(uint32_t, uint32_t) override {}
  void StepProgress(uint32_t, uint32_t) override {}
  void ResetProgress(uint32_t) override {}
  void SetStatusText(uint32_t, const wchar_t*) override {}
  void ShowError(int32_t) override {}
  bool AskRetry(int32_t) override { return false; }
  HWND__* GetWindow() override { return nullptr; }
  void FinishInstall(int32_t) override {}
  void SetProgressBytes(uint32_t, uint64_t, uint64_t) override {}
  int32_t CopyString(int32_t, wchar_t* buffer, uint32_t capacity) override {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = L'\0';
    return 0;
  }
};

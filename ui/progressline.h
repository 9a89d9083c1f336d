// The byte line under the main dialog's status text and the transfer rate it
// shows. Pure: the dialog passes in the tick count and the byte counts.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

namespace ui {

// A transfer rate, in kilobytes per second or, below 1 KB/s, in bytes per second.
struct TransferRateReading {
  uint64_t rate = 0;
  const wchar_t* unit = L"KB";
};

// The samples behind the rate: the last report and a window of the last three,
// so the rate is averaged over up to three reporting intervals. Byte counts
// are 64-bit: a 32-bit count wraps past 4 GiB and shows a wrong rate.
class TransferRate {
 public:
  static constexpr size_t kWindowSize = 3;

  // Records a report of `done` bytes at `nowTick` ms and returns the rate
  // since the oldest sample of the window. The first report after a reset,
  // and a report with fewer bytes than the last one (the download started
  // over), give 0 KB/s; such a report starts a new window.
  TransferRateReading Add(uint32_t nowTick, uint64_t done);
  // Forgets every sample (the progress bar was reset).
  void Reset();

  size_t samples() const { return window_.size(); }

 private:
  struct Sample {
    uint32_t tick;
    uint64_t bytes;
  };
  bool hasLast_ = false;
  Sample last_{0, 0};
  std::deque<Sample> window_;
};

// Percent complete: 100 when done equals total (also both 0); 0 while the
// total is unknown (0) or done is beyond a smaller total.
int PercentComplete(uint64_t total, uint64_t done);

// "\r\n<KB done>/<KB total> KB (<rate> <unit>/s) <percent>%".
std::wstring FormatProgressLine(uint64_t total, uint64_t done, const TransferRateReading& rate);

// The status text without an earlier progress line: cut at its first "\r\n".
std::wstring CutAtFirstLineBreak(const std::wstring& text);

// The notification-area tooltip takes at most this many characters.
constexpr size_t kTooltipMaxChars = 127;

// The progress line as a tooltip: line breaks become spaces, and a text
// longer than the tooltip holds ends in "..." (never inside a surrogate pair).
std::wstring TooltipText(const std::wstring& text);

// The status text while paused: "<Paused> : <text>".
std::wstring WithPausedPrefix(const std::wstring& pausedLabel, const std::wstring& text);
// Removes exactly that prefix; a text without it is returned unchanged.
std::wstring WithoutPausedPrefix(const std::wstring& pausedLabel, const std::wstring& text);

}  // namespace ui

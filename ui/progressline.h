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
  // The rate behind the time left: bytes per second, smoothed over the
  // reports so the estimate does not jump with every one; 0 when unknown.
  uint64_t smoothedBytesPerSecond = 0;
};

// The samples behind the rate: the last report and a window of the last three,
// so the rate is averaged over up to three reporting intervals. Byte counts
// are 64-bit: a 32-bit count wraps past 4 GiB and shows a wrong rate.
//
// The time left needs a steadier figure than the shown rate: each windowed
// rate also moves an exponentially weighted average a quarter of the way
// towards it (with reports twice a second, older rates fade within a few
// seconds).
class TransferRate {
 public:
  static constexpr size_t kWindowSize = 3;
  static constexpr double kSmoothing = 0.25;

  // Reports come only when bytes arrive, several times a second while they
  // do: a shorter silence means nothing yet, and after kStillMs nothing
  // moves.
  static constexpr uint32_t kQuietMs = 1000;
  static constexpr uint32_t kStillMs = 5000;

  // Records a report of `done` bytes at `nowTick` ms and returns the rate
  // since the oldest sample of the window. The first report after a reset,
  // and a report with fewer bytes than the last one (the download started
  // over), give 0 KB/s; such a report starts a new window.
  TransferRateReading Add(uint32_t nowTick, uint64_t done);
  // The reading at `nowTick` when no report came since the last one: that
  // report's reading for the first kQuietMs; then the window's bytes over
  // its span stretched to now, with the smoothed rate falling in the same
  // proportion (the time left grows); from kStillMs on 0 KB/s and no
  // smoothed rate (no time left).
  TransferRateReading At(uint32_t nowTick) const;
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
  double smoothed_ = 0;  // bytes per second; 0 until a first rate
  // The last report's reading and the bytes and milliseconds behind it (0 ms:
  // it had no rate).
  TransferRateReading lastReading_;
  uint64_t spanBytes_ = 0;
  uint32_t spanMs_ = 0;
};

// Percent complete: 100 when done equals total (also both 0); 0 while the
// total is unknown (0) or done is beyond a smaller total.
int PercentComplete(uint64_t total, uint64_t done);

// Whole seconds until `done` reaches `total` at `bytesPerSecond`, rounded up;
// kUnknownTimeLeft without a rate or a total, once done, and beyond
// kMaxTimeLeftSeconds (an estimate of days says nothing).
constexpr uint64_t kUnknownTimeLeft = UINT64_MAX;
constexpr uint64_t kMaxTimeLeftSeconds = 100 * 3600 - 1;
uint64_t SecondsLeft(uint64_t total, uint64_t done, uint64_t bytesPerSecond);

// The time left as a countdown, in digits only so it reads the same in every
// language: "-m:ss" under an hour, "-h:mm:ss" from then on ("-0:07",
// "-12:05", "-1:02:03"). The minus marks it as time still to run, as on a
// timer counting down. Empty for kUnknownTimeLeft.
std::wstring FormatTimeLeft(uint64_t seconds);

// "\r\n<KB done>/<KB total> KB (<rate> <unit>/s) <percent>%", and with a
// known time left "\r\n<KB done>/<KB total> KB (<rate> <unit>/s, <time left>) <percent>%".
std::wstring FormatProgressLine(uint64_t total, uint64_t done, const TransferRateReading& rate,
                                uint64_t secondsLeft = kUnknownTimeLeft);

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

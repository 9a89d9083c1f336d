/*
 * Turns download byte counts and millisecond ticks into the text of the progress line.
 * TransferRate::Add keeps a window of recent reports, takes the rate since the oldest one through
 * ShownRate and moves an exponential average that feeds the time left; At reuses the last report's
 * span so the figures fall during a stall. SecondsLeft turns that average into whole seconds, and
 * FormatProgressLine joins the KB counts, the reading, the countdown and the percent.
 */
#include "ui/progressline.h"

#include "foundation/format.h"

namespace ui {

namespace {

constexpr wchar_t kPausedSeparator[] = L" : ";

// value * 1000 / divisor without overflowing for any realistic byte count.
uint64_t PerSecond(uint64_t value, uint64_t divisorMs) {
  // Only the remainder is multiplied by 1000: 5000 bytes over 2000 ms gives whole 2 and rest 1000,
  // so 2000 + 500 = 2500 per second.
  const uint64_t whole = value / divisorMs;
  const uint64_t rest = value % divisorMs;  // < divisorMs < 2^42, so rest * 1000 fits
  return whole * 1000 + rest * 1000 / divisorMs;
}

// `bytes` over `elapsedMs` as shown: KB/s, or B/s below 1 KB/s.
TransferRateReading ShownRate(uint64_t bytes, uint64_t elapsedMs) {
  TransferRateReading reading;
  // Scaling the divisor by 1024 yields KB/s directly: 51200 bytes over 1000 ms is 51200000 /
  // 1024000 = 50.
  reading.rate = PerSecond(bytes, elapsedMs * 1024);
  // Under 1 KB/s the same bytes are shown per second instead: 500 bytes in 1000 ms gives 0 KB/s,
  // then 500 B/s; no progress at all ends as 0 B/s.
  if (reading.rate == 0) {
    reading.unit = L"B";
    reading.rate = PerSecond(bytes, elapsedMs);
  }
  return reading;
}

uint64_t Rounded(double value) { return static_cast<uint64_t>(value + 0.5); }

}  // namespace

TransferRateReading TransferRate::Add(uint32_t nowTick, uint64_t done) {
  TransferRateReading reading;
  // Cleared first so a report without a rate leaves spanMs_ at 0, which makes At hand back this
  // report's reading unchanged.
  spanBytes_ = 0;
  spanMs_ = 0;
  if (hasLast_ && done >= last_.bytes && !window_.empty() && done >= window_.front().bytes) {
    uint32_t elapsed = nowTick - window_.front().tick;  // unsigned: right across the tick count's wrap
    // Two reports on the same tick count as 1 ms, so the divisor is never zero.
    if (elapsed == 0) elapsed = 1;
    const uint64_t delta = done - window_.front().bytes;
    reading = ShownRate(delta, elapsed);
    const double now = static_cast<double>(PerSecond(delta, elapsed));
    // The first rate after a reset or restart is taken as it is; later ones move the average a
    // quarter of the way, so 100000 towards 150000 gives 112500.
    smoothed_ = smoothed_ == 0 ? now : smoothed_ + (now - smoothed_) * kSmoothing;
    reading.smoothedBytesPerSecond = Rounded(smoothed_);
    spanBytes_ = delta;
    spanMs_ = elapsed;
  } else if (hasLast_) {
    // Fewer bytes than before: the older samples describe another download.
    window_.clear();
    smoothed_ = 0;
  }
  lastReading_ = reading;
  hasLast_ = true;
  last_ = {nowTick, done};
  // The new sample joins only after the rate is taken, so the oldest entry used is up to
  // kWindowSize reports back.
  window_.push_back(last_);
  while (window_.size() > kWindowSize) window_.pop_front();
  return reading;
}

TransferRateReading TransferRate::At(uint32_t nowTick) const {
  const uint32_t quiet = nowTick - last_.tick;
  // Before any rated report, or within kQuietMs of the last one, the stored reading is returned as
  // it was.
  if (spanMs_ == 0 || quiet < kQuietMs) return lastReading_;
  if (quiet >= kStillMs) return TransferRateReading();
  // Stretches the span by the silence: 409600 bytes over 500 ms, then 1000 ms quiet, gives 1500 ms
  // and 266 KB/s, and the smoothed 819200 B/s falls to 273067.
  const uint64_t stretched = uint64_t{spanMs_} + quiet;
  TransferRateReading reading = ShownRate(spanBytes_, stretched);
  reading.smoothedBytesPerSecond = Rounded(smoothed_ * spanMs_ / static_cast<double>(stretched));
  return reading;
}

void TransferRate::Reset() { *this = TransferRate(); }

int PercentComplete(uint64_t total, uint64_t done) {
  // Checked first so 0 of 0 reads 100; otherwise the percent truncates, 2 of 3 giving 66.
  if (done == total) return 100;
  if (total == 0 || done > total) return 0;
  return static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
}

uint64_t SecondsLeft(uint64_t total, uint64_t done, uint64_t bytesPerSecond) {
  if (bytesPerSecond == 0 || total == 0 || done >= total) return kUnknownTimeLeft;
  const uint64_t rest = total - done;
  // Rounds up without adding to rest, so nothing overflows near UINT64_MAX: 1001 bytes at 100 B/s
  // gives 10 plus 1 = 11.
  const uint64_t seconds = rest / bytesPerSecond + (rest % bytesPerSecond ? 1 : 0);
  return seconds > kMaxTimeLeftSeconds ? kUnknownTimeLeft : seconds;
}

std::wstring FormatTimeLeft(uint64_t seconds) {
  if (seconds > kMaxTimeLeftSeconds) return std::wstring();
  const unsigned hours = static_cast<unsigned>(seconds / 3600);
  const unsigned minutes = static_cast<unsigned>(seconds / 60 % 60);
  const unsigned secs = static_cast<unsigned>(seconds % 60);
  if (hours) return Basalt::FormatW(L"-%u:%02u:%02u", hours, minutes, secs);
  return Basalt::FormatW(L"-%u:%02u", minutes, secs);
}

std::wstring FormatProgressLine(uint64_t total, uint64_t done, const TransferRateReading& rate,
                                uint64_t secondsLeft) {
  const std::wstring timeLeft = FormatTimeLeft(secondsLeft);
  // KB counts truncate, so 5000 bytes shows 4; the leading line break lets CutAtFirstLineBreak
  // remove the line from a status text.
  return Basalt::FormatW(L"\r\n%I64u/%I64u KB (%I64u %s/s%s%s) %d%%", done / 1024, total / 1024, rate.rate,
                         rate.unit, timeLeft.empty() ? L"" : L", ", timeLeft.c_str(), PercentComplete(total, done));
}

std::wstring CutAtFirstLineBreak(const std::wstring& text) {
  const size_t at = text.find(L"\r\n");
  return at == std::wstring::npos ? text : text.substr(0, at);
}

std::wstring TooltipText(const std::wstring& text) {
  std::wstring tip;
  tip.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Each CR-LF pair becomes one space; a lone CR or LF is kept.
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') {
      tip += L' ';
      ++i;
    } else {
      tip += text[i];
    }
  }
  if (tip.size() <= kTooltipMaxChars) return tip;
  // Leaves room for the three dots, so a cut result is exactly kTooltipMaxChars long.
  size_t keep = kTooltipMaxChars - 3;
  // Do not leave half of a surrogate pair before the ellipsis.
  if (tip[keep - 1] >= 0xD800 && tip[keep - 1] <= 0xDBFF) --keep;
  return tip.substr(0, keep) + L"...";
}

std::wstring WithPausedPrefix(const std::wstring& pausedLabel, const std::wstring& text) {
  return pausedLabel + kPausedSeparator + text;
}

std::wstring WithoutPausedPrefix(const std::wstring& pausedLabel, const std::wstring& text) {
  const std::wstring prefix = pausedLabel + kPausedSeparator;
  // With an empty label the prefix is just the separator, so " : Downloading" still loses it.
  if (text.compare(0, prefix.size(), prefix) != 0) return text;
  return text.substr(prefix.size());
}

}  // namespace ui

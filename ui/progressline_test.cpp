/*
 * Pins down the exact figures and text of the progress-line helpers: formatted lines, seconds left
 * and its limits, countdown text, TransferRate's windowed and smoothed rates across restarts,
 * resets, tick wrap and stalls, and the status-text, tooltip and paused-prefix helpers. Most tests
 * run a table of cases through one call and tag each failure with the case name.
 */
#include "ui/progressline.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

struct LineCase {
  const char* name;
  uint64_t total;
  uint64_t done;
  uint64_t rate;
  const wchar_t* unit;
  const wchar_t* line;
};

TEST(ProgressLine, Formats) {
  const LineCase cases[] = {
      {"half of 2 MiB", 2097152, 1048576, 0, L"KB", L"\r\n1024/2048 KB (0 KB/s) 50%"},
      {"done equals total", 5000, 5000, 3, L"KB", L"\r\n4/4 KB (3 KB/s) 100%"},
      {"both zero", 0, 0, 0, L"KB", L"\r\n0/0 KB (0 KB/s) 100%"},
      {"bytes while the total is unknown", 0, 4096, 0, L"KB", L"\r\n4/0 KB (0 KB/s) 0%"},
      {"percent truncates", 3, 2, 500, L"B", L"\r\n0/0 KB (500 B/s) 66%"},
      {"past 4 GiB", 10737418240ull, 6442450944ull, 2048, L"KB", L"\r\n6291456/10485760 KB (2048 KB/s) 60%"},
  };
  for (const LineCase& c : cases) {
    // Brace initialisation leaves smoothedBytesPerSecond at 0 and the default secondsLeft is
    // kUnknownTimeLeft, so none of these lines carries a countdown.
    EXPECT_EQ(FormatProgressLine(c.total, c.done, {c.rate, c.unit}), c.line) << c.name;
  }
  // The smoothed 524288 B/s plays no part here: FormatProgressLine shows only the seconds passed
  // to it, 2 giving "-0:02".
  const TransferRateReading rate{512, L"KB", 524288};
  EXPECT_EQ(FormatProgressLine(2097152, 1048576, rate, 2), L"\r\n1024/2048 KB (512 KB/s, -0:02) 50%");
  EXPECT_EQ(FormatProgressLine(2097152, 1048576, rate, kUnknownTimeLeft), L"\r\n1024/2048 KB (512 KB/s) 50%");
}

struct TimeLeftCase {
  const char* name;
  uint64_t total;
  uint64_t done;
  uint64_t bytesPerSecond;
  uint64_t seconds;
};

// "past 4 GiB": 6442450944 bytes left at 1 MiB/s is 6144 s. "no overflow near the top": UINT64_MAX
// divided by half of it is 2 remainder 1, rounded up to 3.
TEST(TimeLeft, SecondsFromTheRate) {
  const TimeLeftCase cases[] = {
      {"exact", 2000, 1000, 100, 10},
      {"a started second counts", 2001, 1000, 100, 11},
      {"less than a second", 1000, 999, 100, 1},
      {"no rate yet", 2000, 1000, 0, kUnknownTimeLeft},
      {"total unknown", 0, 1000, 100, kUnknownTimeLeft},
      {"done", 2000, 2000, 100, kUnknownTimeLeft},
      {"beyond the total", 2000, 3000, 100, kUnknownTimeLeft},
      {"past 4 GiB", 10737418240ull, 4294967296ull, 1048576, 6144},
      {"the longest shown", kMaxTimeLeftSeconds, 0, 1, kMaxTimeLeftSeconds},
      {"longer says nothing", kMaxTimeLeftSeconds + 1, 0, 1, kUnknownTimeLeft},
      {"no overflow near the top", UINT64_MAX, 0, UINT64_MAX / 2, 3},
  };
  for (const TimeLeftCase& c : cases) EXPECT_EQ(SecondsLeft(c.total, c.done, c.bytesPerSecond), c.seconds) << c.name;
}

TEST(TimeLeft, CountdownText) {
  EXPECT_EQ(FormatTimeLeft(0), L"-0:00");
  EXPECT_EQ(FormatTimeLeft(7), L"-0:07");
  EXPECT_EQ(FormatTimeLeft(725), L"-12:05");
  // 3599 is the last value in the minutes form; 3600 switches to hours.
  EXPECT_EQ(FormatTimeLeft(3599), L"-59:59");
  EXPECT_EQ(FormatTimeLeft(3600), L"-1:00:00");
  EXPECT_EQ(FormatTimeLeft(3723), L"-1:02:03");
  EXPECT_EQ(FormatTimeLeft(kMaxTimeLeftSeconds), L"-99:59:59");
  EXPECT_EQ(FormatTimeLeft(kUnknownTimeLeft), L"");
}

TEST(TransferRate, FirstReportHasNoRate) {
  TransferRate rate;
  // With no earlier sample ShownRate is never called, so the unit stays the default KB rather than
  // B.
  const TransferRateReading first = rate.Add(1000, 1048576);
  EXPECT_EQ(first.rate, 0u);
  EXPECT_STREQ(first.unit, L"KB");
}

struct RateCase {
  const char* name;
  uint32_t startTick;
  uint64_t startBytes;
  uint32_t tick;
  uint64_t bytes;
  uint64_t rate;
  const wchar_t* unit;
};

// "tick count wraps": 0xFFFFFE0C is 500 ms before the wrap, so the span to 500 is 1000 ms and
// 102400 bytes give 100 KB/s. "same tick": 2048 bytes over 1 ms is 2000 KB/s. "no progress": 0
// KB/s falls to the B/s unit.
TEST(TransferRate, SecondReport) {
  const RateCase cases[] = {
      {"50 KB in a second", 1000, 0, 2000, 51200, 50, L"KB"},
      {"500 bytes in a second is shown in bytes", 1000, 0, 2000, 500, 500, L"B"},
      {"same tick counts as 1 ms", 1000, 0, 1000, 2048, 2000, L"KB"},
      {"tick count wraps", 0xFFFFFE0Cu, 0, 500, 102400, 100, L"KB"},
      // A 32-bit sample would see 4 GiB + 1 MiB as 1 MiB and show a rate of 0.
      {"past 4 GiB", 1000, 4294967296ull - 1048576, 2000, 4294967296ull + 1048576, 2048, L"KB"},
      {"no progress", 1000, 4096, 2000, 4096, 0, L"B"},
  };
  for (const RateCase& c : cases) {
    TransferRate rate;
    rate.Add(c.startTick, c.startBytes);
    const TransferRateReading reading = rate.Add(c.tick, c.bytes);
    EXPECT_EQ(reading.rate, c.rate) << c.name;
    EXPECT_STREQ(reading.unit, c.unit) << c.name;
  }
}

TEST(TransferRate, AveragesOverTheLastThreeSamples) {
  TransferRate rate;
  rate.Add(1000, 0);
  rate.Add(2000, 10240);
  rate.Add(3000, 20480);
  // Window now {1000, 2000, 3000}: the oldest is the first sample.
  EXPECT_EQ(rate.Add(4000, 30720).rate, 10u);  // 30 KB over 3 s
  // The fourth report pushed out the first, keeping three samples.
  EXPECT_EQ(rate.samples(), 3u);
  // Window {2000, 3000, 4000}: 100 KB more in the last second.
  EXPECT_EQ(rate.Add(5000, 133120).rate, (133120u - 10240u) / 1024u / 3u);
}

TEST(TransferRate, FewerBytesStartOver) {
  TransferRate rate;
  rate.Add(1000, 1048576);
  rate.Add(2000, 2097152);
  // 1024 is below the last 2097152, so the window is cleared and the reading keeps rate 0 with the
  // default KB unit.
  const TransferRateReading restarted = rate.Add(3000, 1024);
  EXPECT_EQ(restarted.rate, 0u);
  EXPECT_STREQ(restarted.unit, L"KB");
  // Only the restarting report remains in the window.
  EXPECT_EQ(rate.samples(), 1u);
  // Measured from the new sample only, not from the larger old ones.
  EXPECT_EQ(rate.Add(4000, 1024 + 20480).rate, 20u);
}

TEST(TransferRate, TimeLeftRateIsSmoothed) {
  TransferRate rate;
  EXPECT_EQ(rate.Add(1000, 0).smoothedBytesPerSecond, 0u) << "no rate from one sample";
  // The first rate is taken as it is.
  const TransferRateReading first = rate.Add(2000, 100000);
  // 100000 bytes over 1000 ms, taken whole because the average was still 0.
  EXPECT_EQ(first.smoothedBytesPerSecond, 100000u);
  // Window {1000, 2000, 3000}: 300000 bytes over 2 s; the average moves a
  // quarter of the way from 100000 towards 150000.
  EXPECT_EQ(rate.Add(3000, 300000).smoothedBytesPerSecond, 112500u);
  // A smaller count starts over, forgetting the average.
  EXPECT_EQ(rate.Add(4000, 1000).smoothedBytesPerSecond, 0u);
  // 2000 bytes over 1000 ms, taken whole because the restart zeroed the average.
  EXPECT_EQ(rate.Add(5000, 3000).smoothedBytesPerSecond, 2000u);
  rate.Reset();
  rate.Add(6000, 0);
  // After Reset the first rate, 500 B/s, is again taken as it is.
  EXPECT_EQ(rate.Add(7000, 500).smoothedBytesPerSecond, 500u);
}

struct StallCase {
  const char* name;
  uint32_t stalledMs;
  const wchar_t* line;
};

// 400 KB arrived in half a second, 4000 KB to go; then nothing arrives.
TEST(TransferRate, ALineWithoutNewBytesFalls) {
  const StallCase cases[] = {
      {"just reported", 0, L"\r\n400/4400 KB (800 KB/s, -0:05) 9%"},
      {"a gap between reports", TransferRate::kQuietMs - 1, L"\r\n400/4400 KB (800 KB/s, -0:05) 9%"},
      // 400 KB over 1.5 s; the time left three times as long.
      {"stalled for 1 s", 1000, L"\r\n400/4400 KB (266 KB/s, -0:15) 9%"},
      {"almost still", TransferRate::kStillMs - 1, L"\r\n400/4400 KB (72 KB/s, -0:55) 9%"},
      {"stalled for 5 s", 5000, L"\r\n400/4400 KB (0 KB/s) 9%"},
      {"stalled for 30 s", 30000, L"\r\n400/4400 KB (0 KB/s) 9%"},
  };
  // 4505600 bytes is 4400 KB and 409600 is 400 KB, 9%; 409600 bytes in 500 ms is 800 KB/s, and
  // 4096000 bytes left at 819200 B/s is 5 s. "almost still": 409600 bytes over 5499 ms is 72 KB/s.
  const uint64_t total = 4505600, done = 409600;
  // The second start has the stall cross the tick count's wrap.
  for (const uint32_t start : {1000u, 0xFFFFFFFFu - 600u}) {
    TransferRate rate;
    rate.Add(start, 0);
    // For the second start this tick lies 100 ms before the count's largest value, so stalls of
    // 1000 ms and more reach past the wrap.
    rate.Add(start + 500, done);
    for (const StallCase& c : cases) {
      // From kStillMs on At returns a bare reading whose smoothed rate of 0 makes SecondsLeft
      // unknown, so the countdown disappears.
      const TransferRateReading reading = rate.At(start + 500 + c.stalledMs);
      EXPECT_EQ(FormatProgressLine(total, done, reading, SecondsLeft(total, done, reading.smoothedBytesPerSecond)),
                c.line)
          << c.name << " from " << start;
    }
  }
}

TEST(TransferRate, WithoutARateNothingFalls) {
  TransferRate rate;
  // No report yet: spanMs_ is 0, so At returns the default reading whatever the tick.
  EXPECT_EQ(rate.At(60000).rate, 0u) << "no report yet";
  rate.Add(1000, 409600);
  for (const uint32_t stalledMs : {0u, 2000u, 30000u}) {
    // A single report has no rate, so its reading comes back unchanged however long the silence.
    const TransferRateReading reading = rate.At(1000 + stalledMs);
    EXPECT_EQ(reading.rate, 0u);
    EXPECT_STREQ(reading.unit, L"KB");
    EXPECT_EQ(reading.smoothedBytesPerSecond, 0u);
  }
}

TEST(TransferRate, ResetForgetsTheSamples) {
  TransferRate rate;
  rate.Add(1000, 0);
  rate.Add(2000, 1048576);
  rate.Reset();
  EXPECT_EQ(rate.samples(), 0u);
  // Reset also forgets the previous report, so the next one again has no rate; 10240 bytes one
  // second later gives 10 KB/s.
  EXPECT_EQ(rate.Add(3000, 0).rate, 0u);
  EXPECT_EQ(rate.Add(4000, 10240).rate, 10u);
}

TEST(StatusText, CutsTheEarlierProgressLine) {
  EXPECT_EQ(CutAtFirstLineBreak(L"Downloading...\r\n1/2 KB (0 KB/s) 50%"), L"Downloading...");
  EXPECT_EQ(CutAtFirstLineBreak(L"Downloading..."), L"Downloading...");
  // A text starting with the break leaves nothing.
  EXPECT_EQ(CutAtFirstLineBreak(L"\r\nline"), L"");
}

TEST(StatusText, TooltipFromTheProgressLine) {
  // The leading CR-LF becomes a single space.
  EXPECT_EQ(TooltipText(L"\r\n1024/2048 KB (0 KB/s) 50%"), L" 1024/2048 KB (0 KB/s) 50%");
  const std::wstring exact(kTooltipMaxChars, L'x');
  EXPECT_EQ(TooltipText(exact), exact);
  const std::wstring longer = TooltipText(std::wstring(200, L'x'));
  // 200 characters are cut to 124 plus "...".
  EXPECT_EQ(longer.size(), kTooltipMaxChars);
  EXPECT_EQ(longer.substr(longer.size() - 3), L"...");
  // A surrogate pair across the cut is dropped whole.
  std::wstring pair(kTooltipMaxChars - 4, L'x');
  pair += L"\xD83D\xDE00";
  pair += std::wstring(10, L'y');
  const std::wstring cut = TooltipText(pair);
  // The pair sits at positions 123 and 124; keep is 124 and its last character is the high
  // surrogate, so keep drops to 123 and the result is 126 characters.
  EXPECT_EQ(cut, std::wstring(kTooltipMaxChars - 4, L'x') + L"...");
}

TEST(StatusText, PausedPrefix) {
  EXPECT_EQ(WithPausedPrefix(L"Paused", L"Downloading"), L"Paused : Downloading");
  EXPECT_EQ(WithoutPausedPrefix(L"Paused", L"Paused : Downloading"), L"Downloading");
  EXPECT_EQ(WithoutPausedPrefix(L"Paused", WithPausedPrefix(L"Paused", L"")), L"");
  // Only exactly the prefix goes.
  EXPECT_EQ(WithoutPausedPrefix(L"Paused", L"Paused download"), L"Paused download");
  EXPECT_EQ(WithoutPausedPrefix(L"Paused", L"Downloading"), L"Downloading");
  // Without a "Paused" string the text is not cut.
  EXPECT_EQ(WithoutPausedPrefix(L"", L"Downloading"), L"Downloading");
  // An empty label makes the prefix just " : ", which is still removed.
  EXPECT_EQ(WithoutPausedPrefix(L"", L" : Downloading"), L"Downloading");
}

}  // namespace
}  // namespace ui

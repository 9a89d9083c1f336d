// Which language string each text control of the dialogs shows, with which
// font and which values fill its "%s". The dialogs set their texts from these
// tables, and the text-fit test measures the same tables. Pure.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ui {

enum class TextFont { Title, Text };

// What fills the "%s" of a string, in order.
enum class Fill { None, ProductName, NameAndRevision, VersionAndDate };

struct DialogText {
  int controlId;
  int32_t stringId;
  TextFont font;
  Fill fill;
};

// The values the placeholders take.
struct DialogValues {
  std::wstring productName;
  std::wstring majorRevision;
  std::wstring onlineVersion;
  std::wstring releaseDate;
};

const std::vector<DialogText>& MainDialogTexts();
const std::vector<DialogText>& UpdateDialogTexts();
const std::vector<DialogText>& NetworkErrorDialogTexts();

// The text a control shows for `raw`, the language string of `text`.
std::wstring DialogTextValue(const DialogText& text, const std::wstring& raw, const DialogValues& values);

// The language strings the status text of the main dialog shows, before the
// progress line.
const std::vector<int32_t>& StatusTextStringIds();
constexpr int32_t kPausedStringId = 150;

}  // namespace ui

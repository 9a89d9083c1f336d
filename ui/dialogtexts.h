// Which language string each text control of the dialogs shows, with which
// font and which values fill its "%s". The dialogs set their texts from these
// tables, and the text-fit test measures the same tables. Pure.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct MessageRequest;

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

// The main dialog's button texts (strings 130, 131 and 149) with their
// access keys: Exit's first, then Pause's and Resume's (one button, shown
// in turn) each other than Exit's.
struct MainButtonTexts {
  std::wstring pause;
  std::wstring resume;
  std::wstring exit;
};
MainButtonTexts MainDialogButtonTexts(const std::function<std::wstring(int32_t id)>& getString);

// What a message request from a worker shows.
struct MessageTexts {
  std::wstring title;
  std::wstring text;
  // A network error, which the main dialog answers with the network error
  // dialog instead of a message box.
  bool networkError = false;
};

// The language strings by id.
using StringLookup = std::function<std::wstring(int32_t id)>;

// The texts of `request`. With an error code the title is string 140 with
// the product name, and the text the language string of the code; with
// `networkErrors` (the main dialog) the two network codes, whatever their
// flags in the high word, read strings 154 (disconnected) and 168 (network
// error) instead and are marked as network errors. Any other code that is
// no string id reads as the error box of that download result reads (server
// errors string 145). Without a code the
// request's own title and text stand. Every "%s" of the text becomes the
// product name.
MessageTexts MessageRequestTexts(const MessageRequest& request, const StringLookup& getString,
                                 const std::wstring& productName, bool networkErrors);

}  // namespace ui

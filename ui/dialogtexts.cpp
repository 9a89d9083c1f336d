/*
 * Holds the tables of text controls for the main, update and network error dialogs, and turns
 * language strings into the texts those dialogs and their message boxes show. Each table is built
 * once on first use and returned by reference. DialogTextValue fills a string's placeholders
 * according to the entry's Fill. The button texts get access keys that do not clash with Exit's.
 * MessageRequestTexts picks the title and text for a worker's message request, either from its
 * error code or from its own fields.
 */
#include "ui/dialogtexts.h"

#include <algorithm>
#include <iterator>

#include "installer/installerjobrules.h"
#include "records/dmerror.h"
#include "ui/appmessages.h"
#include "ui/res/resource.h"
#include "ui/texts.h"

namespace ui {

const std::vector<DialogText>& MainDialogTexts() {
  static const std::vector<DialogText> texts = {
      {IDC_TITLE, 155, TextFont::Title, Fill::ProductName},
      {IDC_LINE1, 156, TextFont::Text, Fill::NameAndRevision},
      {IDC_LINE2, 157, TextFont::Text, Fill::None},
      {IDC_PAUSE, 130, TextFont::Text, Fill::None},
      {IDC_EXIT, 149, TextFont::Text, Fill::None},
  };
  return texts;
}

const std::vector<DialogText>& UpdateDialogTexts() {
  static const std::vector<DialogText> texts = {
      {IDC_TITLE, 155, TextFont::Title, Fill::ProductName},
      {IDC_LINE1, 156, TextFont::Text, Fill::NameAndRevision},
      {IDC_LINE2, 160, TextFont::Text, Fill::ProductName},
      {IDC_VERSION, 161, TextFont::Text, Fill::VersionAndDate},
      {IDC_DOWNLOAD, 158, TextFont::Text, Fill::None},
      {IDC_IGNORE, 159, TextFont::Text, Fill::None},
  };
  return texts;
}

const std::vector<DialogText>& NetworkErrorDialogTexts() {
  static const std::vector<DialogText> texts = {
      {IDC_RETRY, 148, TextFont::Text, Fill::None},          {IDC_EXIT, 149, TextFont::Text, Fill::None},
      {IDC_ADDRESS_LABEL, 162, TextFont::Text, Fill::None},  {IDC_USER_LABEL, 163, TextFont::Text, Fill::None},
      {IDC_PASSWORD_LABEL, 164, TextFont::Text, Fill::None}, {IDC_PORT_LABEL, 165, TextFont::Text, Fill::None},
      {IDC_USE_PROXY, 167, TextFont::Text, Fill::None},      {IDC_PROXY_GROUP, 166, TextFont::Text, Fill::None},
  };
  return texts;
}

std::wstring DialogTextValue(const DialogText& text, const std::wstring& raw, const DialogValues& values) {
  switch (text.fill) {
    case Fill::ProductName:
      return FillPlaceholders(raw, {values.productName});
    case Fill::NameAndRevision:
      // Placeholders are filled in order: for NameAndRevision the first "%s" takes the product
      // name and the second the major revision.
      return FillPlaceholders(raw, {values.productName, values.majorRevision});
    case Fill::VersionAndDate:
      return FillPlaceholders(raw, {values.onlineVersion, values.releaseDate});
    case Fill::None:
    default:
      return raw;
  }
}

const std::vector<int32_t>& StatusTextStringIds() {
  static const std::vector<int32_t> ids = {137, 138, 139, 146};
  return ids;
}

MainButtonTexts MainDialogButtonTexts(const std::function<std::wstring(int32_t id)>& getString) {
  MainButtonTexts texts;
  std::wstring exitKey;
  texts.exit = WithAccessKey(getString(149), L'X', exitKey);
  std::wstring taken = exitKey;
  // Pause and Resume each start from Exit's key alone, so they may pick the same key; they label
  // one button in turn and are never shown together.
  texts.pause = WithAccessKey(getString(130), L'P', taken);
  taken = exitKey;
  texts.resume = WithAccessKey(getString(131), L'R', taken);
  return texts;
}

MessageTexts MessageRequestTexts(const MessageRequest& request, const StringLookup& getString,
                                 const std::wstring& productName, bool networkErrors) {
  MessageTexts texts;
  if (request.errorCode) {
    texts.title = FillPlaceholders(getString(140), {productName});
    const int32_t code = request.errorCode & 0xFFFF;  // the high word carries flags (transient)
    int32_t textId = request.errorCode;
    // Only the low word is compared, so a network code with flag bits set in the high word still
    // reads string 154 or 168.
    if (networkErrors && code == DM_ERR_NETWORK_DISCONNECTED) {
      textId = 154;
      texts.networkError = true;
    } else if (networkErrors && code == DM_ERR_NETWORK) {
      textId = 168;
      texts.networkError = true;
    }
    texts.text = getString(textId);
    // A code that is no string id reads as the error box of the same
    // download result: a question with an empty text helps nobody.
    if (texts.text.empty() && !texts.networkError && ErrorStringFor(request.errorCode) != 0) {
      texts.text = getString(ErrorStringFor(request.errorCode));
    }
  } else {
    // Read no further than the record, terminated or not.
    texts.title.assign(request.title, std::find(std::begin(request.title), std::end(request.title), L'\0'));
    texts.text.assign(request.text, std::find(std::begin(request.text), std::end(request.text), L'\0'));
  }
  // Every "%s" becomes the product name, whether the text came from an error code or from the
  // request's own fields.
  texts.text = FillEveryPlaceholder(texts.text, productName);
  return texts;
}

}  // namespace ui

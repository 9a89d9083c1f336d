/*
 * Tests MessageRequestTexts, which turns a message request into the title, text and network-error
 * flag a message box shows. The function is given the fixed string table below as its lookup by
 * id, so each expected text traces back to one of its five entries. The title is always string 140
 * with the product filled in. The body comes from the request's error code when there is one, and
 * from the request's own strings when the code is 0.
 */
#include "ui/dialogtexts.h"

#include <gtest/gtest.h>

#include <map>

#include "ui/appmessages.h"

namespace ui {
namespace {

// Ids not in the table give an empty string, so an error code that maps to no string produces an
// empty text rather than an error.
std::wstring Strings(int32_t id) {
  static const std::map<int32_t, std::wstring> strings = {
      {140, L"Error - %s Setup"},
      {145, L"Installation failed due to %s server error."},
      {152, L"Installation failed due to network error."},
      {154, L"The network connection has been disconnected."},
      {168, L"A network error has occurred."},
  };
  const auto it = strings.find(id);
  return it == strings.end() ? std::wstring() : it->second;
}

// One row of the table test: the error code, whether the caller shows the network dialog, and the
// text and network-error flag expected back.
struct RequestCase {
  const char* name;
  int32_t errorCode;
  bool networkErrors;
  const wchar_t* text;
  bool networkError;
};

// The rows show that the 0x10000 bit does not change the pick: 0x1008 and 0x11008 both give the
// disconnection text (string 154). A code that is itself a string id, such as 145, is used
// directly with its %s filled.
TEST(MessageRequestTexts, ErrorCodesPickTheTexts) {
  const RequestCase cases[] = {
      {"disconnected", 0x1008, true, L"The network connection has been disconnected.", true},
      {"disconnected, transient flag", 0x11008, true, L"The network connection has been disconnected.", true},
      {"network error", 0x1007, true, L"A network error has occurred.", true},
      {"network error, transient flag", 0x11007, true, L"A network error has occurred.", true},
      {"a string id, product filled in", 145, true, L"Installation failed due to Sample server error.", false},
      // A download error the user is asked about reads as the error box
      // of the same code reads, never as an empty box.
      {"server error, transient flag", 0x11005, true, L"Installation failed due to Sample server error.", false},
      {"server error", 0x1005, true, L"Installation failed due to Sample server error.", false},
      {"neither a network code nor a string", 0x1003, true, L"", false},
      // The update dialog asks no proxy: the code reads as its error box.
      {"without the network dialog", 0x1008, false, L"Installation failed due to network error.", false},
  };
  for (const RequestCase& c : cases) {
    // The request carries no title or text of its own, so everything shown comes from the code and
    // the lookup.
    const MessageRequest request = MakeMessageRequest(kMessageRetryError, nullptr, nullptr, c.errorCode);
    const MessageTexts texts = MessageRequestTexts(request, Strings, L"Sample", c.networkErrors);
    EXPECT_EQ(texts.title, L"Error - Sample Setup") << c.name;
    EXPECT_EQ(texts.text, c.text) << c.name;
    EXPECT_EQ(texts.networkError, c.networkError) << c.name;
  }
}

// With code 0 the request's own strings are kept. Every %s in the text is replaced by the product
// name, while the title keeps its %s literally.
TEST(MessageRequestTexts, WithoutACodeTheRequestsTextsStand) {
  const MessageRequest request = MakeMessageRequest(kMessageWarning, L"Check %s", L"Close %s, then %s.", 0);
  const MessageTexts texts = MessageRequestTexts(request, Strings, L"Sample", true);
  EXPECT_EQ(texts.title, L"Check %s") << "only the text names the product";
  EXPECT_EQ(texts.text, L"Close Sample, then Sample.");
  EXPECT_FALSE(texts.networkError);

  // A record whose texts fill it to the last unit is read no further.
  MessageRequest full;
  // Neither array ends in a zero, so the expected sizes show that reading stops at
  // kMessageTitleUnits and kMessageTextUnits.
  std::fill(std::begin(full.title), std::end(full.title), L't');
  std::fill(std::begin(full.text), std::end(full.text), L'x');
  const MessageTexts unterminated = MessageRequestTexts(full, Strings, L"Sample", true);
  EXPECT_EQ(unterminated.title.size(), kMessageTitleUnits);
  EXPECT_EQ(unterminated.text.size(), kMessageTextUnits);
}

}  // namespace
}  // namespace ui

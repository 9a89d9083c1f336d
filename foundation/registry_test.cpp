/*
 * Tests Basalt::Registry and Basalt::CRegistry against a real key under the current user, named
 * for the test process, which the fixture empties and deletes after each test. The cases cover
 * creating keys only on request, type checks on reading, outputs left unchanged on failure,
 * enumeration order and environment expansion.
 */
#include "foundation/registry.h"

#include <gtest/gtest.h>

#include "foundation/format.h"

namespace {

// Each test works in its own key under the current user and removes it.
class RegistryTest : public testing::Test {
 protected:
  // Values are deleted one by one before the key; when a test never created the key, both steps
  // fail quietly.
  void TearDown() override {
    std::vector<std::wstring> names;
    if (reg_.EnumValueNames(key_, names)) {
      for (const auto& n : names) reg_.DeleteValue(key_, n);
    }
    reg_.DeleteKey(key_);
  }
  Basalt::Registry reg_{HKEY_CURRENT_USER};
  // The process id in the name keeps concurrent test processes apart; %lu matches DWORD, an
  // unsigned long on Windows.
  std::wstring key_ = Basalt::FormatW(L"Software\\DownloadStubTests-%lu", ::GetCurrentProcessId());
};

TEST_F(RegistryTest, WriteStringCreatesTheKeyOnlyWhenAsked) {
  // Without the create flag, writing to a missing key fails and must not create it.
  EXPECT_FALSE(reg_.WriteString(key_, L"Name", L"value", false));
  EXPECT_FALSE(reg_.KeyExists(key_));
  EXPECT_TRUE(reg_.WriteString(key_, L"Name", L"value", true));
  EXPECT_TRUE(reg_.KeyExists(key_));
  std::wstring text;
  EXPECT_TRUE(reg_.ReadString(key_, L"Name", text));
  EXPECT_EQ(text, L"value");
}

TEST_F(RegistryTest, ReadDWORDAcceptsOnlyDwordValues) {
  ASSERT_TRUE(reg_.WriteString(key_, L"Text", L"12", true));
  // No create flag is needed here because the previous line created the key.
  ASSERT_TRUE(reg_.WriteDWORD(key_, L"Number", 77));
  DWORD value = 5;
  // A string value holding digits is not a REG_DWORD, so the read fails.
  EXPECT_FALSE(reg_.ReadDWORD(key_, L"Text", value));
  EXPECT_EQ(value, 5u) << "output unchanged on failure";
  EXPECT_FALSE(reg_.ReadDWORD(key_, L"Missing", value));
  EXPECT_TRUE(reg_.ReadDWORD(key_, L"Number", value));
  EXPECT_EQ(value, 77u);
  EXPECT_TRUE(reg_.ValueExists(key_, L"Text"));
  EXPECT_TRUE(reg_.ValueExists(key_, L"Number"));
}

TEST_F(RegistryTest, MissingKeyOrValueFails) {
  std::wstring text = L"keep";
  EXPECT_FALSE(reg_.ReadString(key_, L"Name", text));
  // A failed read must leave the caller's text as it was.
  EXPECT_EQ(text, L"keep");
  EXPECT_FALSE(reg_.ValueExists(key_, L"Name"));
  EXPECT_FALSE(reg_.DeleteValue(key_, L"Name"));
  std::vector<std::wstring> names = {L"untouched"};
  EXPECT_FALSE(reg_.EnumValueNames(key_, names));
  EXPECT_EQ(names, std::vector<std::wstring>{L"untouched"});
}

TEST_F(RegistryTest, EnumerateAndDelete) {
  ASSERT_TRUE(reg_.KeyExists(key_, true));
  for (const wchar_t* n : {L"A", L"B", L"C"}) ASSERT_TRUE(reg_.WriteString(key_, n, n));
  // The stale entry shows that EnumValueNames clears the vector before filling it; the expected
  // order is the order the values were written.
  std::vector<std::wstring> names = {L"stale"};
  ASSERT_TRUE(reg_.EnumValueNames(key_, names));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"A", L"B", L"C"}));
  EXPECT_TRUE(reg_.DeleteValue(key_, L"B"));
  ASSERT_TRUE(reg_.EnumValueNames(key_, names));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"A", L"C"}));
}

TEST_F(RegistryTest, CRegistryExpandsEnvironmentStrings) {
  ASSERT_TRUE(reg_.KeyExists(key_, true));
  Basalt::CRegistry raw;
  ASSERT_TRUE(raw.Open(HKEY_CURRENT_USER, key_, KEY_READ | KEY_WRITE));
  const std::wstring data = L"%SystemRoot%\\x";
  ASSERT_TRUE(reg_.WriteString(key_, L"Path", data));
  std::wstring text;
  // The stored text keeps its %SystemRoot% reference; reading through CRegistry must replace it,
  // leaving no percent sign and the tail unchanged.
  ASSERT_TRUE(raw.ReadExpandedString(L"Path", text));
  EXPECT_EQ(text.find(L'%'), std::wstring::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), L"\\x");

  Basalt::CRegistry missing;
  EXPECT_FALSE(missing.Open(HKEY_CURRENT_USER, key_ + L"\\nope", KEY_READ));
  DWORD size = 0;
  // A CRegistry whose Open failed refuses reads, here with a null buffer and zero size.
  EXPECT_FALSE(missing.ReadValue(L"Path", nullptr, size));
}

}  // namespace

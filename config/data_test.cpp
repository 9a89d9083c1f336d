/*
 * Tests the dictionary through its interface: buffer sizing, the order of the failure checks and
 * replacement on SetValue. It also tests how the product manifest's settings store reads and
 * writes, and how it copies every setting into a DataImpl.
 */
#include "config/data.h"

#include <gtest/gtest.h>

#include <memory>

#include "config/product_manifest.h"
#include "config/test_support.h"

namespace {

// The library sees only the interface.
std::unique_ptr<IData> MakeData() {
  // Built as a DataImpl but returned as IData, so the tests go only through the virtual slots the
  // library sees.
  auto data = std::make_unique<DataImpl>();
  data->SetValue(L"Name", L"Sample");
  data->SetValue(L"Empty", L"");
  return data;
}

TEST(DataImpl, GetValueCopiesOnlyWhenTheTerminatorFits) {
  std::unique_ptr<IData> data = MakeData();
  wchar_t storage[16];
  wchar_t* buffer = storage;
  // Filling with '#' shows exactly which characters GetValue wrote.
  for (wchar_t& c : storage) c = L'#';

  uint32_t size = 6;  // "Sample" without room for the zero
  EXPECT_EQ(data->GetValue(L"Name", &buffer, &size), kDataResultBufferSize);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(storage[0], L'#') << "nothing copied into a too small buffer";

  // size still holds the 7 reported by the failed call, so the same call now fits and succeeds.
  EXPECT_EQ(data->GetValue(L"Name", &buffer, &size), kDataResultOk);
  EXPECT_EQ(std::wstring(storage), L"Sample");
  EXPECT_EQ(storage[7], L'#') << "nothing written past the terminator";

  size = 1;
  EXPECT_EQ(data->GetValue(L"Empty", &buffer, &size), kDataResultOk);
  EXPECT_EQ(storage[0], L'\0');
  size = 0;
  // An empty value still needs one character for its terminator, so size 0 fails and reports 1.
  EXPECT_EQ(data->GetValue(L"Empty", &buffer, &size), kDataResultBufferSize);
  EXPECT_EQ(size, 1u);
}

TEST(DataImpl, MissingKeySizeOrBuffer) {
  std::unique_ptr<IData> data = MakeData();
  wchar_t storage[16] = {};
  wchar_t* buffer = storage;
  uint32_t size = 3;
  EXPECT_EQ(data->GetValue(L"name", &buffer, &size), kDataResultNotFound) << "keys are case-sensitive";
  EXPECT_EQ(size, 3u) << "an unknown key leaves the size alone";
  EXPECT_EQ(data->GetValue(L"Name", &buffer, nullptr), kDataResultGeneral);
  size = 16;
  // With a large enough size, both a null buffer pointer and a pointer to null give the general
  // error.
  EXPECT_EQ(data->GetValue(L"Name", nullptr, &size), kDataResultGeneral);
  wchar_t* none = nullptr;
  EXPECT_EQ(data->GetValue(L"Name", &none, &size), kDataResultGeneral);
  EXPECT_EQ(data->GetValue(nullptr, &buffer, &size), kDataResultNotFound);
}

TEST(DataImpl, SetValueReplaces) {
  DataImpl data;
  data.SetValue(L"Key", L"one");
  data.SetValue(L"Key", L"two");
  // A null value is stored as an empty string, so three calls leave two keys.
  data.SetValue(L"Null", nullptr);
  EXPECT_EQ(data.values().size(), 2u);
  EXPECT_EQ(data.values().at(L"Key"), L"two");
  EXPECT_EQ(data.values().at(L"Null"), L"");
}

TEST(SettingsStore, ReadingNeverCreatesAndKeysAreExact) {
  config_test::FakeEnvironment environment;
  ProductManifest manifest(environment);
  EXPECT_EQ(manifest.GetSetting(L"Missing"), L"");
  EXPECT_FALSE(manifest.HasSetting(L"Missing"));
  // A setting stored as empty still counts as present.
  manifest.SetSetting(L"Name", L"");
  EXPECT_TRUE(manifest.HasSetting(L"Name"));
  manifest.SetSetting(L"Name", L"Sample");
  EXPECT_EQ(manifest.GetSetting(L"Name"), L"Sample");
  EXPECT_FALSE(manifest.HasSetting(L"name"));
  // An integer setting that was never set is expected to read as -1.
  EXPECT_EQ(manifest.GetIntSetting(L"MinOSServicePack"), -1);
}

TEST(SettingsStore, CopyIntoIDataTakesEverySetting) {
  config_test::FakeEnvironment environment;
  ProductManifest manifest(environment);
  manifest.SetSetting(L"Name", L"Sample Product");
  manifest.SetSetting(L"DestPath", L"C:\\x\\");
  DataImpl data;
  manifest.CopySettingsTo(data);
  // Comparing with Settings() checks that the copy has every entry, no more and no fewer.
  EXPECT_EQ(data.values(), manifest.Settings());
  // Later changes do not reach the copy.
  manifest.SetSetting(L"Name", L"Other");
  EXPECT_EQ(data.values().at(L"Name"), L"Sample Product");
}

}  // namespace

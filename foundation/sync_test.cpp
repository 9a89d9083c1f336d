/*
 * Tests the Windows mutex wrapper, the debug trace switch, file permission grants and the Everyone
 * DACL. Cross-process behaviour is checked by running the mutex_probe helper, whose exit code the
 * tests read as 1 when the named mutex was opened as existing and 0 for a name no process created.
 */
#include "foundation/sync_win.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/format.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "foundation/testwait.h"
#include "tests/support/testutil_win.h"

namespace {

std::string UniqueName(const char* base) {
  // Process id and tick count keep the names apart from mutexes that other processes may still
  // hold open.
  return Basalt::FormatA("%s-%lu-%lu", base, ::GetCurrentProcessId(), ::GetTickCount());
}

int RunMutexProbe(const std::string& name) {
  const std::wstring exe = testutil::BuildRoot() + L"\\tests\\helpers\\mutex_probe.exe";
  return testutil::RunProcess(L"\"" + exe + L"\" " + Basalt::AnsiToWide(name));
}

TEST(NamedMutex, SecondProcessOpensWhatTheFirstCreated) {
  const std::string name = UniqueName("DsTestMutex");
  {
    Basalt::Mutex first(name.c_str());
    ASSERT_TRUE(first.handle());
    EXPECT_FALSE(first.AlreadyExisted());
    EXPECT_EQ(RunMutexProbe(name), 1) << "the second process must see it as opened";
  }
  // The creating handle stays open for the life of this process.
  EXPECT_EQ(RunMutexProbe(name), 1);
  // A name that no process created lets the probe show the 0 case.
  EXPECT_EQ(RunMutexProbe(UniqueName("DsTestOther")), 0);
}

TEST(NamedMutex, SecondObjectInTheSameProcessIsOpened) {
  const std::string name = UniqueName("DsTestSame");
  Basalt::Mutex first(name.c_str());
  Basalt::Mutex second(name.c_str());
  EXPECT_FALSE(first.AlreadyExisted());
  EXPECT_TRUE(second.AlreadyExisted());
}

TEST(NamedMutex, LockTimesOutWhileAnotherThreadHoldsIt) {
  const std::string name = UniqueName("DsTestLock");
  Basalt::Mutex mutex(name.c_str());
  HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Basalt::ScopedHandle heldOwner(held), releaseOwner(release);
  const DWORD patienceMs = static_cast<DWORD>(std::chrono::milliseconds(testwait::kPatience).count());
  testwait::Thread holder([&] {
    ASSERT_TRUE(mutex.lock(patienceMs)) << "the holder waiting for the free mutex";
    ::SetEvent(held);
    EXPECT_EQ(::WaitForSingleObject(release, patienceMs), WAIT_OBJECT_0) << "the holder waiting for its release";
    // Releasing before the thread ends matters: a mutex left owned by an ended thread comes back
    // as WAIT_ABANDONED, which lock reports as failure.
    mutex.unlock();
  });
  // Waiting for held ensures the holder owns the mutex before the timed lock, which a Win32 mutex
  // refuses to other threads.
  ASSERT_EQ(::WaitForSingleObject(held, patienceMs), WAIT_OBJECT_0) << "waiting for the holder to take the mutex";
  EXPECT_FALSE(mutex.lock(50)) << "another thread holds it";
  ::SetEvent(release);
  holder.join("the holder to release the mutex");
  EXPECT_TRUE(mutex.lock(0)) << "released before the holder ended";
  mutex.unlock();
}

TEST(UnnamedMutex, LocksAndIsReentrantForItsOwner) {
  Basalt::Mutex mutex(nullptr);
  ASSERT_TRUE(mutex.handle());
  EXPECT_TRUE(mutex.name().empty());
  EXPECT_TRUE(mutex.lock(0));
  // A Win32 mutex counts repeated acquires by its owner, so two locks need two unlocks.
  EXPECT_TRUE(mutex.lock(0));
  mutex.unlock();
  mutex.unlock();
}

// The debug output is switched on by a registry value that each process
// reads once, so the child process shows it.
TEST(DebugOutput, MutexStatesAreWrittenWhenSwitchedOn) {
  Basalt::Registry hklm(HKEY_LOCAL_MACHINE);
  const std::wstring key = L"Software\\Norvik\\Lattice";
  // The value is written before the probe starts, and the key is created if missing.
  ASSERT_TRUE(hklm.WriteString(key, L"DebugOutput", L"1", true));
  const std::wstring log = Basalt::SystemInfo().TempFolder() + L"\\LTDebugLog_mutex_probe.exe.txt";
  ::DeleteFileW(log.c_str());

  const std::string name = UniqueName("DsTestDebug");
  Basalt::Mutex first(name.c_str());
  EXPECT_EQ(RunMutexProbe(name), 1);
  const std::string text = testutil::ReadFileBytes(log);
  // The probe opens the mutex this process created, so its log must hold the Opened line written
  // by the Mutex constructor.
  EXPECT_NE(text.find(" | Mutex: Opened " + name + " Mutex\r\n"), std::string::npos) << text;

  hklm.DeleteValue(key, L"DebugOutput");
  hklm.DeleteKey(key);
  ::DeleteFileW(log.c_str());
}

TEST(FilePermissions, AuthenticatedUsersGetFullAccess) {
  testutil::TempFolder folder;
  const std::wstring path = folder.file(L"shared.dat");
  ASSERT_TRUE(testutil::WriteFileBytes(path, "x"));
  // kAuthenticatedUsers is a SID string, so the grant goes through the ConvertStringSidToSidW
  // path.
  EXPECT_TRUE(Basalt::SetFileGroupPermissions(path, Basalt::kAuthenticatedUsers, Basalt::kFileAllAccess));
  // A missing file makes SetNamedSecurityInfoW fail, which the function reports as false.
  EXPECT_FALSE(Basalt::SetFileGroupPermissions(folder.file(L"missing.dat"), Basalt::kAuthenticatedUsers,
                                               Basalt::kFileAllAccess));
}

TEST(EveryoneDaclTest, DeniesOwnershipChangesAndAllowsTheRest) {
  Basalt::EveryoneDacl dacl;
  ASSERT_TRUE(dacl.Build());
  ASSERT_EQ(dacl.acl()->AceCount, 2);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl.acl(), 0, &ace));
  // The deny entry comes first, as Windows access checks stop at the first matching deny.
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(static_cast<ACCESS_DENIED_ACE*>(ace)->Mask, static_cast<DWORD>(WRITE_DAC | WRITE_OWNER));
  ASSERT_TRUE(::GetAce(dacl.acl(), 1, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
}

}  // namespace

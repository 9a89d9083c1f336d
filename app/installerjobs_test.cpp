// The installer jobs through the application, as the main dialog drives
// them: started with the manifest and the dialog's controls, paused,
// resumed and cancelled from the window thread, stopped by Term. A test
// window stands in for the main dialog; the workflow runs against the local
// test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/downloadstubapp.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "installer/progresscontrols.h"
#include "installer/workflowtest_win.h"
#include "tests/support/recordingwindow_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/testserver_win.h"
#include "ui/appmessages.h"

namespace {

using testutil::RecordingWindow;
using workflowtest::Workflow;
using States = std::vector<std::string>;

constexpr DWORD kGuardMs = 90000;  // a guard against hanging, not a measurement

// The messages with these ids, in arrival order, as (id, wParam).
std::vector<std::pair<uint32_t, WPARAM>> Sequence(const RecordingWindow& window, std::vector<uint32_t> ids) {
  std::vector<std::pair<uint32_t, WPARAM>> found;
  for (const RecordingWindow::Message& m : window.Messages()) {
    if (std::find(ids.begin(), ids.end(), m.id) != ids.end()) found.emplace_back(m.id, m.wParam);
  }
  return found;
}

TEST(SetRunning, PausesOrResumesAndTellsTheWindowInItsOrder) {
  CDownloadStubApp app;
  RecordingWindow window;
  app.SetMainWindow(window.hwnd());
  EXPECT_TRUE(app.IsRunning());
  app.SetRunning(false);
  EXPECT_FALSE(app.IsRunning());
  app.SetRunning(true);
  EXPECT_TRUE(app.IsRunning());
  ASSERT_TRUE(window.PumpUntil([&] { return window.Messages().size() >= 6; }));
  using Sent = std::vector<std::pair<uint32_t, WPARAM>>;
  EXPECT_EQ(Sequence(window, {EWM_TRAYSTATE, EWM_TRAYANIMATE, EWM_PAUSESTATE}),
            (Sent{{EWM_TRAYANIMATE, 0}, {EWM_PAUSESTATE, 0}, {EWM_TRAYSTATE, 0},
                  {EWM_TRAYSTATE, 1}, {EWM_TRAYANIMATE, 1}, {EWM_PAUSESTATE, 1}}));
  app.SetMainWindow(nullptr);
}

// The application with a test window as its main window, its logon entry
// under the test's product name, and the test's run environment.
class AppWorkflow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::TestServer::Get().ready()) << "needs the test server (DS_HTTP_SERVER_DIR)";
    app.SetLanguageId(L"0409");
    app.SetMainWindow(window.hwnd());
  }
  void TearDown() override {
    app.SetMainWindow(nullptr);
    flow.DumpTraceOnFailure();
  }
  // Loads the manifest for the published installer and starts the job as
  // the main dialog does.
  void Start(const std::wstring& faults = L"") {
    ASSERT_TRUE(flow.LoadManifest({flow.Publish(L"TestInstaller.exe", faults)}));
    app.runKey().Initialize(flow.runValueName(), LogonCommand(Basalt::Application().Path()));
    app.SetInstallerJobEnvironment(flow.PrepareRun());
    EXPECT_TRUE(app.StartInstallerJob(&flow.manifest(), controls));
    EXPECT_EQ(controls->runKey, &app.runKey());
    EXPECT_EQ(app.progressControls(), controls.get());
  }
  bool Finished() const { return !window.Of(EWM_INSTALLFINISHED).empty(); }

  Workflow flow;  // outlives the application's jobs
  CDownloadStubApp app;
  RecordingWindow window;
  std::shared_ptr<ProgressControls> controls = std::make_shared<ProgressControls>();
};

TEST_F(AppWorkflow, FromStartInstallerJobToFinishInstall) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The dialog may go before the job ends: the application keeps the
  // controls the job reports to until the job is stopped.
  const std::weak_ptr<ProgressControls> shared = controls;
  controls.reset();
  EXPECT_FALSE(shared.expired());
  ASSERT_TRUE(window.PumpUntil([&] { return Finished(); }, kGuardMs));
  flow.PingStates(2);
  EXPECT_FALSE(shared.expired());
  app.Term();
  EXPECT_TRUE(shared.expired()) << "released once the job is stopped";

  const std::string installer = testutil::ReadFileBytes(testartifacts::Path(L"TestInstaller.exe"));
  EXPECT_EQ(testutil::ReadFileBytes(flow.InstallerPath()), installer);
  const std::string record = flow.WaitForRecord();
  const std::string option = " /S /lang=en /REMOVERUNKEY=\"" + Basalt::WideToUtf8(flow.runValueName()) + "\"\n";
  ASSERT_GT(record.size(), option.size());
  EXPECT_EQ(record.substr(record.size() - option.size()), option);
  EXPECT_TRUE(workflowtest::WaitFor([&] { return !flow.RunValueExists(); })) << "removed by the installer";
  EXPECT_EQ(flow.PingStates(2), (States{"1", "3"}));

  const auto range = window.Of(EWM_PROGRESSRANGE);
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(range[0].wParam, 1022u);
  EXPECT_EQ(HighWordOf(range[0].lParam), 100u);
  const auto texts = window.Of(EWM_STATUSTEXT);
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& text : texts) {
    EXPECT_EQ(text.wParam, 1023u);
    EXPECT_NE(text.text.find(flow.productName()), std::wstring::npos) << Basalt::WideToUtf8(text.text);
  }
  const auto bytes = window.Of(EWM_PROGRESSBYTES);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back().bytes.total, installer.size());
  EXPECT_EQ(bytes.back().bytes.done, installer.size());
  EXPECT_TRUE(window.Of(EWM_SHOWERROR).empty());
  EXPECT_EQ(window.Of(EWM_INSTALLFINISHED).size(), 1u);
}

TEST_F(AppWorkflow, PausedResumedThenCancelledTheEndRemovesTheLogonEntry) {
  ASSERT_NO_FATAL_FAILURE(Start(L"rate=20000"));
  ASSERT_TRUE(window.PumpUntil(
      [&] {
        const auto bytes = window.Of(EWM_PROGRESSBYTES);
        return !bytes.empty() && bytes.back().bytes.done > 0;
      },
      kGuardMs));
  app.SetRunning(false);
  app.SetRunning(true);
  app.CancelJobs();
  EXPECT_EQ(flow.PingStates(2), (States{"1", "2"}));
  EXPECT_TRUE(flow.RunValueExists());
  // The dialog closes on a cancel; the program's end stops the job.
  app.Term();
  EXPECT_TRUE(window.PumpUntil([&] { return Finished(); }, kGuardMs));
  EXPECT_FALSE(flow.RunValueExists()) << "a cancelled run leaves no logon entry";
  EXPECT_EQ(app.GetRunKeyRemovalCommandLineOption(), L"");
  EXPECT_FALSE(testutil::FileExists(flow.InstallerRecord()));
  EXPECT_TRUE(window.Of(EWM_SHOWERROR).empty());
  EXPECT_EQ(flow.PingStates(2), (States{"1", "2"}));
}

TEST_F(AppWorkflow, TheDialogsPingForTheRunsProduct) {
  ASSERT_TRUE(flow.LoadManifest({flow.Publish(L"TestInstaller.exe")}));
  app.SetInstallerJobEnvironment(flow.PrepareRun());
  ui::IAppHost& host = app;
  host.SendPing(L"4");  // no manifest yet: nothing to report for
  app.SetManifest(&flow.manifest());
  host.SendPing(L"4");
  EXPECT_EQ(flow.PingStates(1), (States{"4"}));
  app.Term();
}

TEST_F(AppWorkflow, WithoutAManifestNoJobIsMade) {
  EXPECT_TRUE(app.StartInstallerJob(nullptr, controls));
  EXPECT_EQ(controls->runKey, &app.runKey());
  app.Term();
  EXPECT_TRUE(window.Messages().empty());
}

}  // namespace

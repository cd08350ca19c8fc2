// A started core with the main window and the account editor over a fresh data folder.
// The local server listens on a free port; the window's port changes are recorded
// instead of restarting it.
#pragma once

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core.h"
#include "base/platform.h"
#include "store/settings_file.h"
#include "ui/account_editor.h"
#include "ui/gui_form.h"

namespace korvant::ui::testing {

// A port the local server may use (the port field allows 1..4096 only).
inline std::string FreeLowPort() {
  for (quint16 port = 4096; port > 3000; --port) {
    QTcpServer probe;
    if (probe.listen(QHostAddress::Any, port)) return std::to_string(port);
  }
  return "4000";
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    folder_ = dir_.path().toStdString() + "/";
    ProgramFolder::Set(folder_);  // as the desktop's start sets it: the token file lives there
    Settings initial;
    initial.PortEdit = FreeLowPort();
    initial.WelcomeSent = true;
    ASSERT_TRUE(SaveSettings(folder_ + "KORVANT.CFG", initial, [](const std::string&) {}));
    core_ = std::make_unique<KorvantCore>(folder_);
    editor_ = std::make_unique<TAccountEditorForm>();
    form_ = std::make_unique<TGUIForm>(*core_, *editor_);
    form_->restartServer = [this] { restarts_.push_back(Model().Snapshot().PortEdit); };
    // No server is asked: "Save" saves unchecked unless a test gives the editor a prober.
    editor_->probe = {};
    form_->StayShownAtStart();
    core_->Start();
    form_->FinishCreate();
  }

  void TearDown() override {
    form_.reset();
    editor_.reset();
    core_.reset();
  }

  SettingsModel& Model() { return core_->Settings(); }

  template <typename Fn>
  void ChangeSettings(Fn&& change) {
    form_->View().Apply(std::forward<Fn>(change));
  }

  template <typename T>
  T* Find(QWidget* root, const char* name) {
    T* widget = root->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  template <typename T>
  T* Find(const char* name) {
    return Find<T>(form_.get(), name);
  }

  void ShowWindow() {
    form_->show();
    QCoreApplication::processEvents();
  }

  QTemporaryDir dir_;
  std::string folder_;
  std::unique_ptr<KorvantCore> core_;
  std::unique_ptr<TAccountEditorForm> editor_;
  std::unique_ptr<TGUIForm> form_;
  std::vector<std::string> restarts_;
};

}  // namespace korvant::ui::testing

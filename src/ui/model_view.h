// Widgets are views of the settings model: each binding writes a user's change into the
// model (Update, so the autosave follows) and Refresh() shows the model in the widgets.
// A widget is written only when it shows something else, so a refresh never moves the
// cursor of the field being typed in.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <functional>
#include <vector>

#include "store/settings.h"

namespace korvant::ui {

class ModelView {
 public:
  explicit ModelView(SettingsModel& model) : model_(model) {}

  SettingsModel& Model() { return model_; }
  Settings Snapshot() const { return model_.Snapshot(); }

  // A user's change: into the model (which schedules the save), then shown everywhere.
  template <typename Fn>
  void Apply(Fn&& change) {
    model_.Update(std::forward<Fn>(change));
    Refresh();
  }

  // Extra view work after the bound widgets are shown (enable rules, layouts).
  void OnRefresh(std::function<void(const Settings&)> view) { views_.push_back(std::move(view)); }

  void Refresh();

  using Rule = void (*)(Settings&);

  void BindFlag(QCheckBox* box, bool Settings::*member, Rule rule = nullptr);
  void BindSwitch(QCheckBox* box, Switch Settings::*member, Rule rule = nullptr);
  void BindText(QLineEdit* edit, std::string Settings::*member);
  void BindLines(QPlainTextEdit* edit, StringList Settings::*member);
  void BindChecked(QCheckBox* box, std::function<bool(const Settings&)> get, std::function<void(Settings&, bool)> set);
  void BindLineText(QLineEdit* edit, std::function<std::string(const Settings&)> get,
                    std::function<void(Settings&, std::string)> set);
  void BindIndex(QComboBox* box, std::function<int(const Settings&)> get, std::function<void(Settings&, int)> set);

 private:
  SettingsModel& model_;
  std::vector<std::function<void(const Settings&)>> views_;
  bool refreshing_ = false;
};

// Helpers shared by the bindings and the forms.
void ShowChecked(QCheckBox* box, bool checked);
void ShowText(QLineEdit* edit, const QString& text);

}  // namespace korvant::ui

// The account editor's part for sender authentication: whose Authentication-Results the
// account's mail is judged by, the known ids of some providers, and the ids the account's
// recent messages carried (as `korvant account auth-ids` shows them).
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/authserv_sightings.h"
#include "store/authserv_trust.h"

namespace korvant::ui {

class AuthservTrustBox : public QGroupBox {
  Q_OBJECT

 public:
  explicit AuthservTrustBox(QWidget* parent = nullptr);

  // The account's list, and what its host's recent messages carried.
  void Show(const AuthservTrust& trust, const std::string& host);
  // Nothing while the ids typed cannot be read.
  std::optional<AuthservTrust> Entered() const;

  // What the recent messages of a host carried at the top; empty: not known.
  std::function<std::vector<AuthservSightings::Count>(const std::string& host)> seen;

  QLineEdit* IdsEdit;         // the ids, separated by commas
  QCheckBox* WithoutIdBox;    // the topmost result header written without id
  QComboBox* PresetBox;       // "Known ids..." and one item per provider
  QLabel* SeenLabel;

 signals:
  void Changed();

 private:
  void ShowTrust(const AuthservTrust& trust);
  QString SeenText(const std::string& host) const;
  void ApplyPreset(int index);
};

}  // namespace korvant::ui

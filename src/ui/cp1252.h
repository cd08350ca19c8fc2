// Settings hold Windows-1252 bytes (the settings document and the mail are in that code
// page); widgets hold Unicode. These convert at the boundary and keep out what the
// settings cannot hold.
#pragma once

#include <QString>
#include <QValidator>

#include <string>
#include <string_view>

namespace korvant::ui {

QString FromCp1252(std::string_view bytes);

// Characters outside the code page become '?'.
std::string ToCp1252(const QString& text);

bool IsCp1252(QChar c);

// Refuses characters the code page lacks; with `noControls` also control characters,
// which the settings document cannot store in an account's attributes.
class StorableTextValidator : public QValidator {
 public:
  explicit StorableTextValidator(bool noControls, QObject* parent = nullptr)
      : QValidator(parent), noControls_(noControls) {}
  State validate(QString& input, int& pos) const override;

 private:
  bool noControls_;
};

}  // namespace korvant::ui

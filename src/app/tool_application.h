// Qt's TLS layer expects an application object (it watches it to unload its back-ends, and
// warns without one), so a tool that talks to a server makes one for the time it runs.
// Qt sets the process's locale from the environment on the way; the pattern tables and the
// number formats of the filter must not see that, so the C locale is put back.
#pragma once

#include <QCoreApplication>

#include <clocale>
#include <memory>

namespace korvant {

class ToolApplication {
 public:
  ToolApplication() {
    if (QCoreApplication::instance() != nullptr) return;
    app_ = std::make_unique<QCoreApplication>(argc_, argv_);
    std::setlocale(LC_ALL, "C");
  }
  ToolApplication(const ToolApplication&) = delete;
  ToolApplication& operator=(const ToolApplication&) = delete;

 private:
  int argc_ = 1;
  char name_[8] = "korvant";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};

}  // namespace korvant

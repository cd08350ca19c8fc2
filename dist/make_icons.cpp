// Writes the program's logo as the PNG icons a desktop menu looks up by name:
//   make_icons OUTDIR   ->   OUTDIR/<size>x<size>/apps/korvant.png
// The pictures come from the same drawing as the window and tray icon, so they never differ.
#include <QDir>
#include <QGuiApplication>

#include <cstdio>

#include "ui/logo.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons OUTDIR\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");  // runs during the build, without a display
  QGuiApplication app(argc, argv);
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString folder = QString("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
    if (!QDir().mkpath(folder) || !korvant::ui::DrawLogo(size).save(folder + "/korvant.png", "PNG")) {
      std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(folder));
      return 1;
    }
  }
  return 0;
}

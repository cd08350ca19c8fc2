// The program's picture, drawn at run time: a shield holding an envelope with a tick.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace korvant::ui {

QPixmap DrawLogo(int size);

// The window and tray icon (16, 32 and 64 pixels).
QIcon ProgramIcon();

}  // namespace korvant::ui

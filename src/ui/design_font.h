// The window's fixed pixel layout was drawn for a small, narrow 8-point face. The
// platform's own family is kept, at the largest size (8 points at most) whose width
// matches that design, so that captions fit their places.
#pragma once

namespace korvant::ui {

// Sets the application font; needs the QApplication.
void UseDesignFont();

}  // namespace korvant::ui

// What every user of GMime in the program shares: its one-time set-up and an owning
// pointer for its objects.
#pragma once

#include <gmime/gmime.h>

#include <memory>

namespace korvant {

// GMime's one-time set-up; every user of GMime calls this first.
void InitMimeLibrary();

struct GObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace korvant

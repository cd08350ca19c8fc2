// The end of the IMAP watchers and of the deliveries: their threads report on the main
// thread while they end, so it keeps serving them while it waits.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QThread>

#include <type_traits>
#include <vector>

namespace korvant {

// Waits for each of the threads (the values of `threads`, a map) to end, at most until the
// deadline. A thread that ended is deleted meanwhile (deleteLater), hence the guarded
// pointers. One still busy then (a connection attempt that will not be cut short) must not
// be destroyed while it runs: it loses its parent, and the process ends it.
template <typename ThreadMap>
void WaitForThreadsToEnd(const ThreadMap& threads, const QDeadlineTimer& deadline) {
  using Thread = std::remove_pointer_t<typename ThreadMap::mapped_type>;
  std::vector<QPointer<Thread>> waiting;
  for (const auto& entry : threads) waiting.emplace_back(entry.second);
  for (const QPointer<Thread>& thread : waiting) {
    while (thread && !thread->wait(QDeadlineTimer(20)) && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  }
  QCoreApplication::processEvents();
  for (const auto& entry : threads) {
    if (entry.second->isRunning()) entry.second->setParent(nullptr);
  }
}

}  // namespace korvant

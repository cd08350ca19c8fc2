// Live administration: while a korvant owns a data folder, `korvant config` and `korvant
// account` hand their requests to it through the Unix socket ".korvant.sock" in that folder.
// The socket is its owner's only (mode 0600) and every peer's uid is checked as well. A
// request's change goes through the running settings model like a desktop control's.
#pragma once

#include <QObject>

#include <optional>
#include <string>

#include "app/settings_commands.h"

class QLocalServer;
class QLocalSocket;

namespace korvant {

class KorvantCore;

std::string AdminSocketPath(const std::string& programFolder);

class AdminServer : public QObject {
  Q_OBJECT

 public:
  explicit AdminServer(KorvantCore& core, QObject* parent = nullptr);
  ~AdminServer() override;

  // Listens on the folder's socket (a stale one is replaced: the caller holds the folder's
  // lock); false, after logging why, when it cannot.
  bool Listen();

 private:
  void Accept();
  void Serve(QLocalSocket* peer);
  void Reply(QLocalSocket* peer, int status, const std::string& out, const std::string& err);

  KorvantCore& core_;
  QLocalServer* server_;
};

struct OwnerReply {
  int status = 1;
  std::string out;
  std::string err;
};

// Sends one request to the korvant that owns the folder and waits for its answer; nothing
// (with `whyNot`) when nobody answers.
std::optional<OwnerReply> AskOwner(const std::string& programFolder, const SettingsRequest& request,
                                   std::string& whyNot);

}  // namespace korvant

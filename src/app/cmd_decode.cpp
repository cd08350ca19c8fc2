// korvant decode FILE: prints a message file as plain text, decrypting it when needed.
#include <iostream>

#include "app/commands.h"
#include "base/files.h"
#include "base/text.h"
#include "store/cipher.h"
#include "store/message_file.h"

namespace korvant {

namespace {
int DecodeFile(const std::string& path) {
  const auto bytes = ReadFileBytes(path);
  if (!bytes) {
    std::cerr << "korvant decode: cannot read " << path << "\n";
    return 1;
  }
  std::string text;
  try {
    text = MessageTextOfFile(*bytes);
  } catch (const ECipherException& e) {
    std::cerr << "korvant decode: " << path << " is not a message file: " << e.what() << "\n";
    return 1;
  }
  // A wrong key passes the cipher's checks and yields noise; a message always ends in ".".
  if (!IsPlainMessageText(SplitLines(text))) {
    std::cerr << "korvant decode: " << path << " does not decode to a message (wrong key or damaged file)\n";
    return 1;
  }
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  return std::cout.good() ? 0 : 1;
}
}  // namespace

void RegisterDecodeCommand(CLI::App& app, CommandContext& ctx) {
  auto* cmd = app.add_subcommand("decode", "Print a message file (*.ZOK) as plain text");
  auto file = std::make_shared<std::string>();
  cmd->add_option("FILE", *file, "Message file")->required();
  AddDataDirOption(*cmd, ctx);
  cmd->callback([&ctx, file] {
    ctx.action = [file] { return DecodeFile(*file); };
  });
}

}  // namespace korvant

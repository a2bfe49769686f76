/*
 * Reads and writes the small JSON record that a user login leaves for later runs.
 * ReadClientConfigFile gathers the record and the reason of a failure without printing it;
 * ReadClientConfig turns that reason into a console line and hands on the record. For writing,
 * ClientConfigFile only builds the path and content, so that a login can store them in one set
 * with its certificates, while WriteClientConfig stores them alone.
 */
#include "enrol/config.h"

#include "common/console_text.h"

namespace vkt::enrol {

using common::Level;

ConfigRead ReadClientConfigFile(const common::StatePaths& paths) {
  ConfigRead read;
  const std::string& path = paths.ConfigFilePath;
  // A failed existence check is treated like a missing file: an empty record with no problem set.
  if (auto there = paths.Exists(path); !there.ok() || !*there) return read;
  common::LogLine(Level::Debug, "Reading config file: ", path);
  auto text = paths.Read(path);
  if (!text) {
    read.problem = text.error().message;
    read.unreadable = true;
    return read;
  }
  if (auto status = common::json::Decode(*text, read.config); !status) {
    read.problem = status.error().message;
    return read;
  }
  common::LogLine(Level::Debug, &read.config);
  return read;
}

ClientConfig ReadClientConfig(const common::Context& ctx) {
  ConfigRead read = ReadClientConfigFile(ctx.paths);
  if (read.unreadable) {
    ctx.reporter.Line("Error reading config file:  " + read.problem);
  } else if (!read.problem.empty()) {
    // The decoder's reason may quote the file's own text.
    ctx.reporter.Line("Error reading config fle:  " + common::ConsoleText(read.problem, false));
  }
  return read.config;
}

common::FileOutput ClientConfigFile(const std::string& path, const std::string& authServer,
                                    const std::string& userEmail, const std::string& sshProxyAddr) {
  // Filled by position: all three are strings, so a changed field order in ClientConfig would
  // still compile and swap the values.
  const ClientConfig config{authServer, userEmail, sshProxyAddr};
  return {path, common::json::Encode(config)};
}

void WriteClientConfig(const common::StatePaths& paths, const std::string& authServer,
                       const std::string& userEmail, const std::string& sshProxyAddr) {
  const common::FileOutput file =
      ClientConfigFile(paths.ConfigFilePath, authServer, userEmail, sshProxyAddr);
  if (auto status = common::ReplaceFiles(paths, {file}); !status) {
    common::LogLine(Level::Debug, status.error());
  }
}

}  // namespace vkt::enrol

#include "enrol/config.h"

#include "common/console_text.h"
#include "platform/file.h"

namespace vkt::enrol {

using common::Level;

ClientConfig ReadClientConfig(const common::Context& ctx) {
  const std::string& path = ctx.paths.ConfigFilePath;
  common::Reporter& reporter = ctx.reporter;
  ClientConfig config;
  if (auto there = platform::PathExists(path); !there.ok() || !*there) return config;
  common::LogLine(Level::Debug, "Reading config file: ", path);
  auto text = common::ReadFile(path);
  if (!text) {
    reporter.Line("Error reading config file:  " + text.error().message);
    return config;
  }
  if (auto status = common::json::Decode(*text, config); !status) {
    reporter.Line("Error reading config fle:  " +
                  common::ConsoleText(status.error().message, false));
    return config;
  }
  common::LogLine(Level::Debug, &config);
  return config;
}

common::FileOutput ClientConfigFile(const std::string& path, const std::string& authServer,
                                    const std::string& userEmail, const std::string& sshProxyAddr) {
  const ClientConfig config{authServer, userEmail, sshProxyAddr};
  return {path, common::json::Encode(config)};
}

void WriteClientConfig(const std::string& path, const std::string& authServer,
                       const std::string& userEmail, const std::string& sshProxyAddr) {
  const common::FileOutput file = ClientConfigFile(path, authServer, userEmail, sshProxyAddr);
  if (auto status = common::ReplaceFiles({file}); !status) {
    common::LogLine(Level::Debug, status.error());
  }
}

}  // namespace vkt::enrol

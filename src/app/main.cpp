#include <srt/srt.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/mainapp.h"
#include "core/log.h"
#include "platform/crash.h"
#include "platform/paths.h"
#include "web/webserver.h"

namespace {
// Ends the process with its threads still running: skipping static destructors keeps them
// from using objects torn down under their feet.
[[noreturn]] void endProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
}  // namespace

int main(int argc, char** argv) {
  std::string crashPath;
  if (!crashFolder(crashPath)) {
    LOG("FAIL create:" + crashPath);
    crashPath = ".";  // reports still go somewhere: the working directory
  } else {
    LOG("crashs path: %appdata%\\DedavazaVidor\\crashs");
  }
  std::string crashError;
  if (!installCrashReporting(crashPath, crashError)) {
    std::printf("%s\n", crashError.c_str());
    LOG("ERROR chashreport: " + crashError);
    return 0;
  }

  // A browser or script hanging up mid-answer must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);

  std::string webFolder = argc == 2 ? argv[1] : "WEB";
  LOG(std::string("BUILD DATE: ") + __DATE__);
  uint32_t v = static_cast<uint32_t>(srt_getversion());
  LOG("SRT VERSION:" + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
      std::to_string(v & 0xFF));

  // Lives until the process ends: tick and SRT threads use it to the last moment.
  auto* app = new MainApp();

  int webPort = intSetting(*app, "web_port", 8080);
  if (webPort < 0 || webPort > 65535) {
    LOG("-- ERROR: web_port " + std::to_string(webPort) + " is not a TCP port");
    endProcess(2);
  }
  LOG("-- WEB PORT: " + std::to_string(webPort));
  LOG("SRT PORT: " + app->getValue("srt_port", ""));

  std::thread web(runWebServer, webPort, webFolder);
  web.join();
  endProcess(0);
}

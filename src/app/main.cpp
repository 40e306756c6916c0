#include <srt/srt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/mainapp.h"
#include "core/log.h"
#include "core/utils.h"
#include "platform/crash.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "version.h"
#include "web/webserver.h"

namespace {
// Ends the process with its threads still running: skipping static destructors keeps them
// from using objects torn down under their feet.
[[noreturn]] void endProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// --help and --version: true when one of them was answered.
bool answeredInfo(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf(
        "Usage: dedavazavidor [--autostart] [WEB_FOLDER]\n"
        "Relays one SRT stream over every usable network interface, steered over HTTP.\n"
        "Settings are read from config.ini in the working directory (see the README).\n"
        "  WEB_FOLDER   the dashboard's files (default: WEB)\n"
        "  --autostart  start the SRT listener at once unless config.ini says autostart = 0\n"
        "  --help       this text\n"
        "  --version    the version\n");
    return true;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("dedavazavidor %s (built %s)\n", DV_VERSION, __DATE__);
    return true;
  }
  return false;
}

// What the command line sets for the application; its options are taken out of `args`.
MainAppEnv takeOptions(std::vector<std::string>& args) {
  MainAppEnv env;
  auto flag = std::find(args.begin(), args.end(), "--autostart");
  if (flag != args.end()) {
    env.autostartDefault = 1;
    args.erase(flag);
  }
  return env;
}

// False when crash reporting could not be installed; said on the console and in the log.
bool setUpCrashReports() {
  std::string crashPath;
  if (!crashFolder(crashPath)) {
    LOG_ERROR("FAIL create:" + crashPath);
    crashPath = ".";  // reports still go somewhere: the working directory
  } else {
    LOG("crashs path: " + crashPath);
  }
  std::string crashError;
  if (!installCrashReporting(crashPath, crashError)) {
    std::printf("%s\n", crashError.c_str());
    LOG_ERROR("ERROR chashreport: " + crashError);
    return false;
  }
  return true;
}

void logVersions() {
  LOG(std::string("BUILD DATE: ") + __DATE__);
  uint32_t v = static_cast<uint32_t>(srt_getversion());
  LOG("SRT VERSION:" + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
      std::to_string(v & 0xFF));
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (answeredInfo(args)) return 0;
  MainAppEnv env = takeOptions(args);
  if (!setUpCrashReports()) return 0;

  // A browser or script hanging up mid-answer must not end the agent.
  ignoreBrokenPipes();

  std::string webFolder = args.size() == 1 ? args[0] : "WEB";
  logVersions();

  // Lives until the process ends: tick and SRT threads use it to the last moment.
  auto* app = new MainApp(env);

  int webPort = intSetting(*app, "web_port", 8080);
  LOG("-- WEB PORT: " + std::to_string(webPort));
  LOG("SRT PORT: " + printableText(app->getValue("srt_port", "")));
  std::string bind = app->getValue("web_bind", "0.0.0.0");
  if (app->getValue("api_token", "").empty())
    LOG_WARN("WARN: no api_token is set: anyone who can reach port " + std::to_string(webPort) + " on " +
             printableText(bind) + " can control this agent");

  // A port that cannot be listened on (taken, or not ours to bind) ends the agent with a failure,
  // so a supervisor notices and restarts it.
  bool listened = false;
  std::thread web([&] { listened = runWebServer(webPort, webFolder, bind); });
  web.join();
  endProcess(listened ? 0 : 3);
}

// brimvale-agent: the agent without a window. It runs the same agent runtime as the
// desktop app on the main thread, and talks to the user through the terminal: the
// pairing link and its QR code, every change of the connection status and every
// error, and the calibration prompts. One file per verb; this one dispatches.

#include <csignal>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/agent_cli.h"
#include "core/errors.h"
#include "core/version.h"

namespace {

using namespace brimvale;
using namespace brimvale::agentcli;

void printUsage(std::ostream& out) {
  out << tr("用法：brimvale-agent <命令> [选项]\n"
            "命令：\n"
            "  pair [--relay 地址] [--enrollment-token-file 文件] [--link-file 文件]  "
            "注册并显示配对码，然后继续运行\n"
            "  run        运行代理，直到收到 SIGINT 或 SIGTERM\n"
            "  status     显示本机身份（不含任何密钥）\n"
            "  calibrate  做一次本机锁屏校验\n"
            "  revoke     撤销本机访问：先本地，再中继\n"
            "自定义中继需要一次性注册令牌，只从文件或标准输入读取，从不写在命令行上。")
      << "\n"
      << tr("退出状态：\n"
            "  0  完成\n"
            "  1  失败，原因已显示（例如存储、中继或校验失败）\n"
            "  2  命令或参数有误\n"
            "  3  另一个 Brimvale 代理已在运行，本命令无法经由它完成，没有执行")
      << "\n"
      << tr("有 Brimvale 代理在运行时（brimvale 或 brimvale-agent），status、calibrate 和 revoke "
            "通过它的 D-Bus 接口（app.brimvale.Brimvale）完成，status 显示它的实时状态。")
      << "\n";
}

[[noreturn]] void unrecognised(std::string_view argument) {
  throw UsageError(L10n::format("无法识别的参数：%@", {printable(argument)}));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    printUsage(std::cerr);
    return kExitBadInput;
  }
  const std::string verb = arguments.front();
  arguments.erase(arguments.begin());
  if (verb == "--version") {
    std::cout << "brimvale-agent " BRIMVALE_VERSION "\n";
    return kExitSuccess;
  }
  if (verb == "--help" || verb == "-h" || verb == "help") {
    printUsage(std::cout);
    return kExitSuccess;
  }
  // A closed terminal must not kill the agent halfway through a reply.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (verb == "pair") {
      std::vector<std::string_view> words(arguments.begin(), arguments.end());
      const auto parsed =
          parseOptions(words, {{"--relay", true}, {"--enrollment-token-file", true}, {"--link-file", true}});
      if (!parsed.positional.empty()) unrecognised(parsed.positional.front());
      return pairVerb(
          {parsed.value("--relay"), parsed.value("--enrollment-token-file"), parsed.value("--link-file")});
    }
    const std::map<std::string_view, int (*)()> verbs{
        {"run", runVerb}, {"status", statusVerb}, {"calibrate", calibrateVerb}, {"revoke", revokeVerb}};
    if (const auto found = verbs.find(verb); found != verbs.end()) {
      if (!arguments.empty()) unrecognised(arguments.front());
      return found->second();
    }
  } catch (const UsageError& error) {
    std::cerr << error.what() << "\n";
    return kExitBadInput;
  } catch (const std::exception& error) {
    std::cerr << L10n::format("错误：%@", {localizedDescription(error)}) << std::endl;
    return kExitRefused;
  }
  std::cerr << L10n::format("未知命令：%@", {verb}) << "\n";
  printUsage(std::cerr);
  return kExitBadInput;
}

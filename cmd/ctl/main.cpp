// brimvale-ctl: a command-line controller over the shared core. It dispatches to
// one verb per file (see cli.h); each verb decides its own options and exit status.

#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include "cmd/ctl/cli.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "core/version.h"

namespace {

using namespace brimvale;

void printHelp(std::ostream& out) {
  out << L10n::text(
             "用法：brimvale-ctl <命令> [选项]\n"
             "敏感内容（配对链接、令牌）只从标准输入或文件读取，从不写在命令行上。\n"
             "查看某个命令的说明：brimvale-ctl <命令> --help\n\n"
             "命令：")
      << "\n";
  for (const auto& [name, verb] : ctl::verbs())
    out << "  " << name << "  " << L10n::text(verb.summaryKey) << "\n";
  out << L10n::text("\n退出状态：0 成功；1 被拒绝或其他结果；2 输入或用法错误；3 未在规定时间内得到应答。")
      << "\n";
}

bool wantsHelp(std::string_view argument) {
  return argument == "--help" || argument == "-h";
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // The views point into argv, which lasts as long as the process, so no argument is copied here
  // and the spans handed to a verb stay valid while it runs.
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  ctl::Streams streams{std::cin, std::cout, std::cerr};

  // Help that was not asked for goes to standard error with the bad-input status; the branches for
  // --help and help below print the same text to standard output and succeed.
  if (arguments.empty()) {
    printHelp(std::cerr);
    return ctl::kExitBadInput;
  }
  if (arguments.front() == "--version") {
    std::cout << "brimvale-ctl " BRIMVALE_VERSION "\n";
    return ctl::kExitSuccess;
  }
  if (wantsHelp(arguments.front()) || arguments.front() == "help") {
    printHelp(std::cout);
    return ctl::kExitSuccess;
  }
  const auto found = ctl::verbs().find(arguments.front());
  if (found == ctl::verbs().end()) {
    std::cerr << L10n::format("未知命令：%@", {ctl::printable(arguments.front())}) << "\n";
    std::cerr << L10n::text("查看可用命令：brimvale-ctl --help") << "\n";
    return ctl::kExitBadInput;
  }
  const ctl::Verb& verb = found->second;
  const ctl::Arguments rest = ctl::Arguments(arguments).subspan(1);
  // Help is looked for before the verb parses its options, so "pair --json --help" prints the
  // usage of pair and reads no link.
  for (const auto argument : rest) {
    if (wantsHelp(argument)) {
      std::cout << L10n::text(verb.usageKey) << "\n";
      return ctl::kExitSuccess;
    }
  }
  // These handlers take what escapes a verb; pair, status and lock turn their own failures into a
  // report and a status. Handlers are tried in order, so the usage error stands before the general
  // one: it ends with the bad-input status and a hint naming the verb, not with the refused
  // status.
  try {
    return verb.run(rest, streams);
  } catch (const ctl::UsageError& error) {
    std::cerr << error.what() << "\n";
    std::cerr << L10n::format("查看用法：brimvale-ctl %@ --help", {std::string(verb.name)}) << "\n";
    return ctl::kExitBadInput;
  } catch (const std::exception& error) {
    std::cerr << localizedDescription(error) << "\n";
    return ctl::kExitRefused;
  }
}

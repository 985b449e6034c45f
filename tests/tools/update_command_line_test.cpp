// zelvanor-update's command line and its terminal wording, without running it.
#include "tools/update/command_line.h"

#include <gtest/gtest.h>

#include <map>

#include "build_config.h"
#include "tests/support/fake_process.h"
#include "tools/update/display.h"

namespace zv {
namespace {

using Args = std::vector<std::string>;
using Vars = std::map<std::string, std::string>;

// Runs the real parser on a bare argument list. The cases give no HOME or working folder, so the
// expected paths under /home/me and /work/here rest on what fakeProcess supplies besides vars.
UpdateCommand parse(Args args, const Vars& vars = {}) {
  // The parser is handed a list that begins with the program's name, as argv does, so the tables
  // can leave it out. args is taken by value, which keeps this insert out of the case tables.
  args.insert(args.begin(), "zelvanor-update");
  return UpdateCommand::parse(args, test::fakeProcess(vars));
}

// Command lines that must be accepted. Together the rows fix the precedence: an option beats its
// variable, a variable beats the default, an empty variable counts as unset, and of a repeated
// option the last one wins.
TEST(UpdateCommandLine, Runs) {
  // The root expected whenever a row gives no --root. A given root comes out absolute: "~/" turns
  // into the home folder and a relative name is joined to the working folder, so "games" becomes
  // /work/here/games.
  const std::string home = "/home/me/Applications/Zelvanor";
  const struct {
    Args args;
    Vars vars;
    std::string server, root;
    // The rows fill these fields by position. Two neighbouring bools swapped here would still
    // compile, so the order must stay autoplay, then verify.
    bool autoplay, verify;
    // Bytes per second, with suffixes in powers of 1024 and in either case: 500K is 500 * 1024 =
    // 512000, 2k is 2048, 20M is 20 << 20. Without an option or variable it is 0, the same value
    // an explicit "--limit-rate 0" gives.
    int64_t rate;
    // What follows the first "--", in order and unchanged; a later "--" and an empty argument are
    // kept as arguments.
    Args gameArgs;
  } cases[] = {
      {{}, {}, defaultServer, home, false, false, 0, {}},
      {{}, {{"ZV_SERVER", "http://env"}}, "http://env", home, false, false, 0, {}},
      {{}, {{"ZV_SERVER", ""}}, defaultServer, home, false, false, 0, {}},
      {{"--server", "http://a"}, {{"ZV_SERVER", "http://env"}}, "http://a", home, false, false, 0, {}},
      {{"--server=http://a/?x=1"}, {}, "http://a/?x=1", home, false, false, 0, {}},
      {{"--server", "http://a", "--server=http://b"}, {}, "http://b", home, false, false, 0, {}},
      {{"--server", "HTTPS://a:8443/x"}, {}, "HTTPS://a:8443/x", home, false, false, 0, {}},
      // A value is the next argument, whatever it looks like.
      {{"--root", "--autoplay"}, {}, defaultServer, "/work/here/--autoplay", false, false, 0, {}},
      // An address without a scheme in ZV_SERVER is overridden by a good option.
      {{"--server", "http://a"}, {{"ZV_SERVER", "updates.example.org"}}, "http://a", home, false, false, 0, {}},
      {{"--root", "~/Games/X"}, {}, defaultServer, "/home/me/Games/X", false, false, 0, {}},
      {{"--root=games"}, {}, defaultServer, "/work/here/games", false, false, 0, {}},
      {{"--autoplay", "--verify"}, {}, defaultServer, home, true, true, 0, {}},
      {{"--limit-rate", "500K"}, {}, defaultServer, home, false, false, 512000, {}},
      {{"--limit-rate=20M"}, {}, defaultServer, home, false, false, 20 << 20, {}},
      {{}, {{"ZV_LIMIT_RATE", "1048576"}}, defaultServer, home, false, false, 1 << 20, {}},
      {{}, {{"ZV_LIMIT_RATE", ""}}, defaultServer, home, false, false, 0, {}},
      // The option wins over the variable, even over one that is no rate.
      {{"--limit-rate", "0"}, {{"ZV_LIMIT_RATE", "1M"}}, defaultServer, home, false, false, 0, {}},
      {{"--limit-rate", "2k"}, {{"ZV_LIMIT_RATE", "fast"}}, defaultServer, home, false, false, 2048, {}},
      // After --, everything is the game's, options and -- included.
      {{"--autoplay", "--", "--server", "x", "-psn_0_1", "--", ""},
       {}, defaultServer, home, true, false, 0, {"--server", "x", "-psn_0_1", "--", ""}},
      {{"--"}, {}, defaultServer, home, false, false, 0, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep the limits of each argument visible, so an empty one or one with a space can
    // be told apart in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const UpdateCommand got = parse(c.args, c.vars);
    // ASSERT rather than EXPECT: after a usage error the options mean nothing, so the test ends
    // here and prints the parser's complaint instead of a string of misleading differences.
    ASSERT_EQ(got.action, UpdateCommand::Action::run) << got.problem;
    EXPECT_EQ(got.options.server, c.server);
    EXPECT_EQ(got.options.root, c.root);
    EXPECT_EQ(got.options.autoplay, c.autoplay);
    EXPECT_EQ(got.verify, c.verify);
    EXPECT_EQ(got.limitRate, c.rate);
    EXPECT_EQ(got.options.gameArgs, c.gameArgs);
    // No command line accepted here may set shot; the table of errors below has --shot refused as
    // an unknown option.
    EXPECT_FALSE(got.options.shot);
  }
}

// Arguments are judged from left to right and the first decisive one settles the action. That is
// why help wins when it stands before a misspelt option, while "--bogus --help" in the table below
// is an error.
TEST(UpdateCommandLine, HelpVersionAndUsageErrors) {
  EXPECT_EQ(parse({"--help"}).action, UpdateCommand::Action::help);
  EXPECT_EQ(parse({"-h"}).action, UpdateCommand::Action::help);
  EXPECT_EQ(parse({"--verify", "-h", "--sever"}).action, UpdateCommand::Action::help);
  EXPECT_EQ(parse({"--autoplay", "--help", "--bogus"}).action, UpdateCommand::Action::help);
  EXPECT_EQ(parse({"--version"}).action, UpdateCommand::Action::version);
  // "--" ends the updater's own options, so this --help is left for the game and the action stays
  // run.
  EXPECT_EQ(parse({"--", "--help"}).action, UpdateCommand::Action::run);

  const struct {
    Args args;
    Vars vars;
    // The parser's bare message, without the program name in front or the hint about --help that
    // the running program prints around it. Control bytes appear as "?", so "1\n2" is shown as
    // '1?2' and the message stays on one line.
    const char* problem;
  } errors[] = {
      {{"--sever", "http://a"}, {}, "unknown option '--sever'"},
      {{"--bogus", "--help"}, {}, "unknown option '--bogus'"},
      {{"-h=x"}, {}, "unknown option '-h=x'"},
      {{"-v"}, {}, "unknown option '-v'"},
      {{"--shot", "a.png"}, {}, "unknown option '--shot'"},
      {{"-psn_0_1"}, {}, "unknown option '-psn_0_1'"},
      {{"--sever=x"}, {}, "unknown option '--sever'"},
      {{"--\x1b]0;x\x07"}, {}, "unknown option '--?]0;x?'"},
      {{"fullscreen"}, {}, "unexpected argument 'fullscreen' (arguments for the game go after --)"},
      {{"--autoplay", "-"}, {}, "unexpected argument '-' (arguments for the game go after --)"},
      {{"--server"}, {}, "option --server needs a value"},
      {{"--root"}, {}, "option --root needs a value"},
      {{"--limit-rate"}, {}, "option --limit-rate needs a value"},
      {{"--server="}, {}, "option --server needs an address"},
      // The engine takes http and https only; without a scheme the run would
      // only say it found no server.
      {{"--server", "updates.example.org"}, {},
       "--server 'updates.example.org' has no http:// or https:// scheme, as in https://updates.example.org"},
      {{"--server=127.0.0.1:8080"}, {},
       "--server '127.0.0.1:8080' has no http:// or https:// scheme, as in https://updates.example.org"},
      {{"--server", "ftp://a"}, {}, "--server 'ftp://a' has no http:// or https:// scheme, as in https://updates.example.org"},
      {{"--server", "https://"}, {}, "--server 'https://' has no http:// or https:// scheme, as in https://updates.example.org"},
      {{"--server", "--autoplay"}, {}, "--server '--autoplay' has no http:// or https:// scheme, as in https://updates.example.org"},
      {{}, {{"ZV_SERVER", "updates.example.org"}},
       "ZV_SERVER 'updates.example.org' has no http:// or https:// scheme, as in https://updates.example.org"},
      {{"--root", ""}, {}, "option --root needs a folder"},
      {{"--autoplay=yes"}, {}, "option --autoplay takes no value"},
      {{"--help=x"}, {}, "option --help takes no value"},
      {{"--limit-rate", "fast"}, {}, "--limit-rate 'fast' is not a rate; give bytes per second, as in 1048576, 500K or 20M"},
      {{"--limit-rate=1.5M"}, {}, "--limit-rate '1.5M' is not a rate; give bytes per second, as in 1048576, 500K or 20M"},
      {{}, {{"ZV_LIMIT_RATE", "-1"}}, "ZV_LIMIT_RATE '-1' is not a rate; give bytes per second, as in 1048576, 500K or 20M"},
      {{}, {{"ZV_LIMIT_RATE", "1\n2"}}, "ZV_LIMIT_RATE '1?2' is not a rate; give bytes per second, as in 1048576, 500K or 20M"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.problem);
    const UpdateCommand got = parse(e.args, e.vars);
    // EXPECT lets the loop go on, so one run reports every row that differs, with its message as
    // well as its action.
    EXPECT_EQ(got.action, UpdateCommand::Action::usage);
    EXPECT_EQ(got.problem, e.problem);
  }
}

// What help2man reads: a "Usage:" line, every option, and the version line.
TEST(UpdateCommandLine, HelpNamesEveryOption) {
  const std::string help = updateHelp();
  // rfind with position 0 can match only at the very start, so this is a "begins with" test;
  // nothing may come before the usage line.
  EXPECT_EQ(help.rfind("Usage: zelvanor-update [OPTION]... [-- GAME_ARGUMENT...]\n", 0), 0u);
  // The newline and indent tie each entry to the start of its own line, so a mention in running
  // text does not count, and the space after it keeps a longer name from matching. 64 and 143 are
  // exit statuses, for a usage error and for SIGTERM.
  for (const char* option : {"\n  --server URL ", "\n  --root DIR ", "\n  --autoplay ", "\n  --verify ",
                             "\n  --limit-rate RATE ", "\n  -h, --help ", "\n  --version ", "\n  64 ", "\n  143 "})
    EXPECT_NE(help.find(option), std::string::npos) << option;
  size_t start = 0;
  // nl - start is a length in bytes without the newline. It equals columns only for ASCII text; a
  // letter that takes two bytes in UTF-8 would count twice against the 80.
  for (size_t nl; (nl = help.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_LE(nl - start, 80u) << help.substr(start, nl - start);
  EXPECT_EQ(updateVersion(), std::string("zelvanor-update ") + ZV_VERSION + "\n");
}

// Phrases that name a button are replaced inside the sentence, at its start or in its middle, and
// the text around them survives, such as the server's answer after the dash. Text that names no
// button, or is empty, comes back as it was.
TEST(TerminalWords, NoButtonsToPress) {
  const struct {
    const char* model;
    const char* terminal;
  } cases[] = {
      {"Проверьте интернет и нажмите «Повторить».", "Проверьте интернет и запустите команду снова."},
      {"Освободите ещё 1,50 ГБ и нажмите «Повторить».", "Освободите ещё 1,50 ГБ и запустите команду снова."},
      {"Нажмите «Повторить» — загрузка продолжится с того же места. сервер ответил 404",
       "Запустите команду снова — загрузка продолжится с того же места. сервер ответил 404"},
      {"Система не открыла приложение. Попробуйте «Проверить файлы».",
       "Система не открыла приложение. Попробуйте zelvanor-update --verify."},
      {"Проверим обновления в следующий раз.", "Проверим обновления в следующий раз."},
      // The offline headline: the terminal starts nothing.
      {"Нет связи с сервером — запустится установленная версия",
       "Нет связи с сервером — можно играть в установленную версию"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Display::terminalWords(c.model), c.terminal);
}

// The live line in a terminal of each width: the least useful fields go
// first, and the percentage and the time left stay as long as anything does.
TEST(LiveLine, FitsTheTerminalWidth) {
  const std::string down = "Скачиваем обновление";  // 20 columns
  // The fields are 17, 8 and 19 columns wide with 5 between them, 54 in all. The full line is then
  // 20 + 2 + 26 for the bar + 5 for " 44 %" + 2 + 54 = 109, the narrowest room that keeps
  // everything.
  const std::string detail = "5,0 МБ из 11,2 МБ  ·  2,4 МБ/с  ·  осталось 3 мин 05 с";
  // Builds the expected bar, two columns wider than its cells. full must lie between 0 and cells,
  // or the conversion to size_t would turn a negative count into a huge one.
  auto bar = [](int cells, int full) { return "[" + std::string(size_t(full), '#') + std::string(size_t(cells - full), '-') + "]"; };
  const struct {
    int room;  // the terminal's columns less the last one
    std::string line;
  } widths[] = {
      {199, down + "  " + bar(24, 11) + " 44 %  " + detail},
      {109, down + "  " + bar(24, 11) + " 44 %  " + detail},
      // Too narrow for the speed: it goes first.
      {108, down + "  " + bar(24, 11) + " 44 %  5,0 МБ из 11,2 МБ  ·  осталось 3 мин 05 с"},
      {96, down + "  " + bar(24, 11) + " 44 %  5,0 МБ из 11,2 МБ  ·  осталось 3 мин 05 с"},
      // An 80-column terminal: then the amounts.
      {79, down + "  " + bar(24, 11) + " 44 %  осталось 3 мин 05 с"},
      {74, down + "  " + bar(24, 11) + " 44 %  осталось 3 мин 05 с"},
      // The bar gives up cells before the headline goes.
      {70, down + "  " + bar(20, 9) + " 44 %  осталось 3 мин 05 с"},
      {60, down + "  " + bar(10, 4) + " 44 %  осталось 3 мин 05 с"},
      {59, bar(24, 11) + " 44 %  осталось 3 мин 05 с"},
      // 50 columns: bar, percentage, time left.
      {49, bar(21, 9) + " 44 %  осталось 3 мин 05 с"},
      {38, bar(10, 4) + " 44 %  осталось 3 мин 05 с"},
      {37, "44 %  осталось 3 мин 05 с"},
      {25, "44 %  осталось 3 мин 05 с"},
      {12, "44 %  остало"},
  };
  for (const auto& w : widths) {
    SCOPED_TRACE(w.room);
    // The fraction 0.446 tells two roundings apart: the percentage is cut down to 44, while the
    // cells go to the nearest whole, 24 * 0.446 = 10.7 giving 11 and 10 * 0.446 = 4.46 giving 4.
    const std::string got = Display::liveLine(down, 0.446, detail, 0, w.room);
    // The room counts characters, not bytes: at 12 the line keeps "44 %", two spaces and six whole
    // Cyrillic letters. The bar never has fewer than 10 cells, so at 37, where 9 would fit, it
    // goes altogether.
    EXPECT_EQ(got, w.line);
  }

  // Without a time left (hashing, a slow start) the amounts go before the
  // headline; an unknown fraction keeps its moving marker.
  EXPECT_EQ(Display::liveLine("Проверяем файлы игры", 0.3, "3,0 МБ из 10,0 МБ", 0, 79),
            "Проверяем файлы игры  " + bar(24, 7) + " 30 %  3,0 МБ из 10,0 МБ");
  // The amounts would need 19 more columns, so they go and the bar takes what is left: 20 + 2 + 13
  // + 5 = 40, which leaves 11 cells.
  EXPECT_EQ(Display::liveLine("Проверяем файлы игры", 0.3, "3,0 МБ из 10,0 МБ", 0, 40),
            "Проверяем файлы игры  " + bar(11, 3) + " 30 %");
  // A negative fraction means unknown: no percentage is shown, and the marker takes 3 of the 24
  // cells, leaving 21 dashes.
  EXPECT_EQ(Display::liveLine("Проверяем обновления…", -1, "ждём другой запуск…", 0, 79),
            "Проверяем обновления…  [<=>---------------------]  ждём другой запуск…");
  // Even with a bar of 10 cells the headline would need 21 + 2 + 12 = 35 columns, so it is dropped
  // and the bar has its full 24 cells again.
  EXPECT_EQ(Display::liveLine("Проверяем обновления…", -1, "", 0, 30), "[<=>" + std::string(21, '-') + "]");
  // At exactly 1 no cell stays empty, and an empty detail leaves no spaces after the percentage.
  EXPECT_EQ(Display::liveLine("Устанавливаем…", 1, "", 0, 79), "Устанавливаем…  " + bar(24, 24) + " 100 %");
}

}  // namespace
}  // namespace zv

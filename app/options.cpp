/*
 * Turns the command line and the environment into one Options value. setProcessArguments stores
 * the arguments, and the first call of options() parses them and keeps the result, so arguments
 * stored after that no longer reach it. Parsing with a given Environment asks the process nothing
 * directly: variables, home folders and the working directory come through its callbacks, and an
 * empty callback has a fallback.
 */
#include "app/options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "build_config.h"

namespace zv {

const char* const defaultServer = ZV_DEFAULT_SERVER;
const char* const websiteHost = ZV_WEBSITE_HOST;
const char* const websiteUrl = ZV_WEBSITE_URL;

namespace {

std::optional<std::string> homeOfProcess(const std::string& user) {
  // For the current user a non-empty HOME wins over the password database; a named user is looked
  // up there directly.
  if (user.empty()) {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size. The strings of `pw`
  // point into this buffer, so pw_dir is copied before it goes away.
  std::string buf(size > 0 ? size_t(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  int rc = user.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)
                        : getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

std::string cwdOfProcess() {
  std::string buf(4096, '\0');
  // ERANGE means the path did not fit, so the buffer doubles (4096, 8192, ...); any other error
  // ends the loop with "/".
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  // Going through c_str() ends the string at the first NUL and drops the buffer's unused tail.
  return std::string(buf.c_str());
}

std::string home(const Environment& env, const std::string& user = "") {
  auto h = env.home ? env.home(user) : std::nullopt;
  return h ? *h : std::string("/");
}

std::string joinFolder(const std::string& dir, const std::string& rel) {
  if (dir.empty() || dir.back() == '/') return dir + rel;
  return dir + "/" + rel;
}

std::string defaultRoot(const Environment& env) { return joinFolder(home(env), "Applications/Zelvanor"); }

// "~", "~/x" and "~user/x"; an unknown user leaves the text as it is, as shells do.
std::string expandTilde(const std::string& path, const Environment& env) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  // For "~bob/x" the slash is at 4, so three characters give "bob" and the rest is "x"; for "~/x"
  // the length is 0, which means the current user.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
  std::optional<std::string> h = env.home ? env.home(user) : std::nullopt;
  if (!h) return path;
  return rest.empty() ? *h : joinFolder(*h, rest);
}

std::string absolute(const std::string& path, const Environment& env) {
  if (!path.empty() && path[0] == '/') return path;
  return joinFolder(env.cwd ? env.cwd() : std::string("/"), path);
}

std::vector<std::string>& processArguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

Environment Environment::process() {
  Environment env;
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.home = homeOfProcess;
  env.cwd = cwdOfProcess;
  return env;
}

std::string Options::processDefaultRoot() { return defaultRoot(Environment::process()); }

std::string Options::gameFolder(const std::string& value, const Environment& env) {
  return absolute(expandTilde(value, env), env);
}

Options::Options(std::string server, std::string root, bool autoplay, std::optional<std::string> shot,
                 std::vector<std::string> gameArgs)
    : server(std::move(server)), root(std::move(root)), autoplay(autoplay), shot(std::move(shot)),
      gameArgs(std::move(gameArgs)) {}

Options Options::parse(const std::vector<std::string>& args, const Environment& env) {
  // Passing the root explicitly keeps the constructor's default argument, which asks the real
  // process, from being evaluated.
  Options o(defaultServer, defaultRoot(env));
  if (env.getenv) {
    // Applied before the arguments, so a --server among them overrides it.
    if (auto v = env.getenv("ZV_SERVER"); v && !v->empty()) o.server = *v;
  }
  size_t i = args.empty() ? 0 : 1;
  while (i < args.size()) {
    const std::string& a = args[i++];
    // An option that needs a value but comes last matches no branch of its own and ends up in
    // gameArgs.
    bool more = i < args.size();
    if (a == "--server" && more) {
      o.server = args[i++];
    } else if (a == "--root" && more) {
      o.root = gameFolder(args[i++], env);
    } else if (a == "--autoplay") {
      o.autoplay = true;
    } else if (a == "--shot" && more) {
      o.shot = args[i++];
    } else if (a.rfind("-psn_", 0) == 0) {
      // The process serial number a desktop may add when it opens an application.
    } else {
      o.gameArgs.push_back(a);
    }
  }
  return o;
}

void setProcessArguments(int argc, char** argv) {
  auto& args = processArguments();
  args.assign(argv, argv + argc);
}

Options Options::parse() { return parse(processArguments(), Environment::process()); }

const Options& options() {
  static const Options shared = Options::parse();
  return shared;
}

}  // namespace zv

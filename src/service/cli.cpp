#include "service/cli.h"

#include <algorithm>

namespace obrisk::service {

const char* const kUsage =
    "Usage: obrisk-service COMMAND [ARGUMENTS]\n"
    "\n"
    "Runs the Obrisk agent without a window and manages its pairing and shared\n"
    "folders, for computers without a desktop session.\n"
    "\n"
    "Commands:\n"
    "  run                      Run the agent in the foreground (the systemd unit starts this).\n"
    "  pair CODE [--name NAME]  Pair this computer with Zenthra using the 8-character code\n"
    "                           shown in Zenthra. NAME defaults to this computer's name.\n"
    "  share PATH...            Share folders with Zenthra.\n"
    "  unshare PATH...          Stop sharing folders.\n"
    "  status                   Show the agent's state, last activity, counters and folders.\n"
    "  unpair                   Disconnect this computer from Zenthra.\n"
    "\n"
    "Options:\n"
    "  -h, --help               Show this help.\n"
    "      --version            Show the version.\n"
    "\n"
    "See obrisk-service(1) for the files it uses, the systemd unit and the exit codes.\n";

namespace {

bool isHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

UsageError noArguments(const std::string& command) { return {"\"" + command + "\" takes no arguments."}; }

Command parsePair(const std::vector<std::string>& rest) {
    Pair pair;
    bool haveCode = false;
    for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& arg = rest[i];
        if (arg == "--name") {
            if (i + 1 >= rest.size()) return UsageError{"\"--name\" needs a device name after it."};
            pair.name = rest[++i];
        } else if (arg.starts_with("--name=")) {
            pair.name = arg.substr(7);
        } else if (arg.starts_with("-") && arg.size() > 1) {
            return UsageError{"Unknown option \"" + arg + "\" for \"pair\"."};
        } else if (haveCode) {
            return UsageError{"\"pair\" takes one pairing code."};
        } else {
            pair.code = arg;
            haveCode = true;
        }
    }
    if (!haveCode) return UsageError{"\"pair\" needs the pairing code shown in Zenthra."};
    if (pair.name && pair.name->find_first_not_of(" \t") == std::string::npos)
        return UsageError{"The device name must not be blank."};
    return pair;
}

}  // namespace

Command parseCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) return UsageError{"No command given."};
    if (args.front() == "help" || std::any_of(args.begin(), args.end(), isHelp)) return Help{};
    if (args.front() == "--version") return args.size() == 1 ? Command(Version{}) : noArguments("--version");
    const std::string& command = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "run") return rest.empty() ? Command(Run{}) : noArguments(command);
    if (command == "status") return rest.empty() ? Command(Status{}) : noArguments(command);
    if (command == "unpair") return rest.empty() ? Command(Unpair{}) : noArguments(command);
    if (command == "pair") return parsePair(rest);
    if (command == "share" || command == "unshare") {
        if (rest.empty()) return UsageError{"\"" + command + "\" needs at least one folder."};
        for (const auto& arg : rest)
            if (arg.starts_with("-") && arg.size() > 1)
                return UsageError{"Unknown option \"" + arg + "\" for \"" + command +
                                  "\" (write a folder starting with \"-\" as ./" + arg + ")."};
        if (command == "share") return Share{rest};
        return Unshare{rest};
    }
    return UsageError{"Unknown command \"" + command + "\"."};
}

}  // namespace obrisk::service

/*
 * Turns the arguments after the program name into one Command: a variant holding the requested
 * action with its operands, or a UsageError carrying one translated sentence. Help wins over
 * everything, so a -h or --help anywhere yields Help; otherwise the first argument picks the
 * command, and each command checks its own operands. The usage text and the error sources are
 * marked with QT_TRANSLATE_NOOP, which records them for translation in the Service context and
 * leaves the source text unchanged.
 */
#include "service/cli.h"

#include "core/base/user_text.h"

#include <algorithm>

namespace obrisk::service {

const char* const kUsage =
    QT_TRANSLATE_NOOP("Service",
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
                      "See obrisk-service(1) for the files it uses, the systemd unit and the exit codes.\n");

namespace {

// One sentence in the user's language, its %1, %2... filled in.
template <typename... Values>
UsageError usageError(const char* source, const Values&... values) {
    return {translatedText("Service", source, values...)};
}

bool isHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

UsageError noArguments(const std::string& command) {
    return usageError(QT_TRANSLATE_NOOP("Service", "\"%1\" takes no arguments."), command);
}

// Options and the code may come in any order: "ABCD1234 --name=box" and "--name box ABCD1234" both
// give code ABCD1234 and name box. A later --name replaces an earlier one.
Command parsePair(const std::vector<std::string>& rest) {
    Pair pair;
    bool haveCode = false;
    for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& arg = rest[i];
        if (arg == "--name") {
            // --name as the last argument has no value to take.
            if (i + 1 >= rest.size())
                return usageError(QT_TRANSLATE_NOOP("Service", "\"--name\" needs a device name after it."));
            // ++i consumes the value so it is not read again as the code, even when it starts with
            // "-".
            pair.name = rest[++i];
        } else if (arg.starts_with("--name=")) {
            // 7 is the length of "--name=", so "--name=" alone gives an empty name, which the
            // blank check below refuses.
            pair.name = arg.substr(7);
        } else if (arg.starts_with("-") && arg.size() > 1) {
            // Any other argument starting with a dash is refused; a lone "-" falls through and
            // counts as the code.
            return usageError(QT_TRANSLATE_NOOP("Service", "Unknown option \"%1\" for \"pair\"."), arg);
        } else if (haveCode) {
            return usageError(QT_TRANSLATE_NOOP("Service", "\"pair\" takes one pairing code."));
        } else {
            pair.code = arg;
            haveCode = true;
        }
    }
    if (!haveCode) return usageError(QT_TRANSLATE_NOOP("Service", "\"pair\" needs the pairing code shown in Zenthra."));
    // A name made only of spaces and tabs is refused; the code's form is not checked here.
    if (pair.name && pair.name->find_first_not_of(" \t") == std::string::npos)
        return usageError(QT_TRANSLATE_NOOP("Service", "The device name must not be blank."));
    return pair;
}

}  // namespace

Command parseCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) return usageError(QT_TRANSLATE_NOOP("Service", "No command given."));
    // Checked before anything else, so "pair --help" or "share x -h" show the help instead of
    // being parsed.
    if (args.front() == "help" || std::any_of(args.begin(), args.end(), isHelp)) return Help{};
    // --version counts only when it comes first and alone: "--version x" is a usage error, and
    // "run --version" reaches run and is refused there.
    if (args.front() == "--version") return args.size() == 1 ? Command(Version{}) : noArguments("--version");
    const std::string& command = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "run") return rest.empty() ? Command(Run{}) : noArguments(command);
    if (command == "status") return rest.empty() ? Command(Status{}) : noArguments(command);
    if (command == "unpair") return rest.empty() ? Command(Unpair{}) : noArguments(command);
    if (command == "pair") return parsePair(rest);
    if (command == "agent-worker") return rest.empty() ? Command(AgentWorker{}) : noArguments(command);
    if (command == "confinement-check") {
        // A tool for the tests, in English only.
        if (rest.empty() || rest.size() % 2 != 0)
            return UsageError{"\"confinement-check\" takes pairs of an access and a path or port."};
        // An odd count is refused above; what each access and target mean is left to the command
        // that runs them.
        return ConfinementCheck{rest};
    }
    if (command == "share" || command == "unshare") {
        if (rest.empty()) return usageError(QT_TRANSLATE_NOOP("Service", "\"%1\" needs at least one folder."), command);
        // A lone "-" counts as a folder; any longer argument starting with a dash is refused with
        // the hint to write it as ./NAME.
        for (const auto& arg : rest)
            if (arg.starts_with("-") && arg.size() > 1)
                return usageError(
                    QT_TRANSLATE_NOOP("Service",
                                      "Unknown option \"%1\" for \"%2\" (write a folder starting with \"-\" as "
                                      "./%1)."),
                    arg, command);
        if (command == "share") return Share{rest};
        return Unshare{rest};
    }
    // Anything else, including an unknown leading option such as "--foo", is reported as an
    // unknown command.
    return usageError(QT_TRANSLATE_NOOP("Service", "Unknown command \"%1\"."), command);
}

}  // namespace obrisk::service

/*
 * Turns the command line into one Command and runs it, giving its exit code to the shell. Before
 * parsing, it sets up process-wide state in a fixed order: memory handling, the Qt application
 * object, journal priorities, translations and the system proxy. Help and version print to
 * standard output and give 0, a usage error prints to standard error and gives 2, and every other
 * command is handed to its function with the two streams.
 */
#include "service/cli.h"
#include "service/commands.h"

#include "app/translations.h"
#include "core/base/log.h"
#include "core/base/user_text.h"
#include "core/base/version.h"
#include "platform/core_dumps.h"
#include "platform/memory.h"

#include <QCoreApplication>
#include <QNetworkProxyFactory>

#include <iostream>
#include <string>
#include <vector>

// The commands report their own failures; anything else that escapes ends
// the program through std::terminate, with its message, as it always has.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    obrisk::keepMemoryOutOfCoreDumps();
    obrisk::keepHeapLean();
    QCoreApplication app(argc, argv);
    obrisk::installJournalPriorities();
    // Installed after QCoreApplication exists and before the translatedText calls below.
    obrisk::installTranslations();
    // The session's proxy: the web engine follows it too.
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    using namespace obrisk::service;
    const Streams io{std::cout, std::cerr};
    // Starts at argv + 1, so the program's own name never reaches the parser.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const Command command = parseCommandLine(args);
    return std::visit(
        [&](const auto& c) -> int {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Help>) {
                io.out << obrisk::translatedText("Service", kUsage);
                return 0;
            } else if constexpr (std::is_same_v<T, Version>) {
                io.out << "obrisk-service " << obrisk::kAgentVersion << " (Qt " << qVersion() << ")\n";
                return 0;
            } else if constexpr (std::is_same_v<T, UsageError>) {
                io.err << obrisk::forStderr(
                              obrisk::Priority::Error,
                              obrisk::translatedText(
                                  "Service",
                                  QT_TRANSLATE_NOOP("Service",
                                                    "obrisk-service: %1 Run \"obrisk-service --help\" for usage."),
                                  c.message))
                       << "\n";
                // A usage error gives 2, which sets it apart from the 0 and 1 that the commands
                // give.
                return 2;
            } else if constexpr (std::is_same_v<T, Run>) {
                return runAgent(io);
            } else if constexpr (std::is_same_v<T, Pair>) {
                return pair(io, c);
            } else if constexpr (std::is_same_v<T, Share>) {
                return share(io, c);
            } else if constexpr (std::is_same_v<T, Unshare>) {
                return unshare(io, c);
            } else if constexpr (std::is_same_v<T, Status>) {
                return status(io);
            } else if constexpr (std::is_same_v<T, AgentWorker>) {
                return runWorker(io);
            } else if constexpr (std::is_same_v<T, ConfinementCheck>) {
                return checkConfinement(io, c);
            } else {
                // Every alternative not named above lands here, so a new alternative added to
                // Command needs its own branch before this one, or it would run unpair.
                return unpair(io);
            }
        },
        command);
}

// obrisk-devserver: serves the agent API on this computer until Ctrl+C.

#include "devserver/dev_server.h"

#include <pthread.h>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {
constexpr std::string_view usage =
    "Usage: obrisk-devserver [options]\n"
    "A local stand-in for the Zenthra server's agent API, for tests and the demo.\n"
    "\n"
    "  --port N        listen on port N (default: any free port)\n"
    "  --host ADDRESS  listen on ADDRESS (default: 127.0.0.1)\n"
    "  --cert FILE     serve HTTPS with this PEM certificate (needs --key)\n"
    "  --key FILE      the certificate's PEM private key (needs --cert)\n"
    "  --code CODE     accept this pairing code (8 letters or digits, e.g. ABCD-EFGH)\n"
    "  --help          show this text\n"
    "\n"
    "Control endpoints for scripts live under /dev/ (this computer only).\n";

// The server's options, plus the pairing code, which stays empty when --code is not given.
struct Arguments {
    obrisk::devserver::Options options;
    std::string code;
};

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "obrisk-devserver: " << message << "\nTry 'obrisk-devserver --help'.\n";
    std::exit(2);
}

Arguments parse(int argc, char** argv) {
    Arguments args;
    args.options.recordRequests = false;  // only tests read the record; a long demo would pile up upload bodies
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            std::exit(0);
        }
        // Every option other than --help takes the next argument as its value; when an option is
        // repeated, the last value wins.
        if (arg != "--port" && arg != "--host" && arg != "--cert" && arg != "--key" && arg != "--code")
            fail("unknown option " + std::string(arg));
        if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
        std::string value = argv[++i];
        if (arg == "--port") {
            std::size_t end = 0;
            int port = -1;
            try {
                // stoi throws when there are no digits or the number is out of int range, and the
                // empty catch leaves port at -1 so the check below reports it; "80x" fails the end
                // check.
                port = std::stoi(value, &end);
            } catch (const std::exception&) {}
            if (end != value.size() || port < 1 || port > 65535)
                fail("--port needs a number from 1 to 65535, not " + value);
            args.options.port = port;
        } else if (arg == "--host") {
            args.options.host = value;
        } else if (arg == "--cert") {
            args.options.certFile = value;
        } else if (arg == "--key") {
            args.options.keyFile = value;
        } else {
            // The normalized code is only checked for emptiness; the text exactly as typed is what
            // gets stored and later issued.
            if (obrisk::devserver::normalizePairingCode(value).empty())
                fail("--code needs 8 letters or digits (ABCD-EFGH), not " + value);
            args.code = value;
        }
    }
    // Giving exactly one of the two files is an error; giving neither means plain HTTP.
    if (args.options.certFile.empty() != args.options.keyFile.empty()) fail("--cert and --key go together");
    return args;
}
}  // namespace

int main(int argc, char** argv) {
    Arguments args = parse(argc, argv);

    // Ctrl+C and SIGTERM are taken by sigwait below, not by whichever thread
    // happens to run; the server's threads inherit this mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // This must run before start() creates the server's threads, or they would not inherit the
    // mask.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    obrisk::devserver::DevServer server(args.options);
    try {
        server.start();
    } catch (const std::exception& error) {
        std::cerr << "obrisk-devserver: " << error.what() << "\n";
        return 1;
    }
    // Without --code, the server chooses the code itself.
    std::string code = args.code.empty() ? server.issuePairingCode() : server.issuePairingCode(args.code);
    std::cout << "Obrisk development server at " << server.url() << "\n"
              << "Pairing code: " << code << "\n"
              << "Press Ctrl+C to stop." << std::endl;

    int signal = 0;
    // Blocks until SIGINT or SIGTERM is pending; which of the two arrived is not used.
    sigwait(&stopSignals, &signal);
    std::cout << "Stopping." << std::endl;
    server.stop();
    return 0;
}

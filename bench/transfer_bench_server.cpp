// The development server as bench/transfers.sh runs it: a process of its own
// on the given port that checks every chunk's digest but keeps no uploaded
// bytes, makes no digest of a whole upload (the chunks' digests tell what
// arrived) and records no requests, optionally serving one file as a download.
//
//   transfer_bench_server PORT [FILE CHUNK_SIZE]
//
// Prints "url=..." and, with a file, "download=ID" (one per line), then
// serves until SIGINT or SIGTERM. Pairing codes, uploads and commands are
// made through the control endpoints (/dev/...).

#include <devserver/dev_server.h>

#include <pthread.h>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::cerr << "usage: transfer_bench_server PORT [FILE CHUNK_SIZE]\n";
        return 2;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    obrisk::devserver::Options options;
    options.port = std::stoi(argv[1]);
    options.keepUploadBytes = false;
    options.hashWholeUploads = false;
    options.keepIndexEntries = false;
    options.recordRequests = false;
    obrisk::devserver::DevServer server(options);
    server.start();
    std::cout << "url=" << server.url() << "\n";
    if (argc == 4) {
        std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
        std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
        in.seekg(0);
        if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
            std::cerr << "transfer_bench_server: cannot read " << argv[2] << "\n";
            return 1;
        }
        std::cout << "download=" << server.addDownload(std::move(bytes), std::stoull(argv[3])) << "\n";
    }
    std::cout << std::flush;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}

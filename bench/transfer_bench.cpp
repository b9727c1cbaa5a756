// One upload or download through the agent's TransferWorker against a
// running development server; prints the time taken and the agent's peak
// resident memory above its idle figure. bench/transfers.sh runs it beside
// its curl + openssl baseline.
//
//   transfer_bench upload   URL TOKEN TRANSFER_ID FILE CHUNK_SIZE
//   transfer_bench download URL TOKEN TRANSFER_ID TOTAL_BYTES FOLDER NAME

#include "core/files/sandbox.h"
#include "core/net/api.h"
#include "core/transfer/network_policy.h"
#include "core/transfer/transfers.h"
#include "platform/low_delay.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace obrisk;

class NoIndexer final : public PathIndexer {
public:
    QCoro::Task<int64_t> indexPath(std::string, bool, std::function<void(int64_t)>) override { co_return 1; }
};

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
int64_t memoryFigure(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
}

// Starts a new peak: VmHWM drops to the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

int usage() {
    std::cerr << "usage: transfer_bench upload URL TOKEN TRANSFER_ID FILE CHUNK_SIZE\n"
                 "       transfer_bench download URL TOKEN TRANSFER_ID TOTAL_BYTES FOLDER NAME\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    obrisk::installLowDelayConnections();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool upload = args.size() == 6 && args[0] == "upload";
    const bool download = args.size() == 7 && args[0] == "download";
    if (!upload && !download) return usage();

    auto api = std::make_shared<AgentApi>(args[1], args[2]);
    const std::string folder = upload ? parentOf(args[4]) : args[5];
    auto worker = std::make_shared<TransferWorker>(api, std::make_shared<Sandbox>(std::vector{folder}),
                                                   std::make_shared<NoIndexer>(), std::make_shared<AlwaysAllowed>());
    json::object payload;
    payload["transferId"] = args[3];
    if (upload) {
        struct stat status {};
        if (::stat(args[4].c_str(), &status) != 0) return usage();
        payload["totalBytes"] = int64_t(status.st_size);
        payload["chunkSize"] = std::stoll(args[5]);
        payload["path"] = args[4];
    } else {
        payload["totalBytes"] = std::stoll(args[4]);
        payload["folder"] = folder;
        payload["name"] = args[6];
    }

    // Idle is the agent connected: one request has set up the HTTP client.
    QCoro::waitFor(api->heartbeat(0, {}, 0));
    const int64_t idle = memoryFigure("VmRSS");
    resetPeak();
    QElapsedTimer clock;
    clock.start();
    try {
        const json::object result =
            QCoro::waitFor(upload ? worker->send(std::move(payload)) : worker->receive(std::move(payload)));
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        std::cout << "seconds=" << seconds << " idle_rss=" << idle
                  << " peak_above_idle=" << memoryFigure("VmHWM") - idle;
        if (download) std::cout << " path=" << result.at("path").as_string();
        std::cout << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "transfer_bench: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}

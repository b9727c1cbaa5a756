// Writes the answer readers' seed corpus into a folder: well-formed answers
// of each kind and a few near misses, each behind its selector byte.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: replies_seeds FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    // Selector: 0 pair, 1 heartbeat, 2 poll, 3 + 4 * k chunk upload with the k-th status.
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"pair", "\x00"s + R"({"token":"t0k","deviceId":"d-1","workspaceName":"Home"})"},
        {"pair-missing", "\x00"s + R"({"token":"t0k"})"},
        {"heartbeat", "\x01"s + R"({"pendingCommands":3})"},
        {"heartbeat-double", "\x01"s + R"({"pendingCommands":1e300})"},
        {"heartbeat-null", "\x01"s + R"({"pendingCommands":null})"},
        {"poll", "\x02"s + R"({"commands":[{"id":"c1","type":"list","payload":{"path":"/srv"}}]})"},
        {"poll-bad", "\x02"s + R"({"commands":[1,{"id":2}]})"},
        {"poll-deep", "\x02"s + std::string(600, '[')},
        {"put-ok", "\x03"s + R"({"nextOffset":4194304})"},
        {"put-resume", "\x07"s + R"({"resumeFrom":0})"},
        {"put-slow", "\x0b"s + "{}\0"s + "30"},
        {"put-slow-date", "\x0b"s + "{}\0"s + "Wed, 21 Oct 2015 07:28:00 GMT"},
        {"put-refused", "\x0f"s + R"({"error":"Too big"})"},
        {"put-error-number", "\x13"s + R"({"error":5})"},
    };
    for (const auto& [name, bytes] : seeds) std::ofstream(folder / name, std::ios::binary) << bytes;
    return 0;
}

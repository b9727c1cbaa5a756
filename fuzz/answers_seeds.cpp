// Writes the answer framing's seed corpus into a folder: answers framed each
// way the framer knows, and framings it refuses, each behind its two option
// bytes (request kind, split).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: answers_seeds FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    // Option byte: 1 HEAD, 2 sink, 4 closed after the bytes. Split byte: 0 whole, else runs of 1 + n % 16.
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"length", "\x00\x00"s + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"length-split", "\x02\x03"s + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"chunks",
         "\x02\x00"s +
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nT: v\r\n\r\n"},
        {"interim", "\x00\x05"s + "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"},
        {"until-close", "\x04\x00"s + "HTTP/1.0 200 OK\r\n\r\nall of it"},
        {"head", "\x01\x00"s + "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"},
        {"refusal", "\x02\x00"s + "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"two-lengths", "\x00\x00"s + "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"length-and-chunks",
         "\x00\x00"s + "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"too-large", "\x02\x00"s + "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n"},
    };
    for (const auto& [name, bytes] : seeds) std::ofstream(folder / name, std::ios::binary) << bytes;
    return 0;
}

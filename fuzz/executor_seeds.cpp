// Writes the command fuzzer's seed corpus: each command type with payloads
// that name the scratch tree's files, its links out, and near misses.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: executor_seeds FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const std::string r = "/tmp/obrisk-executor-fuzz/shared";
    // The first byte is the command: the index into the fuzzer's list of types.
    const std::vector<std::pair<char, std::string>> seeds = {
        {0, R"({"path":")" + r + R"(","recursive":true})"},
        {0, R"({"path":"*"})"},
        {1, R"({"paths":[")" + r + R"(/photo.jpg",")" + r + R"(/out/private/secret.txt"],"size":64})"},
        {2, R"({"path":")" + r + R"(/docs/new/inner"})"},
        {2, R"({"path":")" + r + R"(/out/new"})"},
        {3, R"({"path":")" + r + R"(/docs/a.txt","newName":"b.txt"})"},
        {3, R"({"path":")" + r + R"(/docs/secret-link","newName":"kept"})"},
        {4, R"({"from":")" + r + R"(/docs","to":")" + r + R"(/moved"})"},
        {4, R"({"from":")" + r + R"(/docs/abs","to":")" + r + R"(/abs"})"},
        {5, R"({"from":")" + r + R"(/docs","to":")" + r + R"(/copy"})"},
        {5, R"({"from":")" + r + R"(/docs/secret-link","to":")" + r + R"(/leak.txt"})"},
        {6, R"({"path":")" + r + R"(/docs/a.txt"})"},
        {6, R"({"path":")" + r + R"(/up/outside/private"})"},
        {7, R"({"path":")" + r + R"(/docs/a.txt","trashedAs":"/tmp/obrisk-executor-fuzz/data/Trash/files/a.txt"})"},
        {7, R"({"path":")" + r + R"(/../outside/x","trashedAs":"/tmp/obrisk-executor-fuzz/outside/private"})"},
        {8, R"({"path":")" + r + R"("})"},
        {9, R"({})"},
        {10, R"({"path":"/"})"},
    };
    int n = 0;
    for (const auto& [type, payload] : seeds)
        std::ofstream(folder / ("seed-" + std::to_string(n++)), std::ios::binary) << type << payload;
    return 0;
}

#pragma once

// A file's bytes, SHA-256 digests, and a snapshot of a folder tree: what the
// tests compare before and after the agent acts. Free of gtest, so that the
// fuzz targets use it too.

#include "core/files/fs.h"
#include "core/files/paths.h"

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <concepts>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace obrisk::test {

// The CRC-32 a PNG chunk or a zip entry carries.
inline std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// A file's bytes; empty when it cannot be read.
inline std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The QString spellings below are templates so that a string literal picks
// the std::string one.
template <std::same_as<QString> Path>
std::string read(const Path& path) {
    return read(path.toStdString());
}

// The SHA-256 of `bytes`, in lower-case hex.
inline std::string sha256(QByteArrayView bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// A file's SHA-256, read as a stream; empty when it cannot be read.
inline std::string fileSha256(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex().toStdString();
}
template <std::same_as<QString> Path>
std::string fileSha256(const Path& path) {
    return fileSha256(path.toStdString());
}

struct TreeDigestOptions {
    // Each entry's permission bits and modification time too, so that a
    // chmod or a touch shows.
    bool attributes = false;
    // Entries left out (with everything below them), by name.
    std::function<bool(const std::string& name)> skip;
};

// Every entry below `top` by its path relative to `top`, links never
// followed: "folder", "link TARGET" or "file SHA256". Empty when `top` does
// not exist.
inline std::map<std::string, std::string> treeDigest(const std::string& top, const TreeDigestOptions& options = {}) {
    std::map<std::string, std::string> seen;
    if (!fs::existsNoFollow(top)) return seen;
    const std::string real = fs::realPath(top);
    std::vector<std::string> folders{""};
    while (!folders.empty()) {
        const std::string relative = folders.back();
        folders.pop_back();
        for (const fs::Entry& entry : fs::list(relative.empty() ? real : paths::join(real, relative))) {
            if (options.skip && options.skip(entry.name)) continue;
            const std::string name = relative.empty() ? entry.name : relative + "/" + entry.name;
            const std::string path = paths::join(real, name);
            std::string what;
            switch (entry.kind) {
            case fs::Kind::Folder:
                what = "folder";
                folders.push_back(name);
                break;
            case fs::Kind::Link: what = "link " + fs::readLink(path); break;
            case fs::Kind::File: what = "file " + fileSha256(path); break;
            case fs::Kind::Other: what = "other"; break;
            }
            if (options.attributes) {
                const auto status = fs::lstat(path);
                what += " mode " + std::to_string(status->mode) + " modified " +
                        std::to_string(status->modified.tv_sec) + "." + std::to_string(status->modified.tv_nsec);
            }
            seen[name] = std::move(what);
        }
    }
    return seen;
}
template <std::same_as<QString> Path>
std::map<std::string, std::string> treeDigest(const Path& top, const TreeDigestOptions& options = {}) {
    return treeDigest(top.toStdString(), options);
}

}  // namespace obrisk::test

#pragma once

// SHA-256 digests as lower-case hex, whole or fed in pieces as bytes arrive.

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace obrisk {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, size_t size);
    // The digest of everything added; the hasher starts afresh after it.
    std::string hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> _context;
};

std::string sha256Hex(const char* data, size_t size);

}  // namespace obrisk

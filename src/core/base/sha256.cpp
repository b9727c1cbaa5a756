/*
 * Holds an OpenSSL digest context in a unique_ptr with a custom deleter; every OpenSSL call is
 * checked and any failure becomes an Error.
 */
#include "core/base/sha256.h"

#include "core/base/errors.h"

#include <openssl/evp.h>

namespace obrisk {

namespace {

[[noreturn]] void failed() { throw Error("The SHA-256 digest could not be computed."); }

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : _context(EVP_MD_CTX_new()) {
    if (!_context || EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) != 1) failed();
}

Sha256::~Sha256() = default;

void Sha256::add(const char* data, size_t size) {
    if (EVP_DigestUpdate(_context.get(), data, size) != 1) failed();
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising and then reinitialising the same context lets the object hash a new stream
    // afterwards; either step failing throws.
    if (EVP_DigestFinal_ex(_context.get(), digest, &length) != 1 ||
        EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) != 1) {
        failed();
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    // Each digest byte becomes two hex digits, high nibble first: 0xa5 gives "a5", so SHA-256's 32
    // bytes give 64 characters.
    std::string text(size_t(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0xf];
    }
    return text;
}

std::string sha256Hex(const char* data, size_t size) {
    Sha256 digest;
    digest.add(data, size);
    return digest.hex();
}

}  // namespace obrisk

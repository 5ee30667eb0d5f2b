// SHA-256 digests through the EVP interface of the system's crypto library.
#include "modules/kvtdecode/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace kvt::decode {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
};

// Reset at the end primes the new context for SHA-256, so Update can follow construction at once.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (context_->md == nullptr) throw std::bad_alloc();
  Reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_->md); }

void Sha256::Reset() { EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr); }

void Sha256::Update(std::span<const unsigned char> bytes) {
  EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_->md, digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // Each byte gives two digits, high nibble first: 0x3A yields "3a"; SHA-256 fills 32 bytes, so
    // 64 digits.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  // Finalizing spends the context, so it is reinitialized before returning and the object can hash
  // a fresh message.
  Reset();
  return text;
}

}  // namespace kvt::decode

// SHA-256 digests through the system's crypto library.
#pragma once

#include <memory>
#include <span>
#include <string>

namespace kvt::decode {

class Sha256 {
 public:
  Sha256();  // throws std::bad_alloc when the library cannot make a context
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const unsigned char> bytes);
  // The digest of everything since the last Reset, in lower-case hexadecimal; then Reset.
  std::string HexDigest();
  void Reset();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace kvt::decode

/*
 * Computes SHA-1 digests through one small digest class, used in two ways. A wrapper feeds it each
 * block a consumer reads and hands out the result on close, while the standalone functions drain a
 * file themselves. In both, the bytes must all be fed before the digest is finished, which can
 * happen once.
 */
#include "engine/files/hash.h"

#include <openssl/evp.h>

#include "engine/core/errors.h"

namespace vantrel::engine {

namespace detail {

// A running SHA-1 over libcrypto's EVP interface.
class Sha1 {
 public:
  Sha1() : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, sha1(), nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the context is freed here;
      // freeing null does nothing.
      EVP_MD_CTX_free(ctx);
      throw InternalError("cannot set up a SHA-1 digest");
    }
  }
  ~Sha1() { EVP_MD_CTX_free(ctx); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(const char* data, std::size_t n) {
    if (n > 0 && EVP_DigestUpdate(ctx, data, n) != 1) throw InternalError("SHA-1 update failed");
  }

  std::string hexdigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1) throw InternalError("SHA-1 final failed");
    static constexpr char HEX[] = "0123456789abcdef";
    // Each byte gives two characters, high half first: 0xa9 becomes "a9".
    std::string out(2 * len, '\0');
    for (unsigned int i = 0; i < len; ++i) {
      out[2 * i] = HEX[md[i] >> 4];
      out[2 * i + 1] = HEX[md[i] & 0xf];
    }
    return out;
  }

  // Fetched once: an implicit lookup per file would cost more than hashing a small file.
  static const EVP_MD* sha1() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
  }

  EVP_MD_CTX* ctx;
};

}  // namespace detail

FileWrapper::FileWrapper(std::unique_ptr<File> file)
    : file_(std::move(file)), digest_(std::make_unique<detail::Sha1>()) {
  if (!file_) throw ValueTypeError("FileWrapper needs a stream to wrap");
}

FileWrapper::~FileWrapper() = default;

std::size_t FileWrapper::read_into(char* buf, std::size_t n) {
  if (closed_) throw InternalError("You can't read from an already closed file.");
  std::size_t got = file_->read_into(buf, n);
  digest_->update(buf, got);
  return got;
}

CloseValue FileWrapper::close() {
  if (closed_) return {};
  // Set before the inner close, so that a close that throws is not repeated by a second call.
  closed_ = true;
  CloseValue inner = file_->close();
  return Report(inner, digest_->hexdigest());
}

std::string compute_sha1_fp(File& file) {
  detail::Sha1 digest;
  std::unique_ptr<char[]> buf(new char[FILE_BLOCKSIZE]);
  for (;;) {
    std::size_t got = file.read_into(buf.get(), FILE_BLOCKSIZE);
    // Zero bytes means the end of the file; a short block does not stop the loop.
    if (got == 0) break;
    digest.update(buf.get(), got);
  }
  file.close();
  return digest.hexdigest();
}

std::string compute_sha1(RPath& rp, Compression compression) {
  if (!rp.is_local()) throw InternalError("It's inefficient to calculate hash remotely.");
  std::unique_ptr<File> file = rp.open("rb", compression);
  std::string digest = compute_sha1_fp(*file);
  rp.set_sha1(digest);
  return digest;
}

}  // namespace vantrel::engine

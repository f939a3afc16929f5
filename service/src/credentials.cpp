/*
 * Wraps libsodium for random hex, SHA-256 token digests and Argon2 password hashes. Each entry
 * point makes sure the library has started before using it. Password hashing and checking go
 * through PasswordSlot, which limits how many run at once and records the highest count reached.
 */
#include "credentials.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <stdexcept>
#include <vector>

namespace vms {
namespace {

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  }
};
// Started once on first use; a failed start throws, and because the static was never built, the
// next call tries again.
void ensure_sodium() { static SodiumInit once; }

std::string to_hex(const unsigned char* data, size_t size) {
  // One extra byte for the terminator that sodium_bin2hex writes; it is popped off so the result
  // holds exactly 2 × size characters.
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

// At most kPasswordWorkAtOnce holders at once; further constructors block in acquire until a slot
// is released.
std::counting_semaphore<kPasswordWorkAtOnce> password_slots(kPasswordWorkAtOnce);
std::atomic<int> password_work_running{0};
std::atomic<int> password_work_most{0};

// Holds one of the few password-hashing slots for its lifetime.
class PasswordSlot {
 public:
  PasswordSlot() {
    password_slots.acquire();
    const int running = ++password_work_running;
    int most = password_work_most.load();
    // Raises the recorded peak only when this count is higher; a failed exchange reloads most, and
    // the loop stops once the peak is at least running.
    while (running > most && !password_work_most.compare_exchange_weak(most, running)) {
    }
  }
  ~PasswordSlot() {
    --password_work_running;
    password_slots.release();
  }
  PasswordSlot(const PasswordSlot&) = delete;
  PasswordSlot& operator=(const PasswordSlot&) = delete;
};

std::string hash_in_slot(std::string_view password) {
  PasswordSlot slot;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("password hashing ran out of memory");
  }
  // crypto_pwhash_str writes a NUL-terminated text, which is copied out before out goes out of
  // scope.
  return out;
}

const std::string& stand_in_hash() {
  // Hashed once, from a random password, on the first check of an empty encoding.
  static const std::string hash = hash_in_slot(random_hex(16));
  return hash;
}

}  // namespace

int password_work_peak() { return password_work_most.load(); }

std::string random_hex(size_t bytes) {
  ensure_sodium();
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  return to_hex(buf.data(), buf.size());
}

std::string new_token() { return random_hex(32); }

std::string token_digest(std::string_view token) {
  ensure_sodium();
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return to_hex(out, sizeof out);
}

std::string hash_password(std::string_view password) {
  ensure_sodium();
  return hash_in_slot(password);
}

bool verify_password(const std::string& encoded, std::string_view password) {
  ensure_sodium();
  const bool known = !encoded.empty();
  const std::string& checked = known ? encoded : stand_in_hash();
  PasswordSlot slot;
  const bool matches = crypto_pwhash_str_verify(checked.c_str(), password.data(), password.size()) == 0;
  return known && matches;
}

}  // namespace vms

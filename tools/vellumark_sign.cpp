// vellumark-sign: makes the update signing key and signs release archives with it.
//
//   vellumark-sign keygen --secret-key FILE --public-key FILE
//   vellumark-sign sign --secret-key FILE ARCHIVE            (writes ARCHIVE.minisig)
//   vellumark-sign verify --public-key FILE ARCHIVE [--signature FILE]
//
// The files are in the minisign formats, so either tool can check the other's work.
// The secret key file is created readable by its owner only and is never printed.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "update/minisign.h"

namespace fs = std::filesystem;
using namespace vm::update;

namespace {

// Prints the accepted command forms and returns 2, so a malformed command line gets a different
// exit status from a failed operation, which returns 1.
int usage() {
  std::cerr << "usage:\n"
               "  vellumark-sign keygen --secret-key FILE --public-key FILE\n"
               "  vellumark-sign sign --secret-key FILE ARCHIVE\n"
               "  vellumark-sign verify --public-key FILE ARCHIVE [--signature FILE]\n";
  return 2;
}

int error(const std::string& sentence) {
  std::cerr << "vellumark-sign: " << sentence << "\n";
  return 1;
}

// Options are keyed by the full flag text including the leading dashes; a repeated flag keeps only
// its last value.
struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

// Any argument that begins with "--" takes the next argument as its value, even if that one also
// begins with "--". A flag given last, with no value after it, fails the whole parse, and main
// turns that into the usage message. For example, "--secret-key k a.tar" gives options
// {"--secret-key": "k"} and positional {"a.tar"}.
std::optional<Args> parse(int argc, char** argv, int from) {
  Args args;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return std::nullopt;
      args.options[a] = argv[++i];
    } else {
      args.positional.push_back(a);
    }
  }
  return args;
}

// Reads the whole file as raw bytes. It returns nullopt only when the file cannot be opened.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates a new file (never replaces one) with the given mode and writes it whole.
bool write_new_file(const fs::path& path, const std::string& text, mode_t mode, std::string& why) {
  // O_EXCL makes the open fail if the path already exists, so an existing key file is never
  // overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    why = errno == EEXIST ? path.string() + " already exists; remove it first to make a new key."
                          : "Could not create " + path.string() + ": " + std::strerror(errno) + ".";
    return false;
  }
  ::fchmod(fd, mode);  // the umask must not widen or narrow what was asked
  size_t done = 0;
  // A write may store fewer bytes than asked, so the loop resumes from the count already written.
  // A call interrupted by a signal is simply retried.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = "Could not write " + path.string() + ": " + std::strerror(errno) + ".";
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The data is synced to disk before success is reported. On any failure the partly written file
  // is unlinked, so no truncated file is left behind.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    why = "Could not write " + path.string() + ".";
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

// The secret key file is written first, with mode 0600. If the public key file then cannot be
// created, the secret file is removed again, so the command never leaves half a key pair. Only
// public values are printed.
int keygen(const Args& args) {
  auto sk = args.options.find("--secret-key");
  auto pk = args.options.find("--public-key");
  if (sk == args.options.end() || pk == args.options.end() || !args.positional.empty()) return usage();
  KeyPair pair = generate_key_pair();
  std::string why;
  std::string secret_text = secret_key_file_text(pair.secret_key);
  bool wrote = write_new_file(sk->second, secret_text, 0600, why);
  // Both copies of the secret material are wiped before the write result is checked, so they are
  // cleared on the error path too.
  sodium_memzero(secret_text.data(), secret_text.size());
  sodium_memzero(pair.secret_key.key.data(), pair.secret_key.key.size());
  if (!wrote) return error(why);
  if (!write_new_file(pk->second, public_key_file_text(pair.public_key), 0644, why)) {
    ::unlink(sk->second.c_str());
    return error(why);
  }
  std::cout << "Key id " << key_id_text(pair.public_key.key_id) << "\n"
            << "Build setting:\n"
            << "VM_UPDATE_PUBLIC_KEY=" << public_key_setting(pair.public_key) << "\n";
  return 0;
}

int sign(const Args& args) {
  auto sk = args.options.find("--secret-key");
  if (sk == args.options.end() || args.positional.size() != 1) return usage();
  auto text = read_file(sk->second);
  if (!text) return error("Could not read the secret key file " + sk->second + ".");
  auto key = parse_secret_key(*text);
  // The key file text is wiped straight after parsing, whether or not the parse succeeded.
  sodium_memzero(text->data(), text->size());
  if (!key) return error(key.error());
  fs::path archive = args.positional[0];
  // The signing time is the current wall-clock time in whole seconds.
  auto sig = sign_file(*key, archive, static_cast<int64_t>(std::time(nullptr)));
  sodium_memzero(key->key.data(), key->key.size());
  if (!sig) return error(sig.error());
  // For "a.tar" this gives "a.tar.minisig", and the temporary file becomes "a.tar.minisig.tmp".
  fs::path out = archive;
  out += ".minisig";
  fs::path tmp = out;
  tmp += ".tmp";
  std::error_code ec;
  // A leftover temporary file is removed first, because write_new_file refuses to create over an
  // existing one. A failure here is ignored.
  fs::remove(tmp, ec);
  std::string why;
  if (!write_new_file(tmp, signature_file_text(*sig, "signature from vellumark-sign secret key"), 0644, why))
    return error(why);
  // Renaming the finished temporary file replaces any existing signature file in a single step.
  fs::rename(tmp, out, ec);
  if (ec) return error("Could not write " + out.string() + ": " + ec.message() + ".");
  std::cout << out.string() << "\n";
  return 0;
}

int verify(const Args& args) {
  auto pk = args.options.find("--public-key");
  if (pk == args.options.end() || args.positional.size() != 1) return usage();
  fs::path archive = args.positional[0];
  auto sig_option = args.options.find("--signature");
  // Without --signature, the signature is looked for beside the archive under the same name plus
  // ".minisig".
  fs::path sig_path = sig_option != args.options.end() ? fs::path(sig_option->second)
                                                       : fs::path(archive.string() + ".minisig");
  auto pk_text = read_file(pk->second);
  if (!pk_text) return error("Could not read the public key file " + pk->second + ".");
  auto sig_text = read_file(sig_path);
  if (!sig_text) return error("Could not read the signature file " + sig_path.string() + ".");
  auto key = parse_public_key(*pk_text);
  if (!key) return error(key.error());
  auto sig = parse_signature(*sig_text);
  if (!sig) return error(sig.error());
  if (auto ok = verify_file(*key, *sig, archive); !ok) return error(ok.error());
  std::cout << "Signature and comment signature verified\nTrusted comment: " << sig->trusted_comment << "\n";
  return 0;
}

}  // namespace

// sodium_init must succeed before any key is generated or any buffer is wiped. The command is
// argv[1], options are parsed from argv[2] onward, and an unknown command falls through to the
// usage message.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (sodium_init() < 0) return error("The signing library could not start.");
  std::string command = argv[1];
  auto args = parse(argc, argv, 2);
  if (!args) return usage();
  if (command == "keygen") return keygen(*args);
  if (command == "sign") return sign(*args);
  if (command == "verify") return verify(*args);
  return usage();
}

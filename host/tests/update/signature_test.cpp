/*
 * Exercises the minisign-format code: signing the fixture's 300000-byte file, reading signature
 * files and public and secret key text in their accepted forms, and refusing tampered data, wrong
 * keys and malformed input with the expected error constants. The fixture makes a fresh key pair
 * and file for each test. sign_text and verify_text wrap the sign step and the parse-then-verify
 * path that the tests share. SigningToolInteropTest also runs the command named by VM_SIGN_TOOL
 * and the minisign program through the shell, checking that each accepts the other's keys and
 * signatures.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "update/minisign.h"

namespace vm::update {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// The encoded length counts a terminating NUL, so "abc" gets a 5-byte buffer, 4 characters are
// written, and the resize at the first NUL drops the fifth byte.
std::string base64_of(const std::string& text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

// status is the exit code, or -1 when popen fails or the command did not exit normally.
struct CommandRun {
  int status = -1;
  std::string output;
};

// Runs a command line through the shell (the arguments are the test's own paths),
// collecting standard output and error together.
CommandRun run(const std::string& command) {
  CommandRun r;
  // Appending 2>&1 puts error messages into output too, so a failed command's reason shows up in
  // assertion messages.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int raw = ::pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = generate_key_pair();
    archive_ = dir_ / "vellumark-desktop-0.3.200-linux-x86_64.tar.xz";
    std::string content(300000, '\0');
    // A fixed pattern from the index, e.g. i = 1 gives 7919 % 251 = 138, so every run signs the
    // same bytes.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
    write_text(archive_, content);
  }
  std::string sign_text() {
    // The fixed timestamp appears in the trusted comment as timestamp:1700000000, which the tamper
    // test later edits.
    auto sig = sign_file(pair_.secret_key, archive_, 1700000000);
    EXPECT_TRUE(sig.ok());
    return signature_file_text(*sig, "signature from vellumark-sign secret key");
  }
  Status verify_text(const std::string& signature_text, const PublicKey& key) {
    auto sig = parse_signature(signature_text);
    // A parse failure comes back as a Status holding the parser's error, so callers compare a
    // single error() for both parse and verify failures.
    if (!sig) return fail(sig.error());
    return verify_file(key, *sig, archive_);
  }

  TempFolder dir_;
  KeyPair pair_;
  std::filesystem::path archive_;
};

TEST_F(SignatureTest, VerifiesGoodSignatureAndRefusesEveryTamperedOne) {
  const std::string good = sign_text();
  ASSERT_TRUE(verify_text(good, pair_.public_key).ok());
  // The release description carries the whole file as Base64.
  ASSERT_TRUE(verify_text(base64_of(good), pair_.public_key).ok());

  std::string content = read_text(archive_);
  std::string flipped = content;
  // Flips the lowest bit of the middle byte; dropping the last byte is tried next, and both must
  // give kSignatureMismatch rather than a parse or key error.
  flipped[flipped.size() / 2] ^= 0x01;
  auto sig = parse_signature(good);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(verify_bytes(pair_.public_key, *sig, content).ok(), true);
  EXPECT_EQ(verify_bytes(pair_.public_key, *sig, flipped).error(), kSignatureMismatch);
  EXPECT_EQ(verify_bytes(pair_.public_key, *sig, content.substr(0, content.size() - 1)).error(),
            kSignatureMismatch);

  KeyPair other = generate_key_pair();
  // A different key pair is reported as kSignatureOtherKey, an error distinct from a signature
  // that fails to verify.
  EXPECT_EQ(verify_text(good, other.public_key).error(), kSignatureOtherKey);
  // Another key that claims the right key id still fails on the signature itself.
  PublicKey impostor = other.public_key;
  impostor.key_id = pair_.public_key.key_id;
  EXPECT_EQ(verify_text(good, impostor).error(), kSignatureMismatch);

  // The trusted comment is signed too: editing it breaks the signature.
  std::string edited = good;
  // "timestamp:1700000000" is 10 + 10 = 20 characters, so only the number changes, and the
  // signature over the trusted comment no longer holds.
  edited.replace(edited.find("timestamp:1700000000"), 20, "timestamp:1800000000");
  EXPECT_EQ(verify_text(edited, pair_.public_key).error(), kSignatureMismatch);
}

TEST_F(SignatureTest, RefusesMalformedSignatureFiles) {
  const std::string good = sign_text();
  std::vector<std::string> lines;
  // Splits the text into lines without their newlines; a valid file has four of them: a comment,
  // the signature, the trusted comment and its signature.
  for (size_t start = 0; start < good.size();) {
    size_t nl = good.find('\n', start);
    lines.push_back(good.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  // Dropping four Base64 characters removes three bytes from the decoded signature.
  std::string sig_line_short = lines[1].substr(0, lines[1].size() - 4);
  std::string wrong_alg = lines[1];
  // Changes the leading Base64 character, so the first decoded bytes differ from those of the
  // valid signature.
  wrong_alg[0] = 'X';
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not base64 at all", "this is not a signature"},
      {"comment only", lines[0] + "\n"},
      {"signature line cut short",
       lines[0] + "\n" + sig_line_short + "\n" + lines[2] + "\n" + lines[3] + "\n"},
      {"signature line not base64", lines[0] + "\n!!!!\n" + lines[2] + "\n" + lines[3] + "\n"},
      {"unknown algorithm", lines[0] + "\n" + wrong_alg + "\n" + lines[2] + "\n" + lines[3] + "\n"},
      {"no trusted comment line", lines[0] + "\n" + lines[1] + "\n" + lines[3] + "\n"},
      {"comment signature missing", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n"},
      {"comment signature cut short",
       lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(8) + "\n"},
      {"base64 of garbage", base64_of("garbage that decodes")},
  };
  // Every variant, including Base64 of text that is no signature file, must give
  // kSignatureMalformed and no other error.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto sig = parse_signature(text);
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error(), kSignatureMalformed);
  }
}

TEST_F(SignatureTest, PublicKeyReadsInEveryFormTheBuildMayHoldIt) {
  const std::string file = public_key_file_text(pair_.public_key);
  const std::string setting = public_key_setting(pair_.public_key);
  // The single-line Base64 of the public key file, as a build setting holds it, is 152 characters.
  EXPECT_EQ(setting.size(), 152u);
  EXPECT_EQ(setting, base64_of(file));
  // key_line is the file's second line with its trailing newline removed, the bare key as it might
  // be pasted.
  std::string key_line = file.substr(file.find('\n') + 1);
  key_line.pop_back();
  // Four forms are tried: the two-line file, its Base64, the bare key line, and the Base64 with
  // spaces before it and a newline after it. Each must yield the same key and key id.
  for (const std::string& form : {file, setting, key_line, "  " + setting + "\n"}) {
    auto key = parse_public_key(form);
    ASSERT_TRUE(key.ok()) << form;
    EXPECT_EQ(key->key, pair_.public_key.key);
    EXPECT_EQ(key->key_id, pair_.public_key.key_id);
  }
  for (const std::string& bad :
       {std::string(""), std::string("abc"), setting.substr(0, 100), base64_of("hello\nworld\n")}) {
    auto key = parse_public_key(bad);
    ASSERT_FALSE(key.ok()) << bad;
    EXPECT_EQ(key.error(), kPublicKeyMalformed);
  }
}

TEST_F(SignatureTest, SecretKeyFileRoundTripsAndRejectsDamage) {
  std::string text = secret_key_file_text(pair_.secret_key);
  auto key = parse_secret_key(text);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->key, pair_.secret_key.key);
  // One changed character of the key line breaks its checksum.
  size_t at = text.find('\n') + 120;  // inside the secret key itself
  // Swapping between A and B guarantees the character really changes.
  text[at] = text[at] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(parse_secret_key(text).ok());
}

// The tool and the reference tool of the format must accept each other's files.
class SigningToolInteropTest : public SignatureTest {
 protected:
  void SetUp() override {
    SignatureTest::SetUp();
    // A failed ASSERT in SetUp stops the test before its body runs, with minisign's output in the
    // message.
    CommandRun version = run("minisign -v");
    ASSERT_EQ(version.status, 0)
        << "the minisign program is needed for this test (scripts/install-deps.sh installs it): "
        << version.output;
  }
};

TEST_F(SigningToolInteropTest, ToolSignatureVerifiesWithMinisign) {
  auto sk = dir_ / "release.key", pk = dir_ / "release.pub";
  // Generates a key pair with the tool under test, whose command line comes from VM_SIGN_TOOL.
  CommandRun keygen =
      run(std::string(VM_SIGN_TOOL) + " keygen --secret-key " + quoted(sk) + " --public-key " + quoted(pk));
  ASSERT_EQ(keygen.status, 0) << keygen.output;
  struct stat st {};
  ASSERT_EQ(::stat(sk.c_str(), &st), 0);
  // Only the owner may read or write the secret key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The secret key never reaches the terminal; the build setting does.
  std::string secret_line = read_text(sk).substr(read_text(sk).find('\n') + 1, 40);
  EXPECT_EQ(keygen.output.find(secret_line), std::string::npos);
  auto key = parse_public_key(read_text(pk));
  ASSERT_TRUE(key.ok());
  // The output must contain the build setting line, in the same form that public_key_setting
  // produces.
  EXPECT_NE(keygen.output.find("VM_UPDATE_PUBLIC_KEY=" + public_key_setting(*key)), std::string::npos);

  // A second keygen never replaces the key.
  CommandRun again = run(std::string(VM_SIGN_TOOL) + " keygen --secret-key " + quoted(sk) + " --public-key " +
                         quoted(dir_ / "other.pub"));
  // The secret key file already exists, so keygen must fail even though the public key path is
  // new.
  EXPECT_NE(again.status, 0);

  CommandRun sign =
      run(std::string(VM_SIGN_TOOL) + " sign --secret-key " + quoted(sk) + " " + quoted(archive_));
  ASSERT_EQ(sign.status, 0) << sign.output;
  // The tool writes the signature beside the archive, adding a .minisig suffix.
  std::filesystem::path sig_path = archive_.string() + ".minisig";
  CommandRun check =
      run("minisign -V -p " + quoted(pk) + " -m " + quoted(archive_) + " -x " + quoted(sig_path));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_TRUE(verify_text(read_text(sig_path), *key).ok());

  // minisign also refuses it once the archive changes.
  std::string content = read_text(archive_);
  // XOR 0x40 flips one bit of one byte; after that both minisign and verify_text must refuse the
  // signature.
  content[12345] ^= 0x40;
  write_text(archive_, content);
  CommandRun tampered =
      run("minisign -V -p " + quoted(pk) + " -m " + quoted(archive_) + " -x " + quoted(sig_path));
  EXPECT_NE(tampered.status, 0) << tampered.output;
  EXPECT_EQ(verify_text(read_text(sig_path), *key).error(), kSignatureMismatch);

  // minisign signs with the tool's (unencrypted) secret key, and the desktop accepts it.
  CommandRun msign = run("minisign -S -s " + quoted(sk) + " -m " + quoted(archive_) + " -x " +
                         quoted(dir_ / "by-minisign.sig") + " < /dev/null");
  ASSERT_EQ(msign.status, 0) << msign.output;
  EXPECT_TRUE(verify_text(read_text(dir_ / "by-minisign.sig"), *key).ok());
}

TEST_F(SigningToolInteropTest, MinisignSignatureVerifiesWithTheDesktop) {
  auto sk = dir_ / "m.key", pk = dir_ / "m.pub";
  // -W makes a key without a password, so the signing runs below need no input.
  CommandRun gen = run("minisign -G -W -p " + quoted(pk) + " -s " + quoted(sk));
  ASSERT_EQ(gen.status, 0) << gen.output;
  auto key = parse_public_key(read_text(pk));
  ASSERT_TRUE(key.ok()) << read_text(pk);

  CommandRun hashed =
      run("minisign -S -s " + quoted(sk) + " -m " + quoted(archive_) + " -t 'version 0.3.200' < /dev/null");
  ASSERT_EQ(hashed.status, 0) << hashed.output;
  std::string sig_text = read_text(archive_.string() + ".minisig");
  EXPECT_TRUE(verify_text(sig_text, *key).ok());
  EXPECT_TRUE(verify_text(base64_of(sig_text), *key).ok());
  auto parsed = parse_signature(sig_text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->trusted_comment, "version 0.3.200");

  // Signatures over the file itself (not its digest) are read too.
  CommandRun legacy = run("minisign -S -l -s " + quoted(sk) + " -m " + quoted(archive_) + " -x " +
                          quoted(dir_ / "legacy.sig") + " < /dev/null");
  ASSERT_EQ(legacy.status, 0) << legacy.output;
  EXPECT_TRUE(verify_text(read_text(dir_ / "legacy.sig"), *key).ok());

  // The tool's own verify command agrees, and refuses another key's signature.
  CommandRun ours =
      run(std::string(VM_SIGN_TOOL) + " verify --public-key " + quoted(pk) + " " + quoted(archive_));
  EXPECT_EQ(ours.status, 0) << ours.output;
  KeyPair other = generate_key_pair();
  // A public key file for an unrelated key, to give the tool's verify command.
  write_text(dir_ / "other.pub", public_key_file_text(other.public_key));
  CommandRun wrong = run(std::string(VM_SIGN_TOOL) + " verify --public-key " + quoted(dir_ / "other.pub") +
                         " " + quoted(archive_));
  EXPECT_NE(wrong.status, 0);
  EXPECT_NE(wrong.output.find(kSignatureOtherKey), std::string::npos) << wrong.output;
}

}  // namespace
}  // namespace vm::update

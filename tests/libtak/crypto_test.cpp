// Base64, AES, RSA and MD5 of the library checked against the openssl command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libtak_helpers.h"
#include "tak.h"

namespace tessel::tak_test {
namespace {

// RSA keys made by the openssl command line are shared by every test of the suite; the statics are
// pointers, created in SetUpTestSuite and deleted in TearDownTestSuite, so they are null outside a
// TEST_F of this class.
class TakCrypto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One folder holds the key files and the in.bin/out.bin scratch files for the whole suite.
    dir_ = new TempFolder;
    privatePem_ = new std::string;
    publicPem_ = new std::string;
    // A 2048-bit key, the size kModulusBytes assumes.
    ASSERT_EQ(OpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                       *dir_ / "private.pem"})
                  .exitCode,
              0);
    ASSERT_EQ(OpenSsl({"pkey", "-in", *dir_ / "private.pem", "-pubout", "-out",
                       *dir_ / "public.pem"})
                  .exitCode,
              0);
    *privatePem_ = ReadBytes(*dir_ / "private.pem");
    *publicPem_ = ReadBytes(*dir_ / "public.pem");
  }
  // Deleted in reverse order, with the folder last.
  static void TearDownTestSuite() {
    delete publicPem_;
    delete privatePem_;
    delete dir_;
  }

  // args is taken by value so "openssl" can be prepended without touching the caller's vector.
  static ProgramRun OpenSsl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return RunProgram(args);
  }
  // Runs openssl on input (through a file) and gives its output file.
  static std::string OpenSslOn(std::string_view input, std::vector<std::string> args) {
    // Every call reuses the same two scratch files, so calls must not overlap and each result is
    // read before the next call.
    WriteBytes(*dir_ / "in.bin", input);
    args.insert(args.end(), {"-in", *dir_ / "in.bin", "-out", *dir_ / "out.bin"});
    // EXPECT rather than ASSERT, because this helper returns a value; when openssl fails, whatever
    // out.bin holds is returned.
    EXPECT_EQ(OpenSsl(args).exitCode, 0);
    return ReadBytes(*dir_ / "out.bin");
  }

  static TempFolder* dir_;
  static std::string* privatePem_;
  static std::string* publicPem_;
};
TempFolder* TakCrypto::dir_ = nullptr;
std::string* TakCrypto::privatePem_ = nullptr;
std::string* TakCrypto::publicPem_ = nullptr;

constexpr int kModulusBytes = 256;  // 2048-bit key
// PKCS #1 v1.5 padding takes at least 11 bytes of a block, so one 256-byte block carries at most
// 245 bytes of data.
constexpr int kRsaPiece = kModulusBytes - 11;

using CryptoFn = int (*)(const char*, int, const char*, int*, char**);

// result and length start at -1, so a value the library never wrote shows up as a mismatch; data
// owns the library's output buffer.
struct Output {
  int result = -1;
  int length = -1;
  TakPtr<char> data;
  // Gives an empty string when the library returned no buffer; count must not exceed what the
  // buffer holds.
  std::string Bytes(int count) const { return data ? std::string(data.get(), static_cast<size_t>(count)) : ""; }
};

// Adapts the four crypto functions, which share one signature; the raw pointer is adopted even on
// failure, so tests can check that the output stayed null.
Output Crypt(CryptoFn fn, const std::string& key, std::string_view data) {
  Output out;
  char* raw = nullptr;
  out.result = fn(key.c_str(), static_cast<int>(data.size()), data.data(), &out.length, &raw);
  out.data.reset(raw);
  return out;
}

TEST_F(TakCrypto, Base64AgreesWithOpensslBothWays) {
  // The sizes cover remainders 1, 2 and 0 modulo 3; 57 bytes encode to exactly 76 characters, the
  // line length at which base64 tools wrap, and -A keeps openssl's output on one line.
  for (const size_t size : {1u, 2u, 3u, 4u, 5u, 57u, 1000u}) {
    SCOPED_TRACE(size);
    const std::string data = SampleBytes(size, static_cast<unsigned>(size));
    std::string expected = OpenSslOn(data, {"base64", "-A"});
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();

    unsigned char* text = nullptr;
    int textLength = -1;
    ASSERT_EQ(TAK_EncBase64(reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(size), &text, &textLength),
              TAK_OK);
    TakPtr<unsigned char> textOwner(text);
    ASSERT_EQ(textLength, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), static_cast<size_t>(textLength)), expected);
    // The encoded text is followed by a NUL byte that the returned length does not count.
    EXPECT_EQ(text[textLength], 0);

    unsigned char* bytes = nullptr;
    int byteCount = -1;
    ASSERT_EQ(TAK_DecBase64(reinterpret_cast<const unsigned char*>(expected.data()),
                            static_cast<int>(expected.size()), &bytes, &byteCount),
              TAK_OK);
    TakPtr<unsigned char> bytesOwner(bytes);
    ASSERT_EQ(byteCount, static_cast<int>(size));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), data);
  }
}

// Three bytes become four characters: "Man" gives "TWFu", while "Many" (4 bytes) needs two groups
// and ends in "==", giving 8 characters.
TEST(TakBase64, EncodedLengthsAndPadding) {
  const struct {
    std::string data, text;
  } cases[] = {{"Man", "TWFu"}, {"Many", "TWFueQ=="}, {"Ma", "TWE="}};
  for (const auto& c : cases) {
    unsigned char* text = nullptr;
    int length = -1;
    ASSERT_EQ(TAK_EncBase64(reinterpret_cast<const unsigned char*>(c.data.data()),
                            static_cast<int>(c.data.size()), &text, &length),
              TAK_OK);
    TakPtr<unsigned char> owner(text);
    EXPECT_EQ(length, static_cast<int>(c.text.size()));
    EXPECT_STREQ(reinterpret_cast<char*>(text), c.text.c_str());
  }
}

TEST(TakBase64, InvalidTextDecodesToNoBytesButSucceeds) {
  for (const std::string text : {"T@Fu", "TWF", "TWFu!", "=TWF"}) {
    SCOPED_TRACE(text);
    unsigned char* bytes = nullptr;
    // Starts at 99, so a count the library never touched would fail the check below.
    int count = 99;
    EXPECT_EQ(TAK_DecBase64(reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()), &bytes, &count),
              TAK_OK);
    TakPtr<unsigned char> owner(bytes);
    // Invalid text still yields a non-null buffer along with TAK_OK.
    EXPECT_NE(bytes, nullptr);
    EXPECT_LE(count, 0);
  }
}

TEST(TakBase64, BadArguments) {
  const unsigned char data[] = "TWFu";
  unsigned char* out = nullptr;
  int length = 0;
  for (auto fn : {TAK_EncBase64, TAK_DecBase64}) {
    EXPECT_EQ(fn(nullptr, 4, &out, &length), TAK_ERR_NULL_POINTER);
    EXPECT_EQ(fn(data, 4, nullptr, &length), TAK_ERR_NULL_POINTER);
    // Zero and negative lengths are both rejected.
    EXPECT_EQ(fn(data, 0, &out, &length), TAK_ERR_INVALID_LENGTH);
    EXPECT_EQ(fn(data, -5, &out, &length), TAK_ERR_INVALID_LENGTH);
  }
  // No rejected call may have stored an output buffer.
  EXPECT_EQ(out, nullptr);
}

TEST_F(TakCrypto, AesAgreesWithOpensslOnZeroPaddedInput) {
  const std::string key = SampleBytes(32, 7);
  // -nopad because the padding is added by hand; the IV is 32 hex zeros, that is 16 zero bytes.
  const std::vector<std::string> cbc = {"enc", "-aes-256-cbc", "-nopad", "-K", ToHex(key),
                                        "-iv", std::string(32, '0')};
  const struct {
    int length, reported;
  } cases[] = {{1, 17}, {16, 17}, {17, 33}, {100, 113}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string data = SampleBytes(static_cast<size_t>(c.length), 100u + c.length);
    std::string padded = data;
    // Fills the data with zero bytes up to reported - 1, the cipher size, giving what openssl must
    // see as input.
    padded.resize(static_cast<size_t>(c.reported - 1), '\0');

    const Output enc = Crypt(TAK_EncAES, key, data);
    ASSERT_EQ(enc.result, TAK_OK);
    ASSERT_EQ(enc.length, c.reported);
    EXPECT_EQ(enc.data.get()[enc.length - 1], '\0');
    const std::string cipher = OpenSslOn(padded, cbc);
    // Compared in hex so a mismatch prints readably.
    EXPECT_EQ(ToHex(enc.Bytes(enc.length - 1)), ToHex(cipher));

    std::vector<std::string> decrypt = cbc;
    decrypt.push_back("-d");
    EXPECT_EQ(OpenSslOn(enc.Bytes(enc.length - 1), decrypt), padded);
    // Decrypting openssl's cipher reports the same length plus one and gives back the zero
    // padding, not the original length.
    const Output dec = Crypt(TAK_DecAES, key, cipher);
    ASSERT_EQ(dec.result, TAK_OK);
    ASSERT_EQ(dec.length, c.reported);
    EXPECT_EQ(dec.Bytes(dec.length - 1), padded);
  }
}

TEST(TakAes, BadArguments) {
  const std::string key(32, 'k');
  int length = 0;
  char* out = nullptr;
  for (auto fn : {TAK_EncAES, TAK_DecAES}) {
    EXPECT_EQ(fn(nullptr, 4, "data", &length, &out), TAK_ERR_NULL_POINTER);
    EXPECT_EQ(fn(key.c_str(), 4, nullptr, &length, &out), TAK_ERR_NULL_POINTER);
    EXPECT_EQ(fn(key.c_str(), 0, "data", &length, &out), TAK_ERR_INVALID_LENGTH);
    EXPECT_EQ(fn(key.c_str(), -1, "data", &length, &out), TAK_ERR_INVALID_LENGTH);
  }
  EXPECT_EQ(out, nullptr);
}

// pkeyutl handles one RSA block at a time: the pieces are fed to it one by one.
TEST_F(TakCrypto, RsaLibraryEncryptsOpensslDecrypts) {
  // The lengths are one byte, exactly one full piece, exactly two pieces, and 600, which splits as
  // 245 + 245 + 110.
  for (const int length : {1, kRsaPiece, 2 * kRsaPiece, 600}) {
    SCOPED_TRACE(length);
    const std::string data = SampleBytes(static_cast<size_t>(length), 500u + length);
    const Output enc = Crypt(TAK_EncRSA, *publicPem_, data);
    ASSERT_EQ(enc.result, TAK_OK);
    // Rounds up: 600 gives (600 + 244) / 245 = 3 pieces, so 768 bytes of cipher.
    const int pieces = (length + kRsaPiece - 1) / kRsaPiece;
    ASSERT_EQ(enc.length, pieces * kModulusBytes);
    std::string plain;
    for (int i = 0; i < pieces; ++i)
      plain += OpenSslOn(std::string_view(enc.data.get() + i * kModulusBytes, kModulusBytes),
                         {"pkeyutl", "-decrypt", "-inkey", *dir_ / "private.pem", "-pkeyopt",
                          "rsa_padding_mode:pkcs1"});
    EXPECT_EQ(plain, data);
  }
}

TEST_F(TakCrypto, RsaOpensslEncryptsLibraryDecrypts) {
  const std::string data = SampleBytes(600, 42);
  std::string cipher;
  // substr stops at the end of the data, so the last slice is 110 bytes.
  for (size_t offset = 0; offset < data.size(); offset += kRsaPiece)
    cipher += OpenSslOn(std::string_view(data).substr(offset, kRsaPiece),
                        {"pkeyutl", "-encrypt", "-pubin", "-inkey", *dir_ / "public.pem",
                         "-pkeyopt", "rsa_padding_mode:pkcs1"});
  ASSERT_EQ(cipher.size(), 3u * kModulusBytes);
  const Output dec = Crypt(TAK_DecRSA, *privatePem_, cipher);
  ASSERT_EQ(dec.result, TAK_OK);
  ASSERT_EQ(dec.length, 600);
  EXPECT_EQ(dec.Bytes(dec.length), data);
}

TEST_F(TakCrypto, RsaErrors) {
  // A key locked with a passphrase that the library is never given, so reading it must fail.
  ASSERT_EQ(OpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                     "-aes-128-cbc", "-pass", "pass:secret", "-out", *dir_ / "locked.pem"})
                .exitCode,
            0);
  // An EC key, used to show that a valid key of another kind is refused.
  ASSERT_EQ(OpenSsl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                     *dir_ / "ec.pem"})
                .exitCode,
            0);
  ASSERT_EQ(OpenSsl({"pkey", "-in", *dir_ / "ec.pem", "-pubout", "-out", *dir_ / "ec.pub"})
                .exitCode,
            0);
  // "secret" fits one piece, so Bytes(kModulusBytes) is the whole cipher.
  const std::string cipher = Crypt(TAK_EncRSA, *publicPem_, "secret").Bytes(kModulusBytes);
  // A whole block whose plain text is 00 41 41 ...: no PKCS #1 v1.5 padding (that needs 00 02).
  const std::string badPadding =
      OpenSslOn(std::string(1, '\0') + std::string(kModulusBytes - 1, 'A'),
                {"pkeyutl", "-encrypt", "-pubin", "-inkey", *dir_ / "public.pem", "-pkeyopt", "rsa_padding_mode:none"});
  ASSERT_EQ(badPadding.size(), size_t{kModulusBytes});
  const struct {
    const char* what;
    CryptoFn fn;
    std::string key;
    std::string data;
    int result;
  } cases[] = {
      {"garbage public key", TAK_EncRSA, "not a key", "data", TAK_ERR_READ_PUBLIC_KEY},
      {"private key to encrypt", TAK_EncRSA, *privatePem_, "data", TAK_ERR_READ_PUBLIC_KEY},
      {"EC public key", TAK_EncRSA, ReadBytes(*dir_ / "ec.pub"), "data", TAK_ERR_READ_PUBLIC_KEY},
      {"public key to decrypt", TAK_DecRSA, *publicPem_, cipher, TAK_ERR_READ_PRIVATE_KEY},
      {"key with a passphrase", TAK_DecRSA, ReadBytes(*dir_ / "locked.pem"), cipher,
       TAK_ERR_READ_PRIVATE_KEY},
      {"short last piece", TAK_DecRSA, *privatePem_, cipher + "tail", TAK_ERR_PRIVATE_DECRYPT},
      {"piece shorter than the modulus", TAK_DecRSA, *privatePem_, cipher.substr(1),
       TAK_ERR_PRIVATE_DECRYPT},
      {"empty data", TAK_EncRSA, *publicPem_, "", TAK_ERR_INVALID_LENGTH},
      {"bad padding", TAK_DecRSA, *privatePem_, badPadding, TAK_ERR_PRIVATE_DECRYPT},
      {"bad padding after a good piece", TAK_DecRSA, *privatePem_, cipher + badPadding, TAK_ERR_PRIVATE_DECRYPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Output out = Crypt(c.fn, c.key, c.data);
    EXPECT_EQ(out.result, c.result);
    // Every failure must leave the output pointer null.
    EXPECT_EQ(out.data, nullptr);
  }
  int length = 0;
  char* out = nullptr;
  EXPECT_EQ(TAK_EncRSA(nullptr, 4, "data", &length, &out), TAK_ERR_NULL_POINTER);
  EXPECT_EQ(TAK_DecRSA(privatePem_->c_str(), 4, nullptr, &length, &out), TAK_ERR_NULL_POINTER);
}

TEST_F(TakCrypto, Md5AgreesWithOpensslAndWritesOnly33Bytes) {
  for (const size_t size : {0u, 1u, 1000u}) {
    SCOPED_TRACE(size);
    const std::string data = SampleBytes(size, 900u + static_cast<unsigned>(size));
    WriteBytes(*dir_ / "md5.bin", data);
    // md5 -r prints the 32 hex digits first, then the file name.
    const ProgramRun tool = OpenSsl({"md5", "-r", *dir_ / "md5.bin"});
    ASSERT_EQ(tool.exitCode, 0);
    // A caller's buffer of exactly 33 bytes followed by bytes that must stay untouched.
    char buffer[48];
    // Filling with 'Z' shows any byte written past the 33rd.
    std::memset(buffer, 'Z', sizeof buffer);
    TAK_MD5(data.data(), static_cast<int>(size), buffer);
    EXPECT_EQ(std::string(buffer), tool.out.substr(0, 32));
    // Bytes 33 and beyond must still be 'Z': the call writes 32 digits and one NUL.
    EXPECT_EQ(std::string(buffer + 33, sizeof buffer - 33), std::string(sizeof buffer - 33, 'Z'));
  }
}

// Bad arguments still write a NUL into the first byte, so the previous text is gone.
TEST(TakMd5, BadArgumentsLeaveAnEmptyText) {
  char hex[33] = "previous";
  TAK_MD5(nullptr, 4, hex);
  EXPECT_STREQ(hex, "");
  std::strcpy(hex, "previous");
  TAK_MD5("data", -1, hex);
  EXPECT_STREQ(hex, "");
  TAK_MD5("data", 4, nullptr);  // nothing to write into: no crash
}

}  // namespace
}  // namespace tessel::tak_test

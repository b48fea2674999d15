// Digests, passwords, keys and certificates, AES, uuids.
//
// Keys and certificates are made by libcrypto in the shapes charts expect:
// RSA keys as PKCS #1 ("RSA PRIVATE KEY"), EC and DSA keys in their
// traditional forms, Ed25519 keys as PKCS #8; certificates are X.509 v3
// with a 128-bit random serial, the subject's common name only, and the key
// usages of a TLS server and client.
#include <crypt.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "lib/chart/funcs.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha1.h"
#include "lib/crypto/sha256.h"
#include "lib/json/base64.h"

namespace qo::chart::funcs {

namespace {

// Registers the crypto template functions and holds the helpers behind them. AddCrypto at the end
// wires template names to lambdas, which unpack their arguments and call the helpers. The
// certificate functions all end in Certificate, which obtains a key, reads the CA if one is given,
// and has MakeCertificate build and sign. A certificate travels between template calls as an
// object holding two PEM texts, so a CA is parsed again each time it signs. libcrypto objects live
// in the owning handles declared here, so an early return on failure frees them; raw pointers
// passed to helpers are borrowed.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// EVP_Digest sets n to the digest's real length, 20 bytes for SHA-1 and 64 for SHA-512, so only
// that part of the buffer is turned into hex.
std::string Digest(const EVP_MD* md, std::string_view s) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), buf, &n, md, nullptr);
  return Hex(buf, n);
}

// The pointer from BIO_get_mem_data points into the BIO's own memory, so the text is copied out
// here, before the caller's handle frees the BIO.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Base64(std::string_view s) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return out;
}

// ---- Passwords.

Result<std::string> Bcrypt(const std::string& password) {
  // With no random bytes passed in, crypt_gensalt_rn draws them from the system itself. The result
  // is a setting string holding the prefix, cost 10 (2^10 rounds) and the salt, which crypt_rn
  // reads back below.
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  if (crypt_gensalt_rn("$2a$", 10, nullptr, 0, salt.data(), static_cast<int>(salt.size())) == nullptr) {
    return Fail("bcrypt: cannot make a salt");
  }
  // crypt_data is a large work area, so it goes on the heap. Having one per call also avoids the
  // static buffer plain crypt() shares between callers.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), salt.data(), data.get(), sizeof(crypt_data));
  // Failure can show up as a null pointer or as a text starting with '*', which no real hash does,
  // so both are checked.
  if (hash == nullptr || hash[0] == '*') return Fail("bcrypt: cannot hash the password");
  return std::string(hash);
}

// The Master Password algorithm: a site password from the user's name and
// master password, the site's name and a counter, in one of the templates.
const std::map<std::string, std::vector<std::string>, std::less<>>& PasswordTemplates() {
  // Each letter stands for a character class that PasswordClass resolves, and each list is one
  // password type. The order within a list matters: DerivePassword picks by index, so reordering
  // or adding an entry changes passwords already derived. DerivePassword spends one seed byte on
  // the choice and one per letter, so with a 32-byte seed a template can have at most 31 letters.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTemplates = {
      {"maximum", {"anoxxxxxxxxxxxxxxxxx", "axxxxxxxxxxxxxxxxxno"}},
      {"long",
       {"CvcvnoCvcvCvcv", "CvcvCvcvnoCvcv", "CvcvCvcvCvcvno", "CvccnoCvcvCvcv", "CvccCvcvnoCvcv", "CvccCvcvCvcvno",
        "CvcvnoCvccCvcv", "CvcvCvccnoCvcv", "CvcvCvccCvcvno", "CvcvnoCvcvCvcc", "CvcvCvcvnoCvcc", "CvcvCvcvCvccno",
        "CvccnoCvccCvcv", "CvccCvccnoCvcv", "CvccCvccCvcvno", "CvcvnoCvccCvcc", "CvcvCvccnoCvcc", "CvcvCvccCvccno",
        "CvccnoCvcvCvcc", "CvccCvcvnoCvcc", "CvccCvcvCvccno"}},
      {"medium", {"CvcnoCvc", "CvcCvcno"}},
      {"short", {"Cvcn"}},
      {"basic", {"aaanaaan", "aannaaan", "aaannaaa"}},
      {"pin", {"nnnn"}},
  };
  return kTemplates;
}

// The order of characters in a class is part of the algorithm, since DerivePassword indexes into
// it with a seed byte. An unknown letter yields a single space, so the result is never empty and
// the modulo there never divides by zero.
std::string_view PasswordClass(char c) {
  switch (c) {
    case 'V': return "AEIOU";
    case 'C': return "BCDFGHJKLMNPQRSTVWXYZ";
    case 'v': return "aeiou";
    case 'c': return "bcdfghjklmnpqrstvwxyz";
    case 'A': return "AEIOUBCDFGHJKLMNPQRSTVWXYZ";
    case 'a': return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";
    case 'n': return "0123456789";
    case 'o': return "@&%?,=[]_:-+*$#!'^~;()/.";
    case 'x': return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz0123456789!@#$%^&*()";
    default: return " ";
  }
}

// Four bytes, highest first, whatever the machine's byte order: 300 becomes 00 00 01 2c. The
// braced list keeps the zero bytes, which a C string would stop at.
std::string BigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Works in two stages: scrypt turns the master password and user name into a 64-byte key, then an
// HMAC under that key over the site name and counter gives the seed for the characters. The same
// inputs therefore give the same password, and raising the counter gives a new one for the same
// site.
Result<std::string> DerivePassword(uint32_t counter, const std::string& type, const std::string& password,
                                   const std::string& user, const std::string& site) {
  auto it = PasswordTemplates().find(type);
  // An unknown type is not a failure: the message becomes the function's result and ends up in the
  // rendered text.
  if (it == PasswordTemplates().end()) return "cannot find password template " + type;
  static constexpr std::string_view kScope = "com.lyndir.masterpassword";
  // The length placed before the name counts bytes, not characters, so a non-ASCII name counts its
  // UTF-8 length.
  std::string salt = std::string(kScope) + BigEndian32(static_cast<uint32_t>(user.size())) + user;
  std::array<unsigned char, 64> key{};
  // N = 32768, r = 8 and p = 2 are fixed by the algorithm; another value would change every
  // password. They need 128 * 32768 * 8 bytes, 32 MiB, plus a little more, which exceeds
  // libcrypto's default limit, hence the explicit 64 MiB.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), 32768, 8, 2, 64 * 1024 * 1024, key.data(), key.size()) != 1) {
    return Fail("scrypt failed");
  }
  std::string seed_text = std::string(kScope) + BigEndian32(static_cast<uint32_t>(site.size())) + site +
                          BigEndian32(counter);
  crypto::Sha256Digest seed =
      crypto::HmacSha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), seed_text);
  const auto& templates = it->second;
  // Byte 0 of the seed picks the template: for "medium", with two, a byte of 7 gives 7 % 2 = 1,
  // "CvcCvcno".
  const std::string& tmpl = templates[seed[0] % templates.size()];
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    std::string_view chars = PasswordClass(tmpl[i]);
    // Byte i + 1 is used because byte 0 went to the template. For the letter 'n' a byte of 57
    // gives 57 % 10 = 7, the digit '7'.
    out += chars[seed[i + 1] % chars.size()];
  }
  return out;
}

// ---- Keys.

Result<PKey> GenerateKey(const std::string& type) {
  // Stays null if a branch fails or the type is unknown, so the single check at the end covers
  // every path.
  EVP_PKEY* key = nullptr;
  if (type == "rsa" || type.empty()) {
    // The bit count is read as a size_t from a variable argument list, where no conversion
    // happens, so the cast is required.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(4096));
  } else if (type == "ecdsa") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (type == "ed25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (type == "dsa") {
    // DSA takes two passes: first domain parameters with a 2048-bit p and a 256-bit q, then a key
    // made from them. The parameters have their own handle and are freed once the key exists.
    PKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* params = nullptr;
    if (pctx && EVP_PKEY_paramgen_init(pctx.get()) == 1 && EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 2048) == 1 &&
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 256) == 1 && EVP_PKEY_paramgen(pctx.get(), &params) == 1) {
      PKey p(params);
      PKeyCtx kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr));
      if (kctx && EVP_PKEY_keygen_init(kctx.get()) == 1) EVP_PKEY_keygen(kctx.get(), &key);
    }
  }
  if (key == nullptr) return Fail("error generating " + type + " key");
  return PKey(key);
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  // Ed25519 has no traditional encoding, so it takes the PKCS #8 writer. Neither call is given a
  // cipher, so the PEM text comes out unencrypted.
  int ok = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519
               ? PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return Fail("error encoding the private key");
  return BioText(b.get());
}

// `what` only prefixes the error texts. Input without any PEM header gets a message of its own,
// apart from PEM that holds something other than a readable private key.
Result<PKey> ParseKeyPem(const std::string& pem, std::string_view what) {
  if (pem.find("-----BEGIN") == std::string::npos) return Fail(fmt::format("{}: no PEM data in input", what));
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return Fail(fmt::format("{}: the PEM data is not a private key", what));
  return PKey(key);
}

// ---- Certificates.

Value CertificateValue(std::string cert, std::string key) {
  auto r = std::make_shared<lib_template::Record>("sprig.certificate");
  r->Set("Cert", Str(std::move(cert)));
  r->Set("Key", Str(std::move(key)));
  return Value(std::shared_ptr<const lib_template::Object>(r));
}

// Borrowed pointers: Certificate owns both objects and keeps them alive while MakeCertificate
// runs. They are set together or not at all.
struct Issuer {
  X509* cert = nullptr;  // null: self-signed
  EVP_PKEY* key = nullptr;
};

Status AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code whose keys to use: "hash" is computed from the subject's
  // public key and "keyid" is taken from the issuer's certificate.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Fail(fmt::format("error adding the certificate extension {}", OBJ_nid2sn(nid)));
  // X509_add_ext stores a copy, at the end because of -1, so the extension made here still has to
  // be freed.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return Ok();
}

Status AddAltNames(X509* x, const std::vector<std::string>& ips, const std::vector<std::string>& dns) {
  // Without names the extension is left out altogether instead of being written empty; the CA
  // functions come this way.
  if (ips.empty() && dns.empty()) return Ok();
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  auto free_names = [&] { GENERAL_NAMES_free(names); };
  for (const auto& d : dns) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
    GENERAL_NAME* g = GENERAL_NAME_new();
    // The set0 call hands the string to the name, and the push hands the name to the list, so
    // freeing the list releases everything, including on the early return for a bad address.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, g);
  }
  for (const auto& ip : ips) {
    ASN1_OCTET_STRING* o = a2i_IPADDRESS(ip.c_str());
    if (o == nullptr) {
      free_names();
      return Fail("error parsing ip: " + ip);
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_IPADD, o);
    sk_GENERAL_NAME_push(names, g);
  }
  // The list is encoded into the certificate, not kept by it, so it is freed whether or not this
  // succeeds.
  int ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  free_names();
  if (ok != 1) return Fail("error adding the subject alternative names");
  return Ok();
}

// Picks the digest from the signing key, which for an issued certificate is the CA's. Ed25519 and
// Ed448 hash internally and must be given none. EC follows the curve size: P-256 uses SHA-256,
// P-384 SHA-384 and P-521 SHA-512. Other keys, such as RSA, use SHA-256.
const EVP_MD* SignatureDigest(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) return nullptr;
  if (id == EVP_PKEY_EC) {
    int bits = EVP_PKEY_get_bits(key);
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

// A certificate for `key` named `cn`, valid from now for `days` days,
// signed by `issuer` (itself when none).
Result<std::string> MakeCertificate(const std::string& cn, const std::vector<std::string>& ips,
                                    const std::vector<std::string>& dns, int64_t days, bool is_ca, EVP_PKEY* key,
                                    const Issuer& issuer) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  std::array<uint8_t, 16> serial{};
  QO_TRY(crypto::RandomBytes(serial.data(), serial.size()));
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(days), 0, nullptr);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  // The subject has to be complete by now, because a self-signed certificate copies it as its
  // issuer name.
  X509_set_issuer_name(x.get(), issuer.cert ? X509_get_subject_name(issuer.cert) : name);
  // Must come before the extensions: the subject key identifier is a hash of this public key.
  X509_set_pubkey(x.get(), key);
  X509* signer = issuer.cert ? issuer.cert : x.get();
  QO_TRY(AddExt(x.get(), signer, NID_key_usage,
                is_ca ? "critical,digitalSignature,keyEncipherment,keyCertSign" : "critical,digitalSignature,keyEncipherment"));
  QO_TRY(AddExt(x.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth"));
  QO_TRY(AddExt(x.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  // Only a CA gets a subject key identifier; it is what certificates signed by that CA later refer
  // to.
  if (is_ca) QO_TRY(AddExt(x.get(), signer, NID_subject_key_identifier, "hash"));
  // A CA made by genCA has the identifier, but one brought in through buildCustomCert may lack it,
  // and then no reference is written. Self-signed certificates have no issuer certificate and skip
  // this too.
  if (issuer.cert && X509_get0_subject_key_id(issuer.cert) != nullptr) {
    QO_TRY(AddExt(x.get(), signer, NID_authority_key_identifier, "keyid"));
  }
  QO_TRY(AddAltNames(x.get(), ips, dns));
  EVP_PKEY* signing_key = issuer.key ? issuer.key : key;
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it. X509_sign returns the signature's size, so 0 means failure.
  if (X509_sign(x.get(), signing_key, SignatureDigest(signing_key)) == 0) return Fail("error signing the certificate");
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x.get());
  return BioText(b.get());
}

// A value that is not a list reads as empty. The CA functions rely on this when they pass an
// invalid Value for both name lists.
std::vector<std::string> Texts(const Value& v) {
  std::vector<std::string> out;
  if (v.kind() == Kind::kList) {
    for (const auto& e : v.AsList()) out.push_back(StrVal(e));
  }
  return out;
}

// Accepts any object with a text field of that name, so the check is on shape and not on the type
// name. Both failures report the type actually received.
Result<std::string> CertField(const Value& v, std::string_view field) {
  if (v.kind() != Kind::kObject) {
    return Fail("wrong type for value; expected sprig.certificate; got " + v.TypeName());
  }
  auto f = v.AsObject().Field(field);
  if (!f || f->kind() != Kind::kString) return Fail("wrong type for value; expected sprig.certificate; got " + v.TypeName());
  return f->AsString();
}

// Without `key_pem` a new RSA key is made, 2048 bits here against 4096 in GenerateKey. A null `ca`
// means self-signed. The key is always written out again by KeyPem, so a supplied RSA key in PKCS
// #8 form comes back as PKCS #1.
Result<Value> Certificate(const std::string& cn, const Value& ips, const Value& dns, int64_t days, bool is_ca,
                          const std::optional<std::string>& key_pem, const Value* ca) {
  PKey key;
  if (key_pem) {
    key = QO_TRY(ParseKeyPem(*key_pem, "parsing private key"));
  } else {
    PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    if (!k) return Fail("error generating RSA private key");
    key = std::move(k);
  }
  Issuer issuer;
  // Declared outside the block below because `issuer` points into them and MakeCertificate uses it
  // after the block ends.
  X509Ptr ca_cert;
  PKey ca_key;
  if (ca != nullptr) {
    std::string cert_pem = QO_TRY(CertField(*ca, "Cert"));
    std::string ca_key_pem = QO_TRY(CertField(*ca, "Key"));
    Bio b(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    ca_cert.reset(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    if (!ca_cert) return Fail("error parsing the CA certificate");
    ca_key = QO_TRY(ParseKeyPem(ca_key_pem, "error parsing the CA private key"));
    issuer = Issuer{ca_cert.get(), ca_key.get()};
  }
  std::string cert = QO_TRY(MakeCertificate(cn, Texts(ips), Texts(dns), days, is_ca, key.get(), issuer));
  std::string key_text = QO_TRY(KeyPem(key.get()));
  return CertificateValue(std::move(cert), std::move(key_text));
}

// ---- AES (AES-256-CBC with the password as key, a random IV in front).

std::array<unsigned char, 32> AesKey(const std::string& password) {
  std::array<unsigned char, 32> key{};
  for (size_t i = 0; i < key.size() && i < password.size(); ++i) key[i] = static_cast<unsigned char>(password[i]);
  return key;
}

Result<std::string> EncryptAES(const std::string& password, const std::string& plain) {
  auto key = AesKey(password);
  std::string padded = plain;
  // The padding is 1 to 16 bytes, each holding the count. 5 bytes of text get 11 bytes of value
  // 11; 16 bytes get a whole extra block, so the last byte is always a count that DecryptAES can
  // remove.
  size_t pad = 16 - plain.size() % 16;
  padded.append(pad, static_cast<char>(pad));
  std::string out(16 + padded.size(), '\0');
  // The IV is written straight into the first 16 bytes of the output, where the cipher setup below
  // reads it and DecryptAES later finds it.
  QO_TRY(crypto::RandomBytes(reinterpret_cast<uint8_t*>(out.data()), 16));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), reinterpret_cast<unsigned char*>(out.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + 16), &n,
                        reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size())) != 1) {
    return Fail("error encrypting");
  }
  return Base64(out);
}

// The failures read as the runtime errors sprig's decryption runs into.
Result<std::string> DecryptAES(const std::string& password, const std::string& text) {
  auto decoded = json::DecodeBase64(text);
  if (decoded.bad_at) return Fail(fmt::format("illegal base64 data at input byte {}", *decoded.bad_at));
  const auto& data = decoded.bytes;
  if (data.size() < 16) {
    return Fail(fmt::format("runtime error: slice bounds out of range [:16] with capacity {}", data.size()));
  }
  size_t n = data.size() - 16;
  if (n % 16 != 0) return Fail("crypto/cipher: input not full blocks");
  // An IV with nothing behind it must stop here, since the padding count is read from the last
  // byte of the text.
  if (n == 0) return Fail("runtime error: index out of range [-1]");
  auto key = AesKey(password);
  std::string plain(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), data.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, data.data() + 16,
                        static_cast<int>(n)) != 1) {
    return Fail("error decrypting");
  }
  // The last byte says how much to cut, and only that byte is examined. With 16 bytes decrypted
  // and a last byte of 11, 5 remain; a count of 16 leaves the empty text.
  size_t pad = static_cast<unsigned char>(plain.back());
  // The casts keep the difference signed for the message: 16 bytes with a count of 200 reports
  // [:-184], where unsigned arithmetic would wrap.
  if (pad > n) return Fail(fmt::format("runtime error: slice bounds out of range [:{}]", static_cast<int64_t>(n) - static_cast<int64_t>(pad)));
  plain.resize(n - pad);
  return plain;
}

}  // namespace

void AddCrypto(FuncMap& f) {
  f["sha1sum"] = StrFn1([](const std::string& s) { return Digest(EVP_sha1(), s); });
  f["sha256sum"] = StrFn1([](const std::string& s) { return crypto::Sha256Hex(s); });
  f["sha512sum"] = StrFn1([](const std::string& s) { return Digest(EVP_sha512(), s); });
  f["adler32sum"] = StrFn1([](const std::string& s) {
    // The inner call returns Adler-32's starting value, 1. The sum is printed in decimal, unlike
    // the hex digests above, so the empty text gives "1".
    return std::to_string(adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(s.data()),
                                  static_cast<uInt>(s.size())));
  });
  f["uuidv4"] = Function::Fixed(0, [](Args) -> Result<Value> {
    uint8_t b[16];
    QO_TRY(crypto::RandomBytes(b, 16));
    // Sets the version to 4 in the high half of byte 6 and the variant to binary 10 in the top
    // bits of byte 8: ff becomes 4f and bf. The third group thus starts with 4 and the fourth with
    // 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string h = Hex(b, 16);
    return Str(h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20));
  });
  f["randBytes"] = Function::Typed({Param::kInt}, false, [](Args a) -> Result<Value> {
    // Checked before the cast, which would turn a negative count into a huge size. The count is of
    // raw bytes, not of the result: 16 bytes come back as 24 base64 characters.
    if (a[0].AsInt() < 0) return Fail("runtime error: makeslice: len out of range");
    std::string b(static_cast<size_t>(a[0].AsInt()), '\0');
    QO_TRY(crypto::RandomBytes(reinterpret_cast<uint8_t*>(b.data()), b.size()));
    return Str(Base64(b));
  });

  // Passwords.
  f["bcrypt"] = Function::Typed({Param::kString}, false, [](Args a) -> Result<Value> {
    return Str(QO_TRY(Bcrypt(a[0].AsString())));
  });
  f["htpasswd"] = Function::Typed({Param::kString, Param::kString}, false, [](Args a) -> Result<Value> {
    const std::string& user = a[0].AsString();
    // A colon separates name and hash in an htpasswd line, so the name cannot contain one. The
    // message is returned as the result, not as a failure.
    if (user.find(':') != std::string::npos) return Str("invalid username: " + user);
    return Str(user + ":" + QO_TRY(Bcrypt(a[1].AsString())));
  });
  f["derivePassword"] =
      Function::Typed({Param::kInt, Param::kString, Param::kString, Param::kString, Param::kString}, false,
                      [](Args a) -> Result<Value> {
                        return Str(QO_TRY(DerivePassword(static_cast<uint32_t>(a[0].AsInt()), a[1].AsString(),
                                                         a[2].AsString(), a[3].AsString(), a[4].AsString())));
                      });

  // Keys and certificates.
  f["genPrivateKey"] = Function::Typed({Param::kString}, false, [](Args a) -> Result<Value> {
    const std::string& type = a[0].AsString();
    // An unknown type comes back as text in the output, so GenerateKey sees only types it handles.
    // The empty type passes and means RSA.
    if (!type.empty() && type != "rsa" && type != "dsa" && type != "ecdsa" && type != "ed25519") {
      return Str("Unknown type " + type);
    }
    PKey key = QO_TRY(GenerateKey(type));
    return Str(QO_TRY(KeyPem(key.get())));
  });
  f["genCA"] = Function::Typed({Param::kString, Param::kInt}, false, [](Args a) -> Result<Value> {
    return Certificate(a[0].AsString(), Value(), Value(), a[1].AsInt(), true, std::nullopt, nullptr);
  });
  f["genCAWithKey"] = Function::Typed({Param::kString, Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    return Certificate(a[0].AsString(), Value(), Value(), a[1].AsInt(), true, a[2].AsString(), nullptr);
  });
  f["genSelfSignedCert"] =
      Function::Typed({Param::kString, Param::kList, Param::kList, Param::kInt}, false, [](Args a) -> Result<Value> {
        return Certificate(a[0].AsString(), a[1], a[2], a[3].AsInt(), false, std::nullopt, nullptr);
      });
  f["genSelfSignedCertWithKey"] = Function::Typed(
      {Param::kString, Param::kList, Param::kList, Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
        return Certificate(a[0].AsString(), a[1], a[2], a[3].AsInt(), false, a[4].AsString(), nullptr);
      });
  f["genSignedCert"] = Function::Typed({Param::kString, Param::kList, Param::kList, Param::kInt, Param::kAny}, false,
                                       [](Args a) -> Result<Value> {
                                         return Certificate(a[0].AsString(), a[1], a[2], a[3].AsInt(), false,
                                                            std::nullopt, &a[4]);
                                       });
  f["genSignedCertWithKey"] =
      Function::Typed({Param::kString, Param::kList, Param::kList, Param::kInt, Param::kAny, Param::kString}, false,
                      [](Args a) -> Result<Value> {
                        // The CA is the fifth argument and the key's PEM text the sixth, while
                        // Certificate takes them the other way round.
                        return Certificate(a[0].AsString(), a[1], a[2], a[3].AsInt(), false, a[5].AsString(), &a[4]);
                      });
  f["buildCustomCert"] = Function::Typed({Param::kString, Param::kString}, false, [](Args a) -> Result<Value> {
    auto cert = json::DecodeBase64(a[0].AsString());
    if (cert.bad_at) return Fail("unable to decode base64 certificate");
    auto key = json::DecodeBase64(a[1].AsString());
    if (key.bad_at) return Fail("unable to decode base64 private key");
    std::string cert_pem(cert.bytes.begin(), cert.bytes.end());
    std::string key_pem(key.bytes.begin(), key.bytes.end());
    Bio cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    // The certificate and the key are parsed only to reject bad input; the decoded texts
    // themselves are returned unchanged. Further certificates after the first, such as a chain,
    // therefore stay in "Cert".
    X509Ptr x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!x) return Fail("unable to decode certificate");
    Bio kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    PKey k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!k) return Fail("unable to decode private key");
    return CertificateValue(std::move(cert_pem), std::move(key_pem));
  });

  // AES.
  f["encryptAES"] = Function::Typed({Param::kString, Param::kString}, false, [](Args a) -> Result<Value> {
    return Str(QO_TRY(EncryptAES(a[0].AsString(), a[1].AsString())));
  });
  f["decryptAES"] = Function::Typed({Param::kString, Param::kString}, false, [](Args a) -> Result<Value> {
    return Str(QO_TRY(DecryptAES(a[0].AsString(), a[1].AsString())));
  });
}

}  // namespace qo::chart::funcs

/*
 * Accepts a printer by the name in its certificate instead of by a chain of trust.
 * newPrinterContext makes a client context and passes it to requireSerial, which registers
 * verifyPrinter together with the caller's PeerCheck. OpenSSL then runs it in a full handshake,
 * and the findings stay in that PeerCheck for the caller to read.
 */
#include "internal/bambu/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace tarvo::bambu {

namespace {

// Replaces OpenSSL's chain verification: the chain is not required to be
// trusted, only the leaf's subject common name must equal the serial.
int verifyPrinter(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<PeerCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  // Recorded before the comparison, so a failed handshake still leaves the name for an error text.
  check->sawCertificate = true;
  auto name = commonName(leaf);
  check->foundName = name.value_or("");
  if (!name || *name != check->serial) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

std::optional<std::string> commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!subject) return std::nullopt;
  // Starting from -1 finds the first common name; later ones are ignored.
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i < 0) return std::nullopt;
  X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
  ASN1_STRING* data = e ? X509_NAME_ENTRY_get_data(e) : nullptr;
  if (!data) return std::nullopt;
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

void requireSerial(SSL_CTX* ctx, PeerCheck* check) {
  // Without SSL_VERIFY_PEER a client would carry on after a failed check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPrinter, check);
}

SSL_CTX* newPrinterContext(PeerCheck* check) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  requireSerial(ctx, check);
  return ctx;
}

}  // namespace tarvo::bambu

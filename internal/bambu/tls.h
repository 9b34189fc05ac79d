// The printers' own certificates: no trusted chain, but the first certificate
// must name the printer's serial. The check runs inside the TLS handshake, so
// no credential is ever sent to a peer that fails it.
#pragma once

#include <optional>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace tarvo::bambu {

// What the check saw; lives as long as the SSL_CTX it is installed on.
struct PeerCheck {
  std::string serial;
  bool sawCertificate = false;
  std::string foundName;  // the common name of the first certificate
};

// Installs the check on ctx: peer verification on, the chain's trust
// replaced by the common name test.
void requireSerial(SSL_CTX* ctx, PeerCheck* check);

// A new client context (TLS 1.2 or later) carrying the check.
SSL_CTX* newPrinterContext(PeerCheck* check);

std::optional<std::string> commonName(X509* cert);

}  // namespace tarvo::bambu

// Linked into every test process. Tests may end while threads of the code under test still use
// OpenSSL (a controller link's receiver, a proxy's connections); OpenSSL's own clean-up at exit
// would free the locks and tables those threads are using. The operating system reclaims it all.
#include <openssl/crypto.h>

namespace {
[[maybe_unused]] const int kOpenSSLKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}  // namespace

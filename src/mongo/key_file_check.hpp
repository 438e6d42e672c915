#pragma once
// The TLS files of a connection string, looked at before the client library reads them.

#include <mongoc/mongoc.h>

#include "core/result.hpp"

namespace quorvel::mongo {

// OpenSSL, given a key file protected by a passphrase and no passphrase to go with it, asks for
// one on the terminal or on standard input, which holds the request lines; and a file that is
// no regular file (a FIFO, a device) would hold the connection for good. Such files are
// refused here as invalid arguments that name them.
Result<void> check_tls_files(const mongoc_uri_t* uri);

}  // namespace quorvel::mongo

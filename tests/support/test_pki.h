/* SPDX-License-Identifier: Apache-2.0 */
// Test certificates generated at test time with the openssl command line tool:
// a CA, a second unrelated CA, a server certificate for "localhost"
// (SAN DNS:localhost, IP:127.0.0.1) signed by the first CA, with its key, and a
// certificate of the same CA for another name.
// Files live in a private temporary directory that is removed at process exit.
#ifndef TARSIO_TEST_PKI_H
#define TARSIO_TEST_PKI_H

#include <string>

namespace tarsio_test {

struct TestPki {
    std::string dir;            // temporary directory holding the files
    std::string ca_cert;        // path of the CA certificate (PEM)
    std::string ca_key;         // path of the CA key
    std::string other_ca_cert;  // path of an unrelated CA certificate (PEM)
    std::string other_ca_key;
    std::string server_cert;   // path of the "localhost" server certificate (PEM)
    std::string server_key;    // path of its key (PEM)
    std::string server_chain;  // server certificate followed by the CA certificate
    // A certificate from the same CA for another name only (SAN DNS:other.invalid,
    // no address): what a server with the wrong identity presents.
    std::string wrong_name_cert;
    std::string wrong_name_key;

    std::string ca_cert_pem;  // file contents, for credential records
    std::string other_ca_cert_pem;

    // Generated once per process (thread-safe); ok() is false when openssl failed.
    static const TestPki &get();
    bool ok() const { return !server_key.empty(); }
};

// Reads a whole file; empty on failure.
std::string read_file(const std::string &path);

}  // namespace tarsio_test

#endif  // TARSIO_TEST_PKI_H

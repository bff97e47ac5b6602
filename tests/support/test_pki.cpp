// SPDX-License-Identifier: Apache-2.0
#include "test_pki.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarsio_test {

namespace {

// Builds a throwaway certificate set by running the openssl tool through the shell. On its first
// call, TestPki::get() runs generate(), which makes a temporary directory, two CAs and two leaf
// certificates, and then stores the paths and PEM texts that tests read. The directory name is
// kept in g_pki_dir so that an exit handler can remove the files. A failed step ends generation
// with server_key still empty, which is what ok() checks.
std::string g_pki_dir;  // removed at exit

void remove_pki_dir() {
    if (!g_pki_dir.empty()) {
        // The error_code overload reports a failed removal without throwing, since an exception
        // leaving an exit handler would terminate the process.
        std::error_code ec;
        std::filesystem::remove_all(g_pki_dir, ec);
    }
}

// The command goes through the shell, so callers put paths in single quotes. Output is discarded,
// and a nonzero exit status counts as failure.
bool run(const std::string &cmd) {
    std::string full = cmd + " >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// A self-signed CA with an EC P-256 key (fast to generate, understood by every TLS stack here).
bool make_ca(const std::string &dir, const std::string &name, const std::string &cn) {
    // -nodes leaves the key unencrypted, so the later signing commands don't stop to ask for a
    // passphrase.
    return run(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -keyout '" +
        dir + "/" + name + ".key' -out '" + dir + "/" + name +
        ".crt'"
        " -subj '/CN=" +
        cn +
        "'"
        " -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
}

TestPki generate() {
    TestPki pki;
    char tmpl[] = "/tmp/tarsio-pki-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl has to be a writable array and not a
    // pointer to a literal.
    if (mkdtemp(tmpl) == nullptr) {
        return pki;
    }
    std::string dir = tmpl;
    // Recorded before openssl runs, so a half-finished set is removed at exit too.
    g_pki_dir = dir;
    std::atexit(remove_pki_dir);

    if (!make_ca(dir, "ca", "Tarsio Test CA") || !make_ca(dir, "other_ca", "Unrelated Test CA")) {
        return pki;
    }
    // The extensions are handed over at signing through -extfile, because openssl x509 -req
    // doesn't copy them from the request by default.
    if (!write_file(dir + "/server.ext",
                    "basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=DNS:localhost,IP:127.0.0.1\n")) {
        return pki;
    }
    if (!run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
             " -keyout '" +
             dir + "/server.key' -out '" + dir + "/server.csr' -subj '/CN=localhost'") ||
        !run("openssl x509 -req -days 2 -in '" + dir + "/server.csr' -CA '" + dir + "/ca.crt' -CAkey '" +
             dir + "/ca.key' -CAcreateserial -out '" + dir + "/server.crt' -extfile '" + dir +
             "/server.ext'")) {
        return pki;
    }
    // Same CA, lifetime and usages as the server certificate, so a client that trusts the CA can
    // reject this one on its name alone.
    if (!write_file(dir + "/wrong_name.ext",
                    "basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=DNS:other.invalid\n") ||
        !run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
             " -keyout '" +
             dir + "/wrong_name.key' -out '" + dir + "/wrong_name.csr' -subj '/CN=other.invalid'") ||
        !run("openssl x509 -req -days 2 -in '" + dir + "/wrong_name.csr' -CA '" + dir + "/ca.crt' -CAkey '" +
             dir + "/ca.key' -CAcreateserial -out '" + dir + "/wrong_name.crt' -extfile '" + dir +
             "/wrong_name.ext'")) {
        return pki;
    }
    pki.wrong_name_cert = dir + "/wrong_name.crt";
    pki.wrong_name_key = dir + "/wrong_name.key";
    pki.dir = dir;
    pki.ca_cert = dir + "/ca.crt";
    pki.ca_key = dir + "/ca.key";
    pki.other_ca_cert = dir + "/other_ca.crt";
    pki.other_ca_key = dir + "/other_ca.key";
    pki.server_cert = dir + "/server.crt";
    pki.server_chain = dir + "/server_chain.crt";
    pki.ca_cert_pem = read_file(pki.ca_cert);
    pki.other_ca_cert_pem = read_file(pki.other_ca_cert);
    // The leaf goes first and its issuer after it, the order in which TLS sends a chain.
    if (!write_file(pki.server_chain, read_file(pki.server_cert) + pki.ca_cert_pem)) {
        return pki;
    }
    pki.server_key = dir + "/server.key";  // set last: ok() means everything is in place
    return pki;
}

}  // namespace

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const TestPki &TestPki::get() {
    // A function-local static is initialised once even with concurrent callers, and a failed
    // result is kept too: later calls don't try again.
    static const TestPki pki = generate();
    return pki;
}

}  // namespace tarsio_test

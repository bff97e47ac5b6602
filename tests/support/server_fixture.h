/* SPDX-License-Identifier: Apache-2.0 */
// Local HTTP(S) server and certificates for the download and sync tests.
#ifndef TARSIO_SYNC_SERVER_FIXTURE_H
#define TARSIO_SYNC_SERVER_FIXTURE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace synctest {

// A private temporary directory, removed with everything in it.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

// CA, unrelated CA and a server certificate for "localhost" only (no IP
// name), generated once per process with the openssl command line tool.
struct Pki {
    std::string ca_pem;
    std::string other_ca_pem;
    std::string server_cert;
    std::string server_key;
    static const Pki &get();
    bool ok() const { return !ca_pem.empty(); }
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// The scripted server of script_server.py, run as a child process.
class ScriptServer {
   public:
    explicit ScriptServer(bool tls);
    ~ScriptServer();
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // URL on the host name the certificate carries.
    std::string url(const std::string &path) const;
    std::string url_on(const std::string &host, const std::string &path) const;
    // Serves data with 200 and Content-Length.
    void put(const std::string &path, const std::string &data) const;
    // Sends the pieces one write each, then optionally closes.
    void script(const std::string &path, const std::vector<std::string> &pieces, bool close = false,
                int delay_ms = 0) const;
    void remove(const std::string &path) const;
    // Everything received so far.
    std::string requests() const;

   private:
    bool tls_;
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A loopback port with nothing listening on it.
int closed_port();

}  // namespace synctest

#endif

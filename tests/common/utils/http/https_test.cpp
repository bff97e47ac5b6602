// SPDX-License-Identifier: Apache-2.0
// HTTP/1.1 client: URL parsing, the response parser fed in every split, and
// whole exchanges against local plain and TLS servers.
#include "https.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "download.h"
#include "scoped_test_ca.h"
#include "scratch_io.h"
#include "server_fixture.h"
#include "tg_log.h"
#include "tls_peer.h"

using synctest::Pki;
using synctest::ScriptServer;

namespace {

// Tests the HTTP client from the inside out: parse_url on plain texts, http_parse on bytes fed by
// hand, then requests and downloads against local servers, and last the TLS handshake against
// openssl servers. An https_context_t carries connection, receive buffer and body from call to
// call; it is set up with http_init or https_init before use and closed after a connection. The
// client may move the body buffer, so tests free hi.body after a response, not the pointer they
// passed in. The trusted CA, the download deadline and the log level are process-wide, and tests
// that change them put them back.
struct QuietLog : ::testing::Environment {
    // SYNC_TEST_LOG=<level> shows the client's log while debugging.
    void SetUp() override {
        const char *lvl = getenv("SYNC_TEST_LOG");
        log_set_level(lvl ? (uint8_t)atoi(lvl) : (uint8_t)(LOG_LEVEL_ERROR + 1));
    }
};
// The variable exists so that the registration runs during static initialisation, before main
// starts the tests. GoogleTest takes ownership of the object, so it is not deleted here.
const auto *kQuiet = ::testing::AddGlobalTestEnvironment(new QuietLog);

// ---------------------------------------------------------------- parse_url

struct UrlCase {
    const char *url;
    int https;
    const char *host, *port, *path;
};

TEST(ParseUrl, SplitsSchemeHostPortAndPath) {
    const std::string long_path = "/" + std::string(300, 'p');
    const UrlCase cases[] = {
        {"http://h/a.jpg", 0, "h", "80", "/a.jpg"},
        {"https://h:8443", 1, "h", "8443", "/"},
        {"https://h:65535/x", 1, "h", "65535", "/x"},
        {"https://h:123456789/x", 1, "h", "1234567", "/x"},
        {"https://h/a/b?sig=1&x=2", 1, "h", "443", "/a/b?sig=1&x=2"},
        {"h.example/x", 0, "h.example", "80", "/x"},
        {"HTTPS://h/x", 0, "HTTPS", "", "//h/x"},
    };
    for (const auto &c : cases) {
        // 9 is neither result, so the check fails if parse_url leaves the flag unwritten.
        uint8_t https = 9;
        char host[256], port[8], path[256];
        EXPECT_EQ(0, parse_url(c.url, &https, host, port, path));
        EXPECT_EQ(c.https, https) << c.url;
        EXPECT_STREQ(c.host, host) << c.url;
        EXPECT_STREQ(c.port, port) << c.url;
        EXPECT_STREQ(c.path, path) << c.url;
    }
    uint8_t https;
    char host[256], port[8], path[256];
    parse_url(("http://h" + long_path).c_str(), &https, host, port, path);
    // The path has 301 characters and is cut to 255 plus the terminator; parse_url does not report
    // the cut.
    EXPECT_EQ(255u, strlen(path));
}

// ------------------------------------------------------------------ parser

// Drives the parser as the read loop does: each piece is appended behind
// the bytes still held, then parsed. Returns the parser results.
struct Feeder {
    https_context_t hi;
    std::vector<int> results;
    // The body has to come from malloc because the parser resizes it to suit the response. The
    // small default makes growth, or its absence, visible in body_size.
    explicit Feeder(int capacity = 16) {
        http_init(&hi, 1);
        hi.body = (char *)malloc((size_t)capacity);
        hi.body_size = capacity;
    }
    ~Feeder() { free(hi.body); }
    // http_parse consumes what it can and leaves an unfinished rest in r_buf, with r_len telling
    // how much. A result of 0 asks for more bytes, 1 means the response is finished, and -1 means
    // the parser stopped.
    int feed(const std::string &piece) {
        EXPECT_LE((size_t)hi.r_len + piece.size(), (size_t)HTTPS_RECV_BUF_SIZE);
        memcpy(hi.r_buf + hi.r_len, piece.data(), piece.size());
        hi.r_len += (int32_t)piece.size();
        // The terminator lies behind the counted bytes and is not part of r_len.
        hi.r_buf[hi.r_len] = '\0';
        int r = http_parse(&hi);
        results.push_back(r);
        return r;
    }
    std::string body() const { return std::string(hi.body, (size_t)hi.body_len); }
};

TEST(HttpParse, ContentLengthBodyOverThreeReads) {
    Feeder f;
    EXPECT_EQ(0, f.feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe"));
    EXPECT_EQ(0, f.feed("l"));
    EXPECT_EQ(1, f.feed("lo"));
    EXPECT_EQ(200, f.hi.response.status);
    EXPECT_EQ("hello", f.body());
    EXPECT_EQ('\0', f.hi.body[5]);
    // The buffer was sized from the length header: 5 bytes and one for the terminator, down from
    // 16.
    EXPECT_EQ(6, f.hi.body_size);
    EXPECT_TRUE(f.hi.complete);
}

// Every way of cutting a chunked response into three reads, chunk
// boundaries, the CR/LF pairs and the empty header line included.
TEST(HttpParse, ChunkedBodyInEverySplitOfThreeReads) {
    const std::string resp =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    for (size_t i = 1; i < resp.size(); i++) {
        // j starts at i, which makes the middle piece empty; it is then skipped, so splits into
        // two reads are covered too.
        for (size_t j = i; j < resp.size(); j++) {
            Feeder f;
            f.feed(resp.substr(0, i));
            // Feeding ends at the first nonzero result, since a finished or failed parser takes no
            // more input.
            if (f.results.back() == 0 && j > i) {
                f.feed(resp.substr(i, j - i));
            }
            if (f.results.back() == 0) {
                f.feed(resp.substr(j));
            }
            ASSERT_EQ(1, f.results.back()) << "split at " << i << "," << j;
            ASSERT_EQ("hello world", f.body()) << "split at " << i << "," << j;
            // For a chunked body this field holds the sum of the chunk sizes, here 5 + 6.
            ASSERT_EQ(11, f.hi.response.content_length);
            ASSERT_TRUE(f.hi.complete);
        }
    }
}

TEST(HttpParse, ChunkedBodyOneByteAtATime) {
    // Header name and value are matched in any case. The chunk size is hexadecimal, so "a"
    // announces 10 bytes, and the extension after the semicolon is skipped.
    const std::string resp =
        "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\na;ext=1\r\n0123456789\r\n0\r\n\r\n";
    Feeder f;
    for (char c : resp) {
        if (f.feed(std::string(1, c)) != 0) {
            break;
        }
    }
    EXPECT_EQ(1, f.results.back());
    EXPECT_EQ("0123456789", f.body());
}

TEST(HttpParse, HeaderLines) {
    Feeder f;
    EXPECT_EQ(1, f.feed("HTTP/1.1 302 Found\r\nContent-Length:5\r\nLocation: http://x/y z\r\n"
                        "Set-Cookie: a=b; path=/\r\nConnection: close\r\n\r\nhello"));
    EXPECT_EQ(302, f.hi.response.status);
    EXPECT_EQ(0, f.hi.response.content_length);  // no blank after the colon: ignored
    EXPECT_EQ("", f.body());
    EXPECT_STREQ("http://x/y", f.hi.response.location);
    EXPECT_STREQ("a=b;", f.hi.response.cookie);
    EXPECT_EQ(1, f.hi.response.close);
}

TEST(HttpParse, BytesAfterContentLengthBodyStopTheParser) {
    Feeder f;
    // Two bytes belong to the body and five are left over. The result is -1 while complete is set,
    // so the two must be read separately: complete speaks of the body, the result of the whole
    // input.
    EXPECT_EQ(-1, f.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"));
    EXPECT_EQ("ok", f.body());
    EXPECT_TRUE(f.hi.complete);
}

TEST(HttpParse, InvalidSizesStopBeforeAnyAllocation) {
    // Each size breaks a different rule. 4294967297 would wrap to 1 in 32 bits; 67108865 and
    // hexadecimal 4000001 are the same number, one above 64 MiB; "12abc" starts like a valid
    // number; the rest are negative, too wide or not hexadecimal.
    const char *heads[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 4294967297\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffff\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const char *h : heads) {
        Feeder f;
        EXPECT_EQ(-1, f.feed(h)) << h;
        EXPECT_TRUE(f.hi.bad_length) << h;
        // Still the 16 bytes from Feeder, so the refusal came before any resize.
        EXPECT_EQ(16, f.hi.body_size) << h;
        EXPECT_FALSE(f.hi.complete) << h;
    }
    Feeder f;  // chunk data not followed by its line end
    // After the two bytes "ab" a line end is due, but "XY" follows.
    EXPECT_EQ(-1, f.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY3\r\n"));
    EXPECT_TRUE(f.hi.bad_length);
}

// A context's own limit (a picture's, an order's): a larger Content-Length is
// refused before the body buffer grows, a chunked body once its running total
// passes it; with a sink the body never goes into the buffer at all.
TEST(HttpParse, ContextLimitAndSink) {
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        int last;      // result of the last piece
        bool refused;  // bad_length
    };
    // The limit of 1000 is itself allowed. Chunk sizes are hexadecimal: 258 is 600 bytes and 190
    // is 400, together exactly 1000; 191 makes it 1001 and is refused at the size line, before its
    // data arrives. An accepted case ends with 0 because its body is still outstanding.
    const Case cases[] = {
        {"length at the limit", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"}, 0, false},
        {"length above", {"HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n"}, -1, true},
        {"length far above", {"HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n"}, -1, true},
        {"chunks within",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n", std::string(600, 'a'),
          "\r\n190\r\n"},
         0,
         false},
        {"chunks passing it",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n", std::string(600, 'a'),
          "\r\n191\r\n"},
         -1,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f;
        f.hi.max_body = 1000;
        int r = 0;
        for (const std::string &p : c.pieces) r = f.feed(p);
        EXPECT_EQ(c.last, r);
        EXPECT_EQ(c.refused, f.hi.bad_length != 0);
        // 1001 is the limit plus the terminator.
        EXPECT_LE(f.hi.body_size, 1001);  // never grown past the limit
    }

    Feeder f;
    std::string got;
    f.hi.max_body = 1000;
    f.hi.sink_arg = &got;
    // A lambda without captures converts to the plain function pointer the context holds, so the
    // target string travels in sink_arg. Returning 0 lets the parser go on.
    f.hi.sink = [](void *arg, const char *data, int32_t len) {
        static_cast<std::string *>(arg)->append(data, (size_t)len);
        return 0;
    };
    EXPECT_EQ(0, f.feed("HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n" + std::string(500, 'x')));
    EXPECT_EQ(1, f.feed(std::string(400, 'y')));
    EXPECT_EQ(std::string(500, 'x') + std::string(400, 'y'), got);
    // body_len counts the bytes given to the sink, while the buffer keeps its 16 bytes. With a
    // sink set, body_len therefore says nothing about what hi.body holds.
    EXPECT_EQ(900, f.hi.body_len);
    EXPECT_EQ(16, f.hi.body_size);
    EXPECT_TRUE(f.hi.complete);
}

TEST(HttpParse, ResponseWithoutLengthEndsWithItsHeaders) {
    Feeder f;
    // With neither a length nor chunking, the empty line ends the response; the parser does not
    // wait for the peer to close.
    EXPECT_EQ(1, f.feed("HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n"));
    EXPECT_EQ(204, f.hi.response.status);
    EXPECT_EQ(0, f.hi.body_len);
}

// ------------------------------------------------------ against real servers

class HttpsServer : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(Pki::get().ok()) << "openssl could not generate the test certificates";
        ASSERT_TRUE(tls_.ok());
        ASSERT_TRUE(plain_.ok());
    }

    static int download(const std::string &url, std::string *body) {
        download_chunk_t chunk = {nullptr, 0};
        int r = http_download(url.c_str(), &chunk);
        if (r == 0) {
            EXPECT_NE(nullptr, chunk.memory);
            // Behind the counted bytes stands a terminator, so the body can also be read as text
            // when it holds no zero byte.
            EXPECT_EQ('\0', chunk.memory[chunk.size]);
            body->assign(chunk.memory, (size_t)chunk.size);
            free(chunk.memory);
        } else {
            EXPECT_EQ(nullptr, chunk.memory);
        }
        return r;
    }

    tarsio_test::ScopedTestCa test_ca_{Pki::get().ca_pem};
    ScriptServer tls_{true};
    ScriptServer plain_{false};
};

TEST_F(HttpsServer, DownloadsOverVerifiedTlsAndPlainTcp) {
    // The length is given because the text contains zero bytes; without it the string would end
    // after 8 of the 11.
    std::string picture("\x89PNG\r\n\x1a\n\0\0\x01", 11);
    picture += std::string(5000, 'x');
    tls_.put("/a.jpg", picture);
    plain_.put("/a.jpg", picture);
    std::string body;
    EXPECT_EQ(0, download(tls_.url("/a.jpg"), &body));
    EXPECT_TRUE(picture == body);
    body.clear();
    EXPECT_EQ(0, download(plain_.url("/a.jpg"), &body));
    EXPECT_TRUE(picture == body);
    // Pins the request byte for byte, including the port in the Host line.
    EXPECT_NE(std::string::npos,
              plain_.requests().find("GET /a.jpg HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: 127.0.0.1:" +
                                     std::to_string(plain_.port()) + "\r\nConnection: Keep-Alive\r\n\r\n"));
}

TEST_F(HttpsServer, BodiesSplitOverSeveralTlsRecords) {
    // The pieces break a response at its awkward places: inside the header name, inside a chunk's
    // data and between CR and LF. The client has to keep the unfinished part until the next read.
    tls_.script("/len", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nh", "el", "lo"});
    tls_.script("/chunked", {"HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n", "5\r\nhel", "lo",
                             "\r", "\n6\r", "\n world", "\r\n0", "\r\n\r\n"});
    std::string body;
    EXPECT_EQ(0, download(tls_.url("/len"), &body));
    EXPECT_EQ("hello", body);
    EXPECT_EQ(0, download(tls_.url("/chunked"), &body));
    EXPECT_EQ("hello world", body);
}

TEST_F(HttpsServer, UntrustedCertificateOrWrongHostFailsTheConnection) {
    tls_.put("/a", "x");
    std::string body;
    https_context_t hi;

    // The global holds a bare pointer, so the text behind it must outlive every connection made
    // with it.
    kor_tg_ca_cert = Pki::get().other_ca_pem.c_str();
    https_init(&hi, 1, 1);
    // -0x2700 is the mbedtls code for a certificate that failed verification, which tells this
    // failure from a network error.
    EXPECT_EQ(-0x2700, https_connect(&hi, "localhost", std::to_string(tls_.port()).c_str()));
    https_close(&hi);
    EXPECT_EQ(-1, download(tls_.url("/a"), &body));

    // Verification stays on even when the context asks for no check.
    https_init(&hi, 1, 0);
    EXPECT_EQ(-0x2700, https_connect(&hi, "localhost", std::to_string(tls_.port()).c_str()));
    https_close(&hi);

    // With the right CA back, the chain is valid and the name alone is wrong: the certificate is
    // accepted for localhost but not for 127.0.0.1.
    kor_tg_ca_cert = Pki::get().ca_pem.c_str();
    https_init(&hi, 1, 1);
    EXPECT_EQ(-0x2700, https_connect(&hi, "127.0.0.1", std::to_string(tls_.port()).c_str()));
    https_close(&hi);
    EXPECT_EQ(-1, download(tls_.url_on("127.0.0.1", "/a"), &body));
    EXPECT_EQ(0, download(tls_.url("/a"), &body));
}

TEST_F(HttpsServer, NotFoundAndRefusedConnection) {
    std::string body;
    // http_download reports any such answer as -1, whereas http_get below returns the status 404
    // and keeps the body.
    EXPECT_EQ(-1, download(tls_.url("/missing"), &body));

    https_context_t hi;
    http_init(&hi, 1);
    char *buf = (char *)malloc(256);
    EXPECT_EQ(404, http_get(&hi, plain_.url("/missing").c_str(), buf, 256));
    EXPECT_EQ("not found", std::string(hi.body, (size_t)hi.body_len));
    free(hi.body);
    https_close(&hi);

    int port = synctest::closed_port();
    http_init(&hi, 1);
    buf = (char *)malloc(256);
    // On failure the buffer stays where it was and receives the error text, so here buf itself is
    // freed.
    EXPECT_EQ(-1, http_get(&hi, ("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), buf, 256));
    EXPECT_EQ(0, strncmp(buf, "socket error: ", 14)) << buf;
    // -68 is -0x44, the mbedtls code for a failed connect.
    EXPECT_NE(nullptr, strstr(buf, "(-68)")) << buf;
    free(buf);
    https_close(&hi);
}

TEST_F(HttpsServer, PeerClosingEarlyKeepsWhatArrivedButIsNoDownload) {
    plain_.script("/short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, true);
    https_context_t hi;
    http_init(&hi, 1);
    char *buf = (char *)malloc(256);
    // http_get returns the status although 3 of the 10 announced bytes came. Callers that need the
    // whole body must look at complete, as the -1 from http_download below shows.
    EXPECT_EQ(200, http_get(&hi, plain_.url("/short").c_str(), buf, 256));
    EXPECT_EQ("abc", std::string(hi.body, (size_t)hi.body_len));
    EXPECT_FALSE(hi.complete);
    free(hi.body);
    https_close(&hi);

    std::string body;
    EXPECT_EQ(-1, download(plain_.url("/short"), &body));
    plain_.script("/huge", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc"}, true);
    EXPECT_EQ(-1, download(plain_.url("/huge"), &body));
    plain_.script("/nolen", {"HTTP/1.1 200 OK\r\n\r\nignored"}, true);
    // Without a length the bytes after the headers are not taken as body, so this is a successful
    // download of nothing. Callers must be ready for size 0.
    EXPECT_EQ(0, download(plain_.url("/nolen"), &body));
    EXPECT_EQ("", body);
}

TEST_F(HttpsServer, ConnectionIsReusedForTheSameServer) {
    tls_.put("/one", "1");
    tls_.put("/two", "22");
    https_context_t hi;
    http_init(&hi, 1);
    char *buf = (char *)malloc(256);
    EXPECT_EQ(200, http_get(&hi, tls_.url("/one").c_str(), buf, 256));
    // Passes the buffer and size left by the first response, because the original pointer may no
    // longer be valid.
    EXPECT_EQ(200, http_get(&hi, tls_.url("/two").c_str(), hi.body, hi.body_size));
    EXPECT_EQ("22", std::string(hi.body, (size_t)hi.body_len));
    free(hi.body);
    https_close(&hi);
    const std::string log = tls_.requests();
    // The log ties the second request to the connection that the first one opened.
    EXPECT_NE(std::string::npos, log.find("#conn 1\nGET /two "));
}

TEST_F(HttpsServer, PostSendsJsonAndRefusesWhatDoesNotFit) {
    plain_.put("/api", "{\"ok\":1}");
    https_context_t hi;
    http_init(&hi, 1);
    char *buf = (char *)malloc(256);
    EXPECT_EQ(200, http_post(&hi, plain_.url("/api").c_str(), "{\"a\":1}", buf, 256));
    EXPECT_EQ("{\"ok\":1}", std::string(hi.body, (size_t)hi.body_len));
    free(hi.body);
    buf = (char *)malloc(256);  // a failure writes its text into 256 bytes
    const std::string big = "\"" + std::string(1000, 'j') + "\"";
    // The 1002-character body does not fit the client's request buffer. It is refused as a whole:
    // the server's log, checked below, holds none of it.
    EXPECT_EQ(-1, http_post(&hi, plain_.url("/api").c_str(), big.c_str(), buf, 256));
    free(buf);
    https_close(&hi);
    const std::string log = plain_.requests();
    EXPECT_NE(std::string::npos,
              log.find("POST /api HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: 127.0.0.1:" +
                       std::to_string(plain_.port()) +
                       "\r\nConnection: Keep-Alive\r\nAccept: */*\r\nContent-Type: application/json; "
                       "charset=utf-8\r\nContent-Length: 7\r\n\r\n{\"a\":1}"));
    EXPECT_EQ(std::string::npos, log.find("jjjj"));
}

TEST_F(HttpsServer, StreamingChunkedPost) {
    tls_.script("/up", {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                        "2\r\nok\r\n0\r\n\r\n"});
    https_context_t hi;
    http_init(&hi, 1);
    // The steps of a streamed request have a fixed order: open, fill in the request fields, write
    // the header, write data, end it, read the answer. Fields changed after http_write_header
    // would no longer reach the server.
    ASSERT_EQ(0, http_open(&hi, tls_.url("/up").c_str()));
    strcpy(hi.request.method, "PUT");
    strcpy(hi.request.content_type, "text/plain");
    hi.request.chunked = 1;
    ASSERT_EQ(0, http_write_header(&hi));
    EXPECT_EQ(5, http_write(&hi, "hello", 5));
    // The 5 bytes are the closing chunk, "0" and two line ends.
    EXPECT_EQ(5, http_write_end(&hi));
    char *buf = (char *)malloc(64);
    EXPECT_EQ(201, http_read_chunked(&hi, buf, 64));
    EXPECT_EQ("ok", std::string(hi.body, (size_t)hi.body_len));
    free(hi.body);
    https_close(&hi);
    // The server logs the decoded body, so the chunk sizes do not appear before "hello".
    EXPECT_NE(std::string::npos,
              tls_.requests().find("PUT /up HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: localhost:" +
                                   std::to_string(tls_.port()) +
                                   "\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                                   "Connection: Keep-Alive\r\n\r\nhello"));

    http_init(&hi, 1);
    EXPECT_EQ(-1,
              http_open(&hi, ("http://127.0.0.1:" + std::to_string(synctest::closed_port()) + "/").c_str()));
    char text[128];
    // Takes no context, so the text describes the client's latest error; fetch it before another
    // call can replace it.
    http_strerror(text, sizeof(text));
    EXPECT_NE(nullptr, strstr(text, "NET - ")) << text;
    https_close(&hi);
}

TEST_F(HttpsServer, DescriptorsFrom1024OnAreWaitedOnSafely) {
    // A host application with many open files hands the client a socket
    // above the range select() can watch.
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    // Raises the soft limit as far as the hard limit allows; if that is still too low, the test is
    // skipped rather than failed.
    if (rl.rlim_cur < 1100) {
        rl.rlim_cur = rl.rlim_max < 1100 ? rl.rlim_max : 1100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 1100) {
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " is below 1100";
    }
    std::vector<int> held;
    // dup returns the lowest free number, so the loop fills the table up to 1030 and sockets
    // opened afterwards lie beyond the 1024 descriptors an fd_set can hold.
    for (int fd = dup(0); fd >= 0 && fd < 1030; fd = dup(0)) {
        held.push_back(fd);
    }
    ASSERT_GE(held.size(), 1000u);

    const std::string picture(70000, 'p');
    tls_.put("/p.jpg", picture);
    plain_.put("/p.jpg", picture);
    std::string body;
    // 70000 bytes need several reads, so the wait for data is used repeatedly, over TLS and then
    // over plain TCP.
    EXPECT_EQ(0, download(tls_.url("/p.jpg"), &body));
    EXPECT_TRUE(picture == body);
    body.clear();
    EXPECT_EQ(0, download(plain_.url("/p.jpg"), &body));
    EXPECT_TRUE(picture == body);
    for (int fd : held) {
        close(fd);
    }
}

TEST_F(HttpsServer, DripFedDownloadFailsAtItsDeadline) {
    // One byte every 200 ms keeps every single read short of its time-out;
    // only the whole download's deadline can end it.
    std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"};
    // A hundred pieces at 200 ms would take 20 s, far beyond the deadline of 1 s set below.
    for (int i = 0; i < 100; i++) {
        pieces.push_back("x");
    }
    tls_.script("/drip", pieces, false, 200);
    plain_.script("/drip", pieces, false, 200);
    tls_.put("/ok", "fine");
    http_download_set_deadline_ms(1000);
    for (const ScriptServer *server : {&tls_, &plain_}) {
        std::string body;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, download(server->url("/drip"), &body));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // The lower bound shows that the deadline ended the download and not an early error; 100
        // ms are left for rounding.
        EXPECT_GE(ms, 900);
        EXPECT_LT(ms, 3000);
    }
    // The deadline belongs to each download, not to the process.
    std::string body;
    EXPECT_EQ(0, download(tls_.url("/ok"), &body));
    EXPECT_EQ("fine", body);
    // Zero selects the default again, as the next line confirms.
    http_download_set_deadline_ms(0);
    EXPECT_EQ(HTTP_DOWNLOAD_DEADLINE_MS_DEFAULT, http_download_deadline_ms());
}

TEST_F(HttpsServer, ReusedTlsSetUpNeverStandsInForVerification) {
    tls_.put("/a", "x");
    std::string body;
    ASSERT_EQ(0, download(tls_.url("/a"), &body));  // leaves a session to resume with this server
    https_context_t hi;
    https_init(&hi, 1, 1);
    // A resumed session skips the certificate check. The one saved for localhost must therefore
    // not be offered when the same server is addressed by another name.
    EXPECT_EQ(-0x2700, https_connect(&hi, "127.0.0.1", std::to_string(tls_.port()).c_str()));
    https_close(&hi);

    // A CA change takes effect at the next connection, sessions made under the old one included.
    kor_tg_ca_cert = Pki::get().other_ca_pem.c_str();
    // The saved session was verified under the previous CA. If it were resumed here, the download
    // would succeed although the new CA did not sign the server.
    EXPECT_EQ(-1, download(tls_.url("/a"), &body));
    kor_tg_ca_cert = Pki::get().ca_pem.c_str();
    EXPECT_EQ(0, download(tls_.url("/a"), &body));
    // The second download can resume the session that the first one made after the CA was put
    // back.
    EXPECT_EQ(0, download(tls_.url("/a"), &body));
}

TEST_F(HttpsServer, ThreadsDownloadAtTheSameTime) {
    const std::string picture(50000, 'q');
    tls_.put("/q.jpg", picture);
    // Each thread writes its own element and the values are read after the joins, so no lock is
    // needed.
    int ok[4] = {0, 0, 0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it. The rest is captured by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; i++) {
                download_chunk_t chunk = {nullptr, 0};
                if (http_download(tls_.url("/q.jpg").c_str(), &chunk) == 0) {
                    ok[t] += std::string(chunk.memory, (size_t)chunk.size) == picture ? 1 : 0;
                    free(chunk.memory);
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (int t = 0; t < 4; t++) {
        EXPECT_EQ(8, ok[t]) << "thread " << t;
    }
}

}  // namespace

// The client's DEBUG dumps (response bytes, headers, cookie, location) hold
// what the server sent; none of it can forge a log line or drive the terminal.
TEST_F(HttpsServer, DebugDumpsOfServerBytesCannotForgeLines) {
    // The line feed would start a line that looks like the client's own, and the escape sequence
    // would clear a terminal. The headers in the script carry control bytes as well.
    const std::string body = "a\n[TG-SDK] forged body\x1b[2J";
    tls_.script("/d",
                {"HTTP/1.1 200 OK\r\nSet-Cookie: c\x1b[2J\r\nLocation: \x1b]0;t\x07\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body});
    // The dumps are written at this level, so without it the checks for absent bytes would pass on
    // an empty log.
    log_set_level(LOG_LEVEL_DEBUG);
    std::string out;
    {
        scratch::StderrCapture cap;
        std::string got;
        EXPECT_EQ(0, download(tls_.url("/d"), &got));
        // Read while the capture is still in place; its scope ends right after.
        out = cap.text();
    }
    log_set_level(LOG_LEVEL_ERROR + 1);
    EXPECT_EQ(std::string::npos, out.find("\n[TG-SDK] forged")) << out;
    EXPECT_EQ(std::string::npos, out.find('\x1b' + std::string("[2J"))) << out;
    EXPECT_EQ(std::string::npos, out.find('\x07')) << out;
    // The bytes appear as readable escapes, so the dump keeps its content and stays on one line.
    EXPECT_NE(std::string::npos, out.find("a\\x0a[TG-SDK] forged body\\x1b[2J")) << out;
}

// ------------------------------------------------------------ cipher suites

// The download client offers the same suites as the cloud connections, and a
// server that has only a weak one gets no connection.
class HttpsSuites : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(pki_.ok()) << "openssl could not generate the test certificates"; }

    // Runs the handshake alone, without a request, and returns its result: 0 for a verified
    // connection. The context is closed either way, so callers have nothing to release.
    static int connect_to(uint16_t port) {
        https_context_t hi;
        https_init(&hi, 1, 1);
        int r = https_connect(&hi, "localhost", std::to_string(port).c_str());
        https_close(&hi);
        return r;
    }

    // Must be declared before test_ca_, whose initialiser reads it.
    const tarsio_test::TestPki &pki_ = tarsio_test::TestPki::get();
    tarsio_test::ScopedTestCa test_ca_{pki_.ca_cert_pem};
};

TEST_F(HttpsSuites, ClientHelloListsOnlyTheAllowedSuites) {
    // The recording peer takes the first message and never completes a handshake, hence the
    // nonzero result expected inside. The offer has been sent by then, and the whole list is
    // compared, so an added suite fails the test as much as a missing one.
    auto hello = tarsio_test::parse_client_hello(
        tarsio_test::capture_client_hello([](uint16_t port) { EXPECT_NE(0, connect_to(port)); }));
    ASSERT_TRUE(hello.ok);
    EXPECT_EQ(tarsio_test::allowed_x509_suites(), tarsio_test::real_suites(hello));
}

TEST_F(HttpsSuites, ServerWithOnlyAWeakSuiteIsRefused) {
    const auto &rsa = tarsio_test::rsa_server(pki_);
    ASSERT_FALSE(rsa.cert.empty()) << "openssl could not make the RSA certificate";
    for (const auto &weak : tarsio_test::weak_suites()) {
        // The suite decides which key is needed, so the RSA certificate is used where
        // weak.rsa_cert says so. Security level 0 makes openssl willing to serve such a suite at
        // all.
        tarsio_test::OpensslServer server({"-cert", weak.rsa_cert ? rsa.cert : pki_.server_cert, "-key",
                                           weak.rsa_cert ? rsa.key : pki_.server_key, "-cipher",
                                           std::string(weak.openssl_name) + ":@SECLEVEL=0"});
        // Without a running server the refusal below would come from the network and prove
        // nothing.
        ASSERT_NE(0, server.port()) << weak.openssl_name;
        EXPECT_NE(0, connect_to(server.port())) << weak.openssl_name;
    }
    tarsio_test::OpensslServer server(
        {"-cert", rsa.cert, "-key", rsa.key, "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"});
    // The same RSA certificate with a strong suite connects, so the refusals above were due to the
    // suites.
    EXPECT_EQ(0, connect_to(server.port()));
}

// Saved sessions are offered again until they are flushed; then the next
// connection runs a full handshake.
TEST_F(HttpsSuites, FlushedSessionsAreNotOfferedAgain) {
    // The server exits after three connections, one for each round of the loop below.
    tarsio_test::OpensslServer server({"-cert", pki_.server_cert, "-key", pki_.server_key, "-naccept", "3"});
    ASSERT_NE(0, server.port());
    auto count = [&](const std::string &what) {
        const std::string out = server.output();
        int n = 0;
        // Moving on by one character finds every occurrence in the output so far.
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
        return n;
    };
    for (int i = 0; i < 3; i++) {
        if (i == 2) https_flush_sessions();
        EXPECT_EQ(0, connect_to(server.port())) << i;
        // The server's report of a connection ends with this line.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Round i waits for report i + 1, so round 0 waits for the first. The reports arrive
        // asynchronously, and without the wait the final count could miss one. After 5 s the loop
        // goes on, so a silent server cannot hang the test.
        while (count("Secure Renegotiation") <= i && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The second connection resumed the first's session; the third, after the flush, did not.
    EXPECT_EQ(1, count("Reused session-id")) << server.output();
}

// Protocol versions below 1.2 are refused too.
TEST_F(HttpsSuites, ServerWithOnlyTls11IsRefused) {
    // Security level 0 is needed for openssl to speak TLS 1.1, so that the client is the side that
    // refuses.
    tarsio_test::OpensslServer server(
        {"-cert", pki_.server_cert, "-key", pki_.server_key, "-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
    // Shows that the server is up; otherwise a failed start would look like a refused protocol
    // version.
    ASSERT_NE(0, server.port());
    EXPECT_NE(0, connect_to(server.port()));
}

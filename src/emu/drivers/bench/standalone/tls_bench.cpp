// 64 MiB of TLS application data from an in-process mbedTLS server through a
// session's feed and read, beside mbedTLS's own AES-GCM sealing and opening
// the same bytes in records of the same size (the work a TLS record layer
// cannot avoid). Prints one ratio: peer time / session time.

#include <drivers/tls/tls_session.h>

#include "support/tls_peer.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

using namespace tavrin;
using namespace tavrin::drivers;

namespace {

using clock_type = std::chrono::steady_clock;

// 64 MiB is an exact multiple of the record size, giving 4096 records. Both loops step by whole
// records and rely on this to end exactly on the total.
constexpr std::size_t total = std::size_t{64} << 20;
constexpr std::size_t record = 16384;

// Ends the process with status 1, so callers need no error path after it. The code is a library
// result where there is one, otherwise 0.
[[noreturn]] void fail(const char *what, int code = 0) {
    std::fprintf(stderr, "tls_bench: %s (%d)\n", what, code);
    std::exit(1);
}

// The server's end: its transport is the two queues the test moves between.
struct server_end {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    std::deque<u8> in;
    std::vector<u8> out;

    // Every context is initialised before the first call that can fail. From there on r keeps the
    // first error: once it is non-zero the later guarded steps are skipped, and the single check
    // at the end reports it.
    server_end(const test::tls_certificates &certs) {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
        int r = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
        r = r ? r : mbedtls_x509_crt_parse_file(&cert, certs.path("leaf.pem").c_str());
        r = r ? r : mbedtls_pk_parse_keyfile(&key, certs.path("leaf.key").c_str(), nullptr);
        r = r ? r
              : mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                            MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        // AES-GCM records, so that the peer measures the same cipher.
        static const int suites[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                                     MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, 0};
        // mbedTLS keeps the pointer rather than a copy, so the list has to be static. The zero
        // ends it.
        mbedtls_ssl_conf_ciphersuites(&conf, suites);
        r = r ? r : mbedtls_ssl_conf_own_cert(&conf, &cert, &key);
        r = r ? r : mbedtls_ssl_setup(&ssl, &conf);
        if (r != 0) {
            fail("server set-up", r);
        }
        // The callbacks get this object's address, so a server_end must stay where it was built
        // for as long as its ssl context is used.
        mbedtls_ssl_set_bio(&ssl, this, &server_end::send, &server_end::receive, nullptr);
    }
    ~server_end() {
        // The ssl context refers to the configuration, which refers to the certificate, key and
        // generator, so the users are freed before what they use.
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&cert);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }

    // Takes all the bytes every time, so a write by the server never blocks on its transport. They
    // wait in the out queue until deliver hands them on.
    static int send(void *ctx, const unsigned char *b, std::size_t n) {
        auto *self = static_cast<server_end *>(ctx);
        self->out.insert(self->out.end(), b, b + n);
        return static_cast<int>(n);
    }
    static int receive(void *ctx, unsigned char *b, std::size_t n) {
        auto *self = static_cast<server_end *>(ctx);
        if (self->in.empty()) {
            // An empty queue must not be reported as 0, which mbedTLS would take as the end of the
            // connection. This code tells it to try again later, and the handshake loop expects
            // it.
            return MBEDTLS_ERR_SSL_WANT_READ;
        }
        const std::size_t count = std::min(n, self->in.size());
        std::copy_n(self->in.begin(), count, b);
        self->in.erase(self->in.begin(), self->in.begin() + static_cast<std::ptrdiff_t>(count));
        return static_cast<int>(count);
    }

    // What it sent, handed to the client.
    void deliver(tls_session &client) {
        if (!out.empty() && !client.feed(out.data(), out.size())) {
            fail("client refused bytes");
        }
        out.clear();
    }
};

// Moves everything the client wants to send to the server's input, in pieces of up to 4096 bytes,
// until drain returns 0.
void take_output(tls_session &client, server_end &server) {
    u8 buffer[4096];
    while (const std::size_t n = client.drain(buffer, sizeof(buffer))) {
        server.in.insert(server.in.end(), buffer, buffer + n);
    }
}

double session_seconds(const test::tls_certificates &certs, std::string &suite) {
    // The client holds a pointer to this store, so the store is declared first and outlives it.
    const trust_store ca(certs.ca_folder());
    tls_session client(&ca);
    server_end server(certs);
    if (!client.configure("localhost", "127.0.0.1")) {
        fail("client configure");
    }
    bool client_done = false;
    bool server_done = false;
    // The client moves first, as TLS has it open the handshake. Each round passes bytes once in
    // each direction, and the limit of 100 turns a stalled handshake into an error rather than an
    // endless loop.
    for (int round = 0; round < 100 && !(client_done && server_done); ++round) {
        if (!client_done) {
            const int r = client.handshake();
            if (r == 0) {
                client_done = true;
            } else if (r != tls_code::want_read) {
                fail("client handshake", r);
            }
        }
        // Done even when the client has just finished, since the call that completes its side may
        // have produced the last bytes the server is waiting for. The same holds for the delivery
        // at the end of the round.
        take_output(client, server);
        if (!server_done) {
            const int r = mbedtls_ssl_handshake(&server.ssl);
            if (r == 0) {
                server_done = true;
            } else if (r != MBEDTLS_ERR_SSL_WANT_READ) {
                fail("server handshake", r);
            }
        }
        server.deliver(client);
    }
    if (!client_done || !server_done) {
        fail("handshake did not finish");
    }
    suite = mbedtls_ssl_get_ciphersuite(&server.ssl);

    const std::vector<u8> plain(record, 0x5A);
    std::vector<u8> got(record);
    // The clock starts after the handshake, so the time covers only the server's sealing, the
    // moving of bytes and the client's opening.
    const auto start = clock_type::now();
    std::size_t received = 0;
    for (std::size_t sent = 0; sent < total; sent += record) {
        if (mbedtls_ssl_write(&server.ssl, plain.data(), record) != static_cast<int>(record)) {
            fail("server write");
        }
        server.deliver(client);
        // One write may come back in several reads, so this loops until the whole record is out
        // before the next is sent. The record has been delivered in full by then, so a result of
        // zero or less is a failure and not a reason to wait.
        for (std::size_t part = 0; part < record;) {
            const int n = client.read(got.data(), got.size());
            if (n <= 0) {
                fail("client read", n);
            }
            part += static_cast<std::size_t>(n);
            received += static_cast<std::size_t>(n);
        }
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    // The count shows that nothing was dropped, and the first byte is a brief check that the
    // content came through.
    if (received != total || got[0] != 0x5A) {
        fail("bytes lost");
    }
    return seconds;
}

// Seal and open every record with AES-GCM of the negotiated key size and a fresh nonce.
double gcm_seconds(unsigned key_bits) {
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    // The key buffer has 32 bytes, enough for 256 bits. With 128 bits only the first 16 are used.
    const std::vector<u8> key(32, 0x11);
    if (mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), key_bits) != 0) {
        fail("gcm key");
    }
    const std::vector<u8> plain(record, 0x5A);
    std::vector<u8> sealed(record);
    std::vector<u8> opened(record);
    u8 iv[12] = {};
    u8 tag[16];
    const u8 aad[13] = {};
    const auto start = clock_type::now();
    for (std::size_t done = 0; done < total; done += record) {
        ++iv[11];
        // Sealing must come first, as it fills the ciphertext and the tag that the opening checks.
        // The short-circuit skips the opening if the sealing fails.
        if (mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, record, iv, sizeof(iv), aad, sizeof(aad),
                                      plain.data(), sealed.data(), sizeof(tag), tag) != 0 ||
            mbedtls_gcm_auth_decrypt(&gcm, record, iv, sizeof(iv), aad, sizeof(aad), tag, sizeof(tag),
                                     sealed.data(), opened.data()) != 0) {
            fail("gcm");
        }
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    mbedtls_gcm_free(&gcm);
    if (opened[0] != 0x5A) {
        fail("gcm bytes");
    }
    return seconds;
}

} // namespace

int main() {
    // Missing tools count as a skip with status 0, while a failure to make the certificates with
    // the tools present is an error.
    if (const std::string missing = test::tls_tools_missing(); !missing.empty()) {
        std::printf("tls_bench skipped: %s\n", missing.c_str());
        return 0;
    }
    const test::tls_certificates certs;
    if (!certs.made()) {
        fail("making the test certificates");
    }
    std::string suite;
    double session = 1e30;
    double peer = 1e30;
    // Best of three of each, interleaved.
    for (int i = 0; i < 3; ++i) {
        // This has to run before the AES-GCM side, because it fills in the suite name from which
        // the next line picks the key size.
        session = std::min(session, session_seconds(certs, suite));
        peer = std::min(peer, gcm_seconds(suite.find("AES-128") != std::string::npos ? 128 : 256));
    }
    std::printf("TLS session, 64 MiB through feed/read (%s): %.1f ms, %.0f MiB/s\n", suite.c_str(), session * 1e3,
                64 / session);
    std::printf("mbedTLS AES-GCM seal+open of the same bytes:             %.1f ms, %.0f MiB/s\n", peer * 1e3,
                64 / peer);
    // Above 1 the session would be faster than bare AES-GCM. For example, 150 ms against a session
    // of 200 ms gives 0.750, so the session reaches three quarters of that throughput.
    std::printf("\nThroughput ratio (AES-GCM time / session time, same run):\n  %-46s %8.3f\n",
                "TLS feed/drain vs mbedTLS AES-GCM", peer / session);
    return 0;
}

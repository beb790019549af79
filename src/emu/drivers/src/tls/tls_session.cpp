// One TLS client session over caller-driven byte queues. Runs on the OS
// thread; only the crypto start-up is shared between sessions.

#include <drivers/tls/tls_session.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <psa/crypto.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

namespace tavrin::drivers {

// The mbedTLS contexts and queues of one session. ssl keeps pointers to conf and to this object,
// conf points to drbg, and drbg to entropy, so the struct stays at one heap address and cannot be
// copied.
struct tls_session::implementation {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    std::string host;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    // Encrypted bytes from the peer, put in by feed and taken out by receive; outgoing runs the
    // other way, from send to drain.
    std::deque<u8> incoming;
    std::deque<u8> outgoing;
    bool configured = false;
    // True while read and write are allowed. closed concerns only the transport, and failed blocks
    // further handshakes.
    bool established = false;
    bool closed = false;
    bool failed = false;
    s32 last_error = 0;

    // Every context is initialised up front, so the destructor can free them all even if configure
    // stopped halfway.
    implementation() {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
    }
    ~implementation() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    implementation(const implementation &) = delete;
    implementation &operator=(const implementation &) = delete;

    static int send(void *context, const unsigned char *bytes, std::size_t n) {
        auto *self = static_cast<implementation *>(context);
        // All or nothing: a record piece that does not fit is refused whole, and mbedTLS offers it
        // again on a later call, once drain has made room.
        if (n > queue_limit - self->outgoing.size()) {
            return MBEDTLS_ERR_SSL_WANT_WRITE;
        }
        self->outgoing.insert(self->outgoing.end(), bytes, bytes + n);
        return static_cast<int>(n);
    }

    static int receive(void *context, unsigned char *buffer, std::size_t n) {
        auto *self = static_cast<implementation *>(context);
        if (self->incoming.empty()) {
            // Bytes already queued are delivered before the close shows. Returning 0 tells mbedTLS
            // that the stream ended, while WANT_READ means more may come.
            return self->closed ? 0 : MBEDTLS_ERR_SSL_WANT_READ;
        }
        const std::size_t count = std::min(n, self->incoming.size());
        std::copy_n(self->incoming.begin(), count, buffer);
        self->incoming.erase(self->incoming.begin(), self->incoming.begin() + static_cast<std::ptrdiff_t>(count));
        return static_cast<int>(count);
    }

    // A negative mbedTLS result as a session code; fatal ones stick.
    int map_result(int result) {
        switch (result) {
        // An orderly close ends the session without marking it failed or recording an error.
        case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
            established = false;
            return tls_code::peer_closed;
        case MBEDTLS_ERR_SSL_WANT_READ:
            return tls_code::want_read;
        case MBEDTLS_ERR_SSL_WANT_WRITE:
            return tls_code::want_write;
        default:
            break;
        }
        fail(result);
        return (result == MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE || result == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)
                   ? tls_code::bad_certificate
                   : tls_code::fatal;
    }

    // Keeps the raw mbedTLS code, which error() later turns into text.
    void fail(int result) {
        last_error = result;
        failed = true;
        established = false;
    }

    // Copies the raw certificates in the order the peer sent them. The length test skips an empty
    // list head, and without a peer certificate the chain is empty.
    certificate_chain peer_chain() const {
        certificate_chain chain;
        for (const mbedtls_x509_crt *c = mbedtls_ssl_get_peer_cert(&ssl); c && c->raw.len != 0; c = c->next) {
            chain.emplace_back(c->raw.p, c->raw.p + c->raw.len);
        }
        return chain;
    }
};

namespace {

// Whatever the start-up gave, every later configure sees it.
int crypto_start_result() {
    static std::once_flag once;
    static int result = 0;
    // Concurrent first callers wait here until the one start-up has finished, so the read of
    // result below needs no lock.
    std::call_once(once, [] { result = static_cast<int>(psa_crypto_init()); });
    return result;
}

// Accepts IPv4 or IPv6 text and nothing that would need a name lookup; the parsed bytes are thrown
// away.
bool ip_literal(const std::string &address) {
    std::array<u8, 16> scratch{};
    return inet_pton(AF_INET, address.c_str(), scratch.data()) == 1 ||
           inet_pton(AF_INET6, address.c_str(), scratch.data()) == 1;
}

constexpr unsigned char personalisation[] = "tavrin-tls";

} // namespace

tls_session::tls_session(const trust_store *trust)
    : impl_(std::make_unique<implementation>())
    , trust_(trust) {}

tls_session::~tls_session() = default;

bool tls_session::configure(const std::string &host, const std::string &address) {
    // Configuring succeeds once per session; after a refused or failed attempt it may be tried
    // again.
    if (impl_->configured) {
        return false;
    }
    if (host.empty() || host.find('\0') != std::string::npos || address.find('\0') != std::string::npos ||
        !ip_literal(address)) {
        return false;
    }
    // Starts from fresh contexts, as an earlier attempt may have left some half set up. This also
    // drops bytes fed, and a transport close reported, before this call.
    impl_ = std::make_unique<implementation>();
    implementation &s = *impl_;
    if (crypto_start_result() != 0) {
        return false;
    }
    s.host = host;
    // Records a failing result for error(). The || chains stop at the first failure, so a later
    // step cannot overwrite it.
    const auto step = [&s](int result) {
        if (result != 0) {
            s.last_error = result;
        }
        return result == 0;
    };
    // The size leaves out the string's terminating zero.
    if (!step(mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy, personalisation,
                                    sizeof(personalisation) - 1)) ||
        !step(mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT))) {
        return false;
    }
    // The handshake runs to its end whatever mbedTLS thinks of the chain; the
    // trust layer decides afterwards, and its no is final.
    mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
    // Major 3, minor 3 is the wire number of TLS 1.2, the lowest version accepted.
    mbedtls_ssl_conf_min_version(&s.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
    if (!step(mbedtls_ssl_setup(&s.ssl, &s.conf)) || !step(mbedtls_ssl_set_hostname(&s.ssl, s.host.c_str()))) {
        return false;
    }
    // The callbacks get the heap object's address, so it must not be replaced after this point;
    // the configured test at the top ensures that.
    mbedtls_ssl_set_bio(&s.ssl, &s, &implementation::send, &implementation::receive, nullptr);
    s.configured = true;
    return true;
}

// Meant to be called repeatedly: on want_read or want_write the caller moves bytes with feed and
// drain and calls again, until 0 or another code comes back.
int tls_session::handshake() {
    implementation &s = *impl_;
    if (!s.configured || s.failed) {
        return tls_code::not_allowed;
    }
    const int result = mbedtls_ssl_handshake(&s.ssl);
    if (result < 0) {
        return s.map_result(result);
    }
    if (result > 0) {
        return result;
    }
    // The trust decision is already made for this connection, so it is not repeated.
    if (s.established) {
        return 0;
    }
    // Optional verification lets a wrong host name through the handshake, so the mismatch flag has
    // to be read here. Both this and the trust check must pass.
    const bool name_matches = (mbedtls_ssl_get_verify_result(&s.ssl) & MBEDTLS_X509_BADCERT_CN_MISMATCH) == 0;
    const certificate_chain chain = s.peer_chain();
    const bool trusted = trust_ ? trust_->verify(chain, s.host) : verify_system_certificate(chain, s.host);
    if (!name_matches || !trusted) {
        // Marks the session failed, so later handshake calls return not_allowed and established is
        // never set for this peer.
        s.fail(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
        return tls_code::bad_certificate;
    }
    s.established = true;
    return 0;
}

int tls_session::read(u8 *buffer, std::size_t size) {
    implementation &s = *impl_;
    if (!s.established) {
        return tls_code::not_allowed;
    }
    // Tested before the pointer, so a null buffer is fine when size is 0.
    if (size == 0) {
        return 0;
    }
    if (!buffer) {
        return tls_code::not_allowed;
    }
    const int result = mbedtls_ssl_read(&s.ssl, buffer, size);
    if (result > 0) {
        return result;
    }
    // Zero means the stream ended; it becomes peer_closed so that callers do not take it for an
    // empty read.
    if (result == 0) {
        s.established = false;
        return tls_code::peer_closed;
    }
    return s.map_result(result);
}

int tls_session::write(const u8 *bytes, std::size_t length) {
    implementation &s = *impl_;
    if (!s.established || (!bytes && length != 0)) {
        return tls_code::not_allowed;
    }
    // May accept fewer bytes than length, so the caller sends the rest itself. After want_write,
    // mbedTLS expects the same bytes and length again.
    const int result = mbedtls_ssl_write(&s.ssl, bytes, length);
    return result >= 0 ? result : s.map_result(result);
}

int tls_session::close_notify() {
    implementation &s = *impl_;
    if (!s.established) {
        return tls_code::not_allowed;
    }
    const int result = mbedtls_ssl_close_notify(&s.ssl);
    // The alert is only queued at this point; drain still has to carry it to the peer. On
    // want_write the session stays established and the call can be repeated.
    if (result == 0) {
        s.established = false;
        return 0;
    }
    return result < 0 ? s.map_result(result) : result;
}

bool tls_session::feed(const u8 *bytes, std::size_t count) {
    implementation &s = *impl_;
    if ((!bytes && count != 0) || s.closed) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    // Takes all the bytes or none. Subtracting from the limit avoids overflow in a sum, and the
    // queue never exceeds the limit because this test precedes each insert.
    if (count > queue_limit - s.incoming.size()) {
        return false;
    }
    s.incoming.insert(s.incoming.end(), bytes, bytes + count);
    return true;
}

// Hands over up to size bytes in order and removes them from the queue; it works in any state, so
// a final alert can still be sent.
std::size_t tls_session::drain(u8 *buffer, std::size_t size) {
    implementation &s = *impl_;
    if (!buffer) {
        return 0;
    }
    const std::size_t count = std::min(size, s.outgoing.size());
    std::copy_n(s.outgoing.begin(), count, buffer);
    s.outgoing.erase(s.outgoing.begin(), s.outgoing.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

// Later feeds are refused, but bytes already queued can still be read.
void tls_session::transport_closed() {
    impl_->closed = true;
}

std::size_t tls_session::pending_output() const {
    return impl_->outgoing.size();
}

// Empty unless the session is established, so it must be asked before the close.
std::string tls_session::protocol() const {
    return impl_->established ? std::string(mbedtls_ssl_get_version(&impl_->ssl)) : std::string();
}

u16 tls_session::cipher_suite() const {
    if (!impl_->established) {
        return 0;
    }
    return static_cast<u16>(mbedtls_ssl_get_ciphersuite_id(mbedtls_ssl_get_ciphersuite(&impl_->ssl)) & 0xFFFF);
}

// Copies just the peer's own certificate, not the rest of its chain.
std::vector<u8> tls_session::peer_certificate() const {
    const mbedtls_x509_crt *leaf = impl_->established ? mbedtls_ssl_get_peer_cert(&impl_->ssl) : nullptr;
    if (!leaf || leaf->raw.len == 0) {
        return {};
    }
    return std::vector<u8>(leaf->raw.p, leaf->raw.p + leaf->raw.len);
}

// last_error outlives the failing call, so the text can be fetched afterwards. Refusals with
// not_allowed do not set it.
std::string tls_session::error() const {
    if (impl_->last_error == 0) {
        return {};
    }
    std::array<char, 256> text{};
    mbedtls_strerror(impl_->last_error, text.data(), text.size());
    return std::string(text.data());
}

} // namespace tavrin::drivers

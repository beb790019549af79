// The trust layer over mbedTLS's X.509 verification. Runs on the OS thread.

#include <drivers/tls/tls_session.h>

#include <mbedtls/oid.h>
#include <mbedtls/x509_crt.h>

namespace tavrin::drivers {

struct trust_store::authorities {
    mbedtls_x509_crt list;
    std::size_t count = 0;

    authorities() { mbedtls_x509_crt_init(&list); }
    ~authorities() { mbedtls_x509_crt_free(&list); }
};

namespace {

// Frees a parsed chain on every path.
struct parsed_chain {
    mbedtls_x509_crt crt;
    parsed_chain() { mbedtls_x509_crt_init(&crt); }
    ~parsed_chain() { mbedtls_x509_crt_free(&crt); }
    parsed_chain(const parsed_chain &) = delete;
    parsed_chain &operator=(const parsed_chain &) = delete;
};

} // namespace

trust_store::trust_store(const std::string &folder)
    : cas_(std::make_unique<authorities>()) {
    // Files that are not certificates are skipped; only the ones parsed count.
    mbedtls_x509_crt_parse_path(&cas_->list, folder.c_str());
    for (const mbedtls_x509_crt *c = &cas_->list; c && c->raw.len != 0; c = c->next) {
        ++cas_->count;
    }
}

trust_store::~trust_store() = default;

std::size_t trust_store::authority_count() const {
    return cas_->count;
}

bool trust_store::verify(const certificate_chain &chain, const std::string &host) const {
    if (chain.empty() || cas_->count == 0 || host.empty() || host.find('\0') != std::string::npos) {
        return false;
    }
    parsed_chain parsed;
    for (const auto &der : chain) {
        if (der.empty() || mbedtls_x509_crt_parse_der(&parsed.crt, der.data(), der.size()) != 0) {
            return false;
        }
    }
    // A leaf that says it is for something other than a TLS server is refused.
    if (mbedtls_x509_crt_check_extended_key_usage(&parsed.crt, MBEDTLS_OID_SERVER_AUTH,
                                                  MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)) != 0) {
        return false;
    }
    u32 flags = 0;
    // Chain to a loaded authority, validity periods of every link and the
    // name of the leaf; mbedTLS never fetches anything here.
    const int result = mbedtls_x509_crt_verify_with_profile(&parsed.crt, &cas_->list, nullptr,
                                                            &mbedtls_x509_crt_profile_default, host.c_str(),
                                                            &flags, nullptr, nullptr);
    return result == 0 && flags == 0;
}

bool verify_system_certificate(const certificate_chain &chain, const std::string &host) {
    static const trust_store system_store;
    return system_store.verify(chain, host);
}

} // namespace tavrin::drivers

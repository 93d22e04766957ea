// The CA file against a real HTTPS fake: roots are added to the system's, verification never turns off.

#include <gtest/gtest.h>

#include <cli/client/api_client.hpp>
#include <cli/client/tls.hpp>
#include <fake_service/fake_service.hpp>

#include "support.hpp"

namespace {

using fake_service::Answer;
using fake_service::FakeService;

// One TestPki is made for the whole suite and shared through the static pointer, so files a test
// writes there stay for the tests that run after it.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new fake_service::TestPki(); }
    static void TearDownTestSuite() {
        delete pki_;
        // A repeated run of the suite calls SetUpTestSuite again and sets a fresh object; until
        // then the null keeps the deleted one from being used.
        pki_ = nullptr;
    }
    static fake_service::TestPki* pki_;

    // The outcome of one GET with the given CA file: empty on success, else the error text.
    static std::string get_with(FakeService& fake, std::optional<std::string> ca_path) {
        auto config = client_test::config_for(fake.url());
        config.ca_path = std::move(ca_path);
        auto client = client_test::make_client(config);
        auto got = client.get_with_query("/api/facts", {});
        return got ? std::string() : got.error().text;
    }
};
fake_service::TestPki* TlsTest::pki_ = nullptr;

TEST_F(TlsTest, TheCaFileDecidesWhichServersAreTrusted) {
    auto trusted = FakeService::https(*pki_);
    // Both servers give the same good answer, so a case can differ only in whether the certificate
    // is accepted.
    trusted->otherwise(Answer::json(200, "[]"));
    auto untrusted = FakeService::https(*pki_, /*untrusted=*/true);
    untrusted->otherwise(Answer::json(200, "[]"));

    const std::string ca = pki_->ca_path();
    const std::string other = pki_->untrusted_ca_path();
    // Our CA comes last, after loose text, another certificate and a private key, so a reader that
    // stops at the first certificate or at the key section fails the third case.
    const std::string bundle =
        pki_->write("bundle.pem", "# a comment line\n" + pki_->read(other) +
                                      pki_->read(pki_->server_key_path()) + pki_->read(ca));
    const std::string no_cert = pki_->write("no-cert.pem", pki_->read(pki_->server_key_path()));

    struct Case {
        const char* label;
        // Borrowed from `trusted` and `untrusted`, which live until the test ends.
        FakeService* server;
        std::optional<std::string> ca_path;
        bool accepted;
    };
    const Case cases[] = {
        {"our CA", trusted.get(), ca, true},
        {"no CA file: the system roots alone do not know the test CA", trusted.get(), std::nullopt, false},
        {"a bundle whose last certificate is our CA, with a key section between", trusted.get(), bundle,
         true},
        {"a file without certificates adds nothing", trusted.get(), no_cert, false},
        {"a server whose certificate chains to another CA", untrusted.get(), ca, false},
        {"the other CA trusts it", untrusted.get(), other, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string error = get_with(*c.server, c.ca_path);
        if (c.accepted) {
            EXPECT_EQ(error, "");
        } else {
            // The port varies, so the match stops at the colon before it. The second check wants a
            // certificate problem as the cause, so that a server that cannot be reached does not
            // pass as a refused one.
            EXPECT_TRUE(error.starts_with("error sending request for url (https://localhost:")) << error;
            EXPECT_NE(error.find("\n\nCaused by: SSL certificate problem"), std::string::npos) << error;
        }
    }
}

TEST_F(TlsTest, TheHostNameIsCheckedToo) {
    // The certificate names localhost and 127.0.0.1; svc.vek.test reaches the same server under another
    // name through the custom name servers, and is refused.
    auto trusted = FakeService::https(*pki_);
    trusted->otherwise(Answer::json(200, "[]"));
    fake_service::FakeDns dns(std::map<std::string, std::string>{{"svc.vek.test", "127.0.0.1"}});
    cli::client::ClientTuning tuning;
    // `dns_servers` gives an address without a port, so the fake's port goes in through the
    // tuning; the lookup needs both to reach it.
    tuning.dns.port = static_cast<std::uint16_t>(dns.port());
    auto config = client_test::config_for(fmt::format("https://svc.vek.test:{}", trusted->port()));
    // The right CA is given, which leaves the host name as the one thing wrong.
    config.ca_path = pki_->ca_path();
    config.dns_servers = {"127.0.0.1"};
    auto client = client_test::make_client(config, std::nullopt, tuning);
    auto got = client.get_with_query("/api/facts", {});
    // Must stop the test on failure, because reading `error()` of a successful result is
    // undefined.
    ASSERT_FALSE(got);
    EXPECT_NE(
        got.error().text.find("\n\nCaused by: SSL: no alternative certificate subject name matches target "
                              "host name 'svc.vek.test'"),
        std::string::npos)
        << got.error().text;
    // The TLS handshake fails before any HTTP request is sent, so the server has recorded none.
    EXPECT_TRUE(trusted->requests().empty());
}

TEST_F(TlsTest, EveryCertificateOfABundleIsRead) {
    const std::string two = pki_->read(pki_->ca_path()) + pki_->read(pki_->untrusted_ca_path());
    auto anchors = cli::client::TrustAnchors::from_pem(two);
    ASSERT_TRUE(anchors) << anchors.error();
    EXPECT_EQ((*anchors)->size(), 2u);
    // Text without certificates is a success with zero anchors, not an error, which fits the
    // no-certificate case above.
    auto none = cli::client::TrustAnchors::from_pem("just text\n");
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->size(), 0u);
}

} // namespace

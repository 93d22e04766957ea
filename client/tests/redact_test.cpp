// Connection-string secrets are hidden from texts meant for people.

#include <gtest/gtest.h>

#include <string>

#include "cli/client/redact.hpp"

namespace {

using cli::client::redact_connection_secrets;

// Feeds fixed texts to two redaction functions and compares the whole result, so text around a
// secret must survive unchanged. The first function hides URL user info and the values of password
// keys; the second hides user info only, which is why the JSON password in its test is still there
// afterwards.
TEST(Redact, HidesUrlUserInfoAndPasswordValues) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // A bare password value runs to the next blank, so `&sslmode=require` is hidden along with it.
    // A quoted value hides the rest of its line, but the newline and the text after it stay. The
    // key may have a prefix (sslpassword) but no suffix (password_hash), and a key with no value
    // is left as it is.
    const Case cases[] = {
        {"connection_string: postgres://alice:s3cret@db:5432/app",
         "connection_string: postgres://***@db:5432/app"},
        {"mongodb+srv://u:p@a,b/?authSource=admin", "mongodb+srv://***@a,b/?authSource=admin"},
        // The authority ends at the last '@' before the path, as a URL parser reads it.
        {"mysql://u:p@ss@h/db?user=a@b", "mysql://***@h/db?user=a@b"},
        {"\"postgres://u:x\\\"y@h\"", "\"postgres://***@h\""},
        {"https://TOKEN@host/x", "https://***@host/x"},
        {"postgres://db/app and mailto:me@x", "postgres://db/app and mailto:me@x"},
        {"host=db password=s3cret dbname=app", "host=db password=*** dbname=app"},
        {"host=db PASSWORD = s3cret", "host=db PASSWORD = ***"},
        {"sslpassword=k1 user=u", "sslpassword=*** user=u"},
        {"host=db password='a b' dbname=app\nnext: line", "host=db password=***\nnext: line"},
        {"postgres://h/app?password=s3cret&sslmode=require", "postgres://h/app?password=***"},
        {"{\"password\": \"s3cret\", \"x\": 1}\ny", "{\"password\": ***\ny"},
        {"password_hash = 1, passwordless: true", "password_hash = 1, passwordless: true"},
        {"password= ", "password= "},
        {"no secrets here", "no secrets here"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(redact_connection_secrets(c.text), c.shown) << c.text;
}

TEST(Redact, UrlUserInfoOnly) {
    EXPECT_EQ(cli::client::redact_url_user_info("POST http://u:p@h:1/api?x\n{\"password\": \"kept\"}"),
              "POST http://***@h:1/api?x\n{\"password\": \"kept\"}");
    EXPECT_EQ(cli::client::redact_url_user_info("no url"), "no url");
}

} // namespace

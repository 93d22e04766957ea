// The scripted fake service as a process of its own, for whole-process HTTP benchmarks: answers
// POST /api/authorize with {"allowed":true} (and every other request with []), prints its base URL on
// one line, and runs until its standard input closes.
#include <iostream>
#include <string>

#include <fake_service/fake_service.hpp>

int main() {
    fake_service::FakeService fake;
    fake.on("POST", "/api/authorize",
            fake_service::Answer::json(200, R"({"allowed":true,"explanation":null})"));
    fake.otherwise(fake_service::Answer::json(200, "[]"));
    std::cout << fake.url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

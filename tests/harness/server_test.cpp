#include "server_test.h"

#include <string>

#include "programs.h"

void ServerTest::SetUp() {
    server_ = std::make_unique<SoundServer>(dir_, stack_, when_, SinkFormat::kMono16, release_);
}

// The test's own children are gone by now, each with its scope; the server
// goes before its directory does.
void ServerTest::TearDown() { server_.reset(); }

Command ServerTest::ticker() const { return ticker_command(server_->client_env()); }

Command ServerTest::probe(int count, int gap_ms) const {
    return probe_command(server_->client_env(), count, 200, 100, gap_ms);
}

Command ServerTest::tick_probe(int count) const { return tick_probe_command(server_->client_env(), count); }

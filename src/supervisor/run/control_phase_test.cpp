#include "supervisor/run/control_phase.h"

#include <memory>

#include <gtest/gtest.h>

#include "confirm/engine.h"
#include "supervisor/run/control_inputs.h"

namespace trelm::supervisor::detail {
namespace {

constexpr char kLink[] = "ss://YWVzLTI1Ni1nY206c2VjcmV0@a.example:8388";

// The run's record goes at the end of Run, while an abandoned teardown step may still hold the
// control socket and its handlers run: what the routes use stays with the options.
TEST(RunControlServeOptions, KeepWhatTheRoutesUseOnceTheRunsRecordIsGone) {
  config::Config config;
  config.server = kLink;
  const Options options;
  auto inputs =
      std::make_unique<runControlInputs>(runControlInputs{.ctx = base::Context::Background()});
  inputs->config = &config;
  inputs->options = &options;
  inputs->workers = std::make_shared<workerRegistry>();
  inputs->lifetime = std::make_shared<runTransportLifetime>();
  inputs->lifetime->main = std::make_shared<liveTunnel>(nullptr);
  inputs->engine = std::make_shared<confirm::Engine>(confirm::Engine::Options{});
  inputs->transports = std::make_shared<runTransports>();
  inputs->transports->main =
      std::make_unique<transportSwapper>(transportSwapperOptions{.link = kLink});
  const std::weak_ptr<confirm::Engine> engine = inputs->engine;
  const std::weak_ptr<runTransports> transports = inputs->transports;
  const std::weak_ptr<workerRegistry> workers = inputs->workers;

  const controlServeOptions served = runControlServeOptions(*inputs, true);
  inputs.reset();

  EXPECT_FALSE(engine.expired()) << "the change engine";
  EXPECT_FALSE(transports.expired()) << "the swappers";
  EXPECT_FALSE(workers.expired()) << "the worker registry";
  EXPECT_EQ(served.Runtime().ServerHost, "a.example");
  EXPECT_EQ(std::get<0>(served.TransportInfo()), "shadowsocks@a.example");
  EXPECT_TRUE(served.StoppedWorkers().empty());
  EXPECT_EQ(served.Engine->state(), confirm::State::kIdle);
}

}  // namespace
}  // namespace trelm::supervisor::detail

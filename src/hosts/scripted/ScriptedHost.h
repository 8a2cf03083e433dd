// A host for tests: it records what the provider asks of it, and the test
// decides when and how each request is answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/NetworkExtension.h"

namespace hosts::scripted {

using namespace std::chrono_literals;

// A one-shot latch: once armed, the next thread to pass() waits there until
// the test releases it, so a test can hold a provider thread at a known step.
// A held thread gives up after a bound, so a failing test never hangs.
class Gate {
 public:
  void arm();
  // Blocks the caller when armed (once), until release() or the bound.
  void pass();
  // True once a thread is held in pass().
  bool waitUntilHeld(std::chrono::milliseconds timeout = 5s) const;
  void release();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

class ScriptedPacketFlow final : public platform::NEPacketTunnelFlow {
 public:
  struct Written {
    platform::NSData packet;
    platform::NSNumber protocol;
  };

  void readPacketsWithCompletionHandler(platform::PacketReadHandler handler) override;
  bool writePackets(std::vector<platform::NSData> packets,
                    std::vector<platform::NSNumber> protocols) override;

  // Answers the oldest outstanding read with this batch; false when none is outstanding.
  bool deliver(std::vector<platform::NSData> packets, std::vector<platform::NSNumber> protocols);
  bool deliver(std::vector<platform::NSData> packets);  // every packet labelled IPv6

  std::size_t outstandingReads() const;
  std::size_t readRequests() const;  // every read ever asked for
  std::vector<Written> written() const;
  std::size_t writeCalls() const;

  bool waitForOutstandingReads(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  bool waitForWritten(std::size_t count, std::chrono::milliseconds timeout = 5s) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<platform::PacketReadHandler> reads_;
  std::size_t readRequests_ = 0;
  std::vector<Written> written_;
  std::size_t writeCalls_ = 0;
};

class ScriptedHost final : public platform::NEProviderHost {
 public:
  ScriptedHost() : flow_(std::make_shared<ScriptedPacketFlow>()) {}

  void setTunnelNetworkSettings(
      std::shared_ptr<const platform::NEPacketTunnelNetworkSettings> settings,
      platform::ErrorHandler completionHandler) override;
  std::shared_ptr<platform::NEPacketTunnelFlow> packetFlow() override;

  ScriptedPacketFlow& flow() { return *flow_; }
  // Passed by every packetFlow() call, before the flow is handed out.
  Gate& packetFlowGate() { return packetFlowGate_; }

  // Every settings object the provider asked to apply, in order.
  std::vector<std::shared_ptr<const platform::NEPacketTunnelNetworkSettings>> appliedSettings()
      const;
  std::size_t pendingContinuations() const;
  // Runs the oldest unanswered continuation with this error (or none), then releases it.
  bool answerSettings(const platform::NSErrorRef& error = nullptr);
  // Releases every unanswered continuation without running it.
  void dropContinuations();

 private:
  std::shared_ptr<ScriptedPacketFlow> flow_;
  Gate packetFlowGate_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const platform::NEPacketTunnelNetworkSettings>> settings_;
  std::deque<platform::ErrorHandler> continuations_;
};

}  // namespace hosts::scripted

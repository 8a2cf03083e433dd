#include "hosts/scripted/ScriptedHost.h"

namespace hosts::scripted {

void Gate::arm() {
  std::lock_guard lock(mutex_);
  armed_ = true;
  held_ = false;
  released_ = false;
}

void Gate::pass() {
  std::unique_lock lock(mutex_);
  if (!armed_) return;
  armed_ = false;
  held_ = true;
  changed_.notify_all();
  changed_.wait_for(lock, 10s, [this] { return released_; });
}

bool Gate::waitUntilHeld(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return held_; });
}

void Gate::release() {
  std::lock_guard lock(mutex_);
  armed_ = false;
  released_ = true;
  changed_.notify_all();
}

void ScriptedPacketFlow::readPacketsWithCompletionHandler(platform::PacketReadHandler handler) {
  std::lock_guard lock(mutex_);
  reads_.push_back(std::move(handler));
  ++readRequests_;
  changed_.notify_all();
}

bool ScriptedPacketFlow::writePackets(std::vector<platform::NSData> packets,
                                      std::vector<platform::NSNumber> protocols) {
  {
    std::lock_guard lock(mutex_);
    ++writeCalls_;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      written_.push_back({std::move(packets[i]),
                          i < protocols.size() ? protocols[i] : platform::NSNumber::fromInt64(-1)});
    }
  }
  changed_.notify_all();
  return true;
}

bool ScriptedPacketFlow::deliver(std::vector<platform::NSData> packets,
                                 std::vector<platform::NSNumber> protocols) {
  platform::PacketReadHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (reads_.empty()) return false;
    handler = std::move(reads_.front());
    reads_.pop_front();
    changed_.notify_all();
  }
  handler(std::move(packets), std::move(protocols));
  return true;
}

bool ScriptedPacketFlow::deliver(std::vector<platform::NSData> packets) {
  std::vector<platform::NSNumber> protocols(
      packets.size(), platform::NSNumber::fromInt64(platform::kPacketProtocolIPv6));
  return deliver(std::move(packets), std::move(protocols));
}

std::size_t ScriptedPacketFlow::outstandingReads() const {
  std::lock_guard lock(mutex_);
  return reads_.size();
}

std::size_t ScriptedPacketFlow::readRequests() const {
  std::lock_guard lock(mutex_);
  return readRequests_;
}

std::vector<ScriptedPacketFlow::Written> ScriptedPacketFlow::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::size_t ScriptedPacketFlow::writeCalls() const {
  std::lock_guard lock(mutex_);
  return writeCalls_;
}

bool ScriptedPacketFlow::waitForOutstandingReads(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return reads_.size() >= count; });
}

bool ScriptedPacketFlow::waitForWritten(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
}

std::shared_ptr<platform::NEPacketTunnelFlow> ScriptedHost::packetFlow() {
  packetFlowGate_.pass();
  return flow_;
}

void ScriptedHost::setTunnelNetworkSettings(
    std::shared_ptr<const platform::NEPacketTunnelNetworkSettings> settings,
    platform::ErrorHandler completionHandler) {
  std::lock_guard lock(mutex_);
  settings_.push_back(std::move(settings));
  continuations_.push_back(std::move(completionHandler));
}

std::vector<std::shared_ptr<const platform::NEPacketTunnelNetworkSettings>>
ScriptedHost::appliedSettings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::size_t ScriptedHost::pendingContinuations() const {
  std::lock_guard lock(mutex_);
  return continuations_.size();
}

bool ScriptedHost::answerSettings(const platform::NSErrorRef& error) {
  platform::ErrorHandler continuation;
  {
    std::lock_guard lock(mutex_);
    if (continuations_.empty()) return false;
    continuation = std::move(continuations_.front());
    continuations_.pop_front();
  }
  continuation(error);
  return true;  // the continuation and what it holds go here
}

void ScriptedHost::dropContinuations() {
  std::deque<platform::ErrorHandler> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(continuations_);
  }
}

}  // namespace hosts::scripted
